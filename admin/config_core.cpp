/*
 * Converts route table slots to and from text: route value names, the stored route text, and the
 * screen lines for routes, the log directory and debug. A slot with an empty rutaid is free, and
 * ClearRoutes, LowestFreeRoute and FindRouteNamed all rely on that. FindRouteToDelete tries the
 * spaced name and then the joined one, and leaves in `name` the last name it tried.
 */
#include "config_core.h"

#include <stdio.h>
#include <string.h>

#include "console_core.h"

void SpacedRouteName(int number, char* name, size_t size) {
  snprintf(name, size, "Route %d", number);
}

void JoinedRouteName(int number, char* name, size_t size) {
  snprintf(name, size, "Route%d", number);
}

bool ParseRouteText(const char* text, st_ruta* route) {
  route->portori = 0;
  route->portdes = 0;
  route->ipadd[0] = '\0';
  // A registry text holds at most 259 bytes, so the host word fits here whole.
  char host[kValueSize] = "";
  const int fields = ScanText(text, "%d %259s %d", &route->portori, host, &route->portdes);
  // The host is copied even when it is too long, cut by CopyText to 49 characters; the result is
  // then false. For example, "8080 host 9090" gives 3 fields and true, while "80 host" gives 2
  // fields, portdes 0 and false.
  CopyText(route->ipadd, sizeof route->ipadd, host);
  return fields == 3 && strlen(host) < sizeof route->ipadd;
}

bool RouteHostFits(const char* host) {
  const size_t length = strlen(host);
  // A 49-character host passes, and 50 fails, because the field needs a byte for the NUL.
  return length > 0 && length < static_cast<size_t>(kRouteFieldSize);
}

void FormatRouteText(int portori, const char* ipadd, int portdes, char* text, size_t size) {
  snprintf(text, size, "%d %s %d", portori, ipadd, portdes);
}

void FormatRouteLine(int number, const st_ruta& route, char* line, size_t size) {
  snprintf(line, size, "Route %2d : From local port %d to IP %s port %d", number, route.portori,
           route.ipadd, route.portdes);
}

void FormatLogDirLine(const char* directory, char* line, size_t size) {
  snprintf(line, size, "Log Dir  : %s", directory);
}

void FormatDefaultLogDirLine(const char* systemDirectory, char* line, size_t size) {
  snprintf(line, size, "Log Dir  : %s\\PasarelLogs", systemDirectory);
}

const char* DebugLine(const char* debugText) {
  return TextToInt(debugText) != 0 ? "Debug    : Active" : "Debug    : Inactive";
}

void CopyText(char* target, size_t size, const char* source) {
  // With size 0 nothing is written, not even the NUL.
  if (size == 0) return;
  size_t length = strlen(source);
  // With size 5 and source "abcdefg", length becomes 4 and target holds "abcd".
  if (length >= size) length = size - 1;
  memcpy(target, source, length);
  target[length] = '\0';
}

void ClearRoutes(st_ruta table[kRouteCount]) {
  for (int i = 0; i < kRouteCount; i++) table[i].rutaid[0] = '\0';
}

int LowestFreeRoute(const st_ruta table[kRouteCount]) {
  for (int i = 0; i < kRouteCount; i++) {
    if (table[i].rutaid[0] == '\0') return i;
  }
  return kRouteCount;
}

namespace {

// Only A to Z are folded, and equality is checked before the end test, so the loop stops only when
// both strings end together.
bool SameNameIgnoringCase(const char* a, const char* b) {
  for (;; a++, b++) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

int FindRouteNamed(const st_ruta table[kRouteCount], const char* name) {
  for (int i = 0; i < kRouteCount; i++) {
    // Free slots are skipped, so an empty name never matches one.
    if (table[i].rutaid[0] != '\0' && SameNameIgnoringCase(table[i].rutaid, name)) return i;
  }
  return kRouteCount;
}

}  // namespace

int FindRouteToDelete(const st_ruta table[kRouteCount], int number, char* name, size_t size) {
  SpacedRouteName(number, name, size);
  int slot = FindRouteNamed(table, name);
  // For number 3, "Route 3" is tried first and then "Route3". When neither is found, name still
  // holds "Route3".
  if (slot == kRouteCount) {
    JoinedRouteName(number, name, size);
    slot = FindRouteNamed(table, name);
  }
  return slot;
}
