/*
 * Looks up each event message's type, identifier and format in one table indexed by the
 * enumeration, and renders its text from the caller's arguments. FormatEventMessage gathers the
 * variable arguments and passes them to FormatEventMessageV, which checks the buffer size and the
 * message number before formatting.
 */
#include "event_messages.h"

#include <cstdarg>
#include <cstdio>

namespace {

// One row per message: its text, type and identifier together.
struct EventMessageRow {
  EventMessage message;
  int type;
  int id;
  const char* format;
};

// Rows must follow the enumeration's order: RowOf indexes by value and never reads the message
// field, so a swapped row goes unnoticed.
constexpr EventMessageRow kEventMessages[] = {
    {kMsgStatusRefused, kEventError, kEventService,
     "There was error %ld when trying to start the Pasarel Service"},
    {kMsgNoSocketSupport, kEventError, kEventService,
     "The Pasarel Service couldn't get socket support"},
    {kMsgCannotResolve, kEventError, kEventRoute,
     "The Pasarel Service couldn't resolve %s IP address. This relay cannot be done."},
    {kMsgNoServerSlot, kEventError, kEventRoute,
     "The Pasarel Service couldn't get resources to relay to %s:%d"},
    {kMsgNoListenerThread, kEventError, kEventRoute,
     "The Pasarel Service couldn't start a thread to relay to %s:%d"},
    {kMsgCannotBind, kEventError, kEventRoute,
     "The Pasarel Service couldn't bound port %d to relay to %s:%d"},
    {kMsgRouteReady, kEventInformation, kEventRoute,
     "The Pasarel Service is ready to get data from local port %d and relay to %s:%d"},
    {kMsgCannotReadRoute, kEventError, kEventRoute,
     "The Pasarel Service couldn't read route %d (%s). This relay cannot be done."},
    {kMsgNoRoutes, kEventError, kEventService,
     "There is no routes to relay. The Service is stopped"},
    {kMsgStarted, kEventInformation, kEventService, "The Pasarel Service was successfully started"},
    {kMsgCannotPause, kEventWarning, kEventService, "The Pasarel Service cannot be paused"},
    {kMsgStopped, kEventInformation, kEventService, "The Pasarel Service was successfully stopped"},
};
// Catches a missing or extra row, not a misplaced one.
static_assert(sizeof(kEventMessages) / sizeof(kEventMessages[0]) == kEventMessageCount,
              "one row per event message");

// The message must be below kEventMessageCount; the type and identifier lookups pass it on
// unchecked.
const EventMessageRow& RowOf(EventMessage message) { return kEventMessages[message]; }

}  // namespace

int EventMessageType(EventMessage message) { return RowOf(message).type; }

int EventMessageId(EventMessage message) { return RowOf(message).id; }

void FormatEventMessage(char* text, size_t size, int message, ...) {
  va_list args;
  va_start(args, message);
  FormatEventMessageV(text, size, message, args);
  va_end(args);
}

void FormatEventMessageV(char* text, size_t size, int message, va_list args) {
  // With no room even for the NUL, text is left untouched.
  if (size == 0) return;
  // kEventMessageCount itself, 12, is rejected here, as is any negative number.
  if (message < 0 || message >= kEventMessageCount) {
    text[0] = '\0';
    return;
  }
  // The format comes from the table above; each caller passes the arguments
  // its row names, and the tests render every row.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int written = vsnprintf(text, size, RowOf(static_cast<EventMessage>(message)).format, args);
#pragma GCC diagnostic pop
  // On truncation vsnprintf returns the full length and still ends the text with a NUL, so size 8
  // keeps 7 characters. Only an encoding failure, a negative return, empties the text.
  if (written < 0) text[0] = '\0';
}
