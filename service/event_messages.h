// Quendar's event messages: one row per message with its text, its event type
// and its event identifier, and the formatting of a message's text from its
// arguments. Nothing here calls Windows, so all of it is tested natively.
#pragma once

#include <cstdarg>
#include <cstddef>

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
