// The text rules of Quendar's start-up: how the values of its registry key
// are read (route text, destination address, debug switch, log directory),
// the checkpoints it reports while routes start, and the texts of every event
// it writes. Nothing here calls Windows, so all of it is tested natively.
#pragma once

#include <cstdarg>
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

// Event types as the event log numbers them.
constexpr int kEventError = 1;
constexpr int kEventWarning = 2;
constexpr int kEventInformation = 4;

// Event identifiers: the service as a whole, and one route.
constexpr int kEventService = 100;
constexpr int kEventRoute = 101;

enum EventMessage {
  kMsgStatusRefused,  // %ld: the error of a refused status report
  kMsgNoSocketSupport,
  kMsgCannotResolve,     // %s: the host as the route gives it
  kMsgNoServerSlot,      // %s:%d destination
  kMsgNoListenerThread,  // %s:%d destination
  kMsgCannotBind,        // %d local port, %s:%d destination
  kMsgRouteReady,        // %d local port, %s:%d destination
  kMsgCannotReadRoute,   // %d route number, %s route text
  kMsgNoRoutes,
  kMsgStarted,
  kMsgCannotPause,
  kMsgStopped,
  kEventMessageCount
};

// The type and identifier of a message.
int EventMessageType(EventMessage message);
int EventMessageId(EventMessage message);

// Formats a message into text (size characters with the NUL, normally
// kTextSize) with the arguments its comment above names, in that order.
// A message that does not fit is cut at size - 1 characters; a number that is
// no EventMessage gives an empty text. The message comes as an int: the last
// parameter before the variable arguments must keep its type when passed,
// and an enumeration is promoted to int (va_start on it is undefined).
void FormatEventMessage(char* text, size_t size, int message, ...);
// The same with the arguments already gathered, for a caller that takes them
// itself (the event report of windows_services.h).
void FormatEventMessageV(char* text, size_t size, int message, va_list args);
