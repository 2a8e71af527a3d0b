/*
 * Turns service state codes and Service Control Manager results into the text lines of the main
 * screen's status area, with no Windows call. ServiceStateText looks a code up in a seven-row
 * table, StateAfterRefusal maps a refused interrogation's error to a state, and FormatStatusLine
 * joins the two. Every status line comes out padded to the width of the invalid-status line, so
 * printing it at the same spot covers whatever the previous refresh left.
 */
#include "service_state.h"

#include <stdio.h>

namespace {

constexpr ServiceStateRow kStates[] = {
    {1, "Stopped        "},  // SERVICE_STOPPED
    {2, "Starting...    "},  // SERVICE_START_PENDING
    {3, "Stopping...    "},  // SERVICE_STOP_PENDING
    {4, "Running        "},  // SERVICE_RUNNING
    {5, "Resuming...    "},  // SERVICE_CONTINUE_PENDING
    {6, "Pausing...     "},  // SERVICE_PAUSE_PENDING
    {7, "Paused         "},  // SERVICE_PAUSED
};

constexpr char kInvalidStatus[] = "Status   : (invalid Service)";
// The invalid-status text is 28 characters without its terminator; this is the width every status
// line is padded to.
constexpr int kStatusWidth = sizeof(kInvalidStatus) - 1;

}  // namespace

const char* ServiceStateText(unsigned long state) {
  for (const ServiceStateRow& row : kStates) {
    if (row.state == state) return row.text;
  }
  return nullptr;
}

RefusedInterrogation StateAfterRefusal(unsigned long error, bool queried,
                                       unsigned long queriedState) {
  constexpr unsigned long kNotActive = 1062;         // ERROR_SERVICE_NOT_ACTIVE
  constexpr unsigned long kCannotAcceptCtrl = 1061;  // ERROR_SERVICE_CANNOT_ACCEPT_CTRL
  constexpr unsigned long kStopped = 1;              // SERVICE_STOPPED
  constexpr unsigned long kStopPending = 3;          // SERVICE_STOP_PENDING
  if (error == kNotActive) return RefusedInterrogation{0, kStopped};
  if (error == kCannotAcceptCtrl) {
    return RefusedInterrogation{0, queried ? queriedState : kStopPending};
  }
  return RefusedInterrogation{-1, 0};
}

void FormatServiceLine(const char* serviceName, char* line, size_t size) {
  snprintf(line, size, "Service  : %s", serviceName);
}

void FormatStatusLine(int result, unsigned long state, char* line, size_t size) {
  // A negative result skips the lookup, so a state that means nothing then is never read.
  const char* text = result < 0 ? nullptr : ServiceStateText(state);
  if (text == nullptr) {
    snprintf(line, size, "%s", kInvalidStatus);
    return;
  }
  // Holds the 11-character label plus a 15-character state text.
  char status[64];
  snprintf(status, sizeof status, "Status   : %s", text);
  // Example: "Status   : Running        " is 26 characters, so two blanks are added to reach 28.
  snprintf(line, size, "%-*s", kStatusWidth, status);
}
