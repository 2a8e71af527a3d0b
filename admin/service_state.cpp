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
constexpr int kStatusWidth = sizeof(kInvalidStatus) - 1;

}  // namespace

const char* ServiceStateText(unsigned long state) {
  for (const ServiceStateRow& row : kStates) {
    if (row.state == state) return row.text;
  }
  return nullptr;
}

void FormatServiceLine(const char* serviceName, char* line, size_t size) {
  snprintf(line, size, "Service  : %s", serviceName);
}

void FormatStatusLine(int result, unsigned long state, char* line, size_t size) {
  const char* text = result < 0 ? nullptr : ServiceStateText(state);
  if (text == nullptr) {
    snprintf(line, size, "%s", kInvalidStatus);
    return;
  }
  char status[64];
  snprintf(status, sizeof status, "Status   : %s", text);
  snprintf(line, size, "%-*s", kStatusWidth, status);
}
