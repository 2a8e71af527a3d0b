// The route table and the configuration lines, without any Windows call.
#pragma once

#include <stddef.h>

constexpr int kRouteCount = 40;      // route numbers 0 to 39
constexpr int kRouteFieldSize = 50;  // 49 characters and the NUL
constexpr int kValueSize = 260;      // registry text values: 259 bytes and the NUL

// One route as the configuration screen holds it. An empty rutaid marks a
// free slot.
struct st_ruta {
  char rutaid[kRouteFieldSize];  // the value name it was found or written under
  int portori;                   // local port
  char ipadd[kRouteFieldSize];   // destination host name or dotted address
  int portdes;                   // destination port
};
typedef st_ruta ruta;

// "Route %d" (the spaced name, the one that is written) and "Route%d" (the
// joined name, also read).
void SpacedRouteName(int number, char* name, size_t size);
void JoinedRouteName(int number, char* name, size_t size);

// Fills a slot from a route text "%d %s %d". Fields the text does not hold
// are left 0 and empty, never taken over from an earlier route. A host longer
// than the field is cut to its 49 characters. Returns true when all three
// fields were read and the host fitted.
bool ParseRouteText(const char* text, st_ruta* route);

// True when the host fits the 49 characters of the route field and is not
// empty.
bool RouteHostFits(const char* host);

// The stored text of a route, "%d %s %d".
void FormatRouteText(int portori, const char* ipadd, int portdes, char* text, size_t size);

// "Route %2d : From local port %d to IP %s port %d".
void FormatRouteLine(int number, const st_ruta& route, char* line, size_t size);

// "Log Dir  : %s" with the stored directory.
void FormatLogDirLine(const char* directory, char* line, size_t size);
// "Log Dir  : %s" with the default: the system directory and "\PasarelLogs".
void FormatDefaultLogDirLine(const char* systemDirectory, char* line, size_t size);

// "Debug    : Active" when the stored text reads as a non-zero integer,
// "Debug    : Inactive" otherwise.
const char* DebugLine(const char* debugText);

// Copies `source` into `target` of `size` bytes, cut to size - 1 characters.
void CopyText(char* target, size_t size, const char* source);

// Empties every slot of the table.
void ClearRoutes(st_ruta table[kRouteCount]);

// The lowest free slot, or kRouteCount when every number is in use.
int LowestFreeRoute(const st_ruta table[kRouteCount]);

// The slot that holds route number `number` and the value name to delete for
// it (the spaced name when it was found under it, else the joined one).
// Returns kRouteCount when the number is not in the table.
int FindRouteToDelete(const st_ruta table[kRouteCount], int number, char* name, size_t size);
