// The text rules of Quendar's start-up: how the values of its registry key
// are read (route text, destination address, debug switch, log directory)
// and the checkpoints it reports while routes start. Nothing here calls
// Windows, so all of it is tested natively.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text_size.h"

// Route numbers run from 0 to 39.
constexpr int kRouteCount = 40;

// One route as its text gives it: "%d %s %d", local port, destination host
// (one word) and destination port. Text after the third field is ignored.
struct RouteText {
  int32_t localPort;
  char host[kTextSize];
  int32_t destinationPort;
};

// Reads a route text. Returns 1 when the text gives all three fields and
// both ports lie in 0..65535; otherwise 0, and the route is not to be used.
int ParseRouteText(const char* text, RouteText* route);

// Reads a destination address given as four decimal numbers separated by
// points, each 0..255, with nothing before or after. Returns 1 and fills
// quad[0..3] (first to last) on success, 0 otherwise.
int ParseDottedQuad(const char* text, int32_t quad[4]);

// A host text made only of digits and points (also an empty one) is taken as
// an address as it stands; any other text is a name to look up.
int IsAddressText(const char* host);

// The "Debug" value: 1 when its text converts to a non-zero decimal integer
// (leading white space and a sign allowed, conversion stopping at the first
// character that is not a digit), 0 otherwise.
int ParseDebugSwitch(const char* text);

// The "LogDir" rule: a path longer than three characters loses one trailing
// backslash; a drive root such as "C:\" keeps it.
void TrimLogDirectory(char* path);

// Writes the value name of a route: "Route %d" (spaced) or "Route%d".
void FormatRouteValueName(int routeNumber, int spaced, char* name, size_t size);

// Checkpoints of a start: 1 and 2 come from the service main function; route
// i reports 2*i + 2 once, then 2*i + 3 each time it waits for its listener.
uint32_t RouteCheckpoint(int routeNumber);
uint32_t ListenerWaitCheckpoint(int routeNumber);

// A started listener, seen through its state word: still getting ready,
// listening (state code 7), or ended with an error (bit 0x80).
enum ListenerProgress { kListenerStarting, kListenerListening, kListenerFailed };
ListenerProgress ClassifyListenerState(uint32_t state);
