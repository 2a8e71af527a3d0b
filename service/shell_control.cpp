/*
 * Maps a service control and the last reported state to the report to make, and picks the exit
 * codes of the final stopped report in a fixed order of precedence.
 */
#include "shell_control.h"

ControlAction DecideServiceControl(uint32_t control, uint32_t currentState) {
  // The default keeps the current state and progress, so an interrogation, an unknown control, or
  // a pause or continue that does not apply changes nothing.
  ControlAction action = {currentState, 0, 0, 1, 0, 0};
  const int active = currentState == kServiceRunning || currentState == kServicePaused;
  switch (control) {
    case kControlStop:
    case kControlShutdown:
      action = {kServiceStopPending, 1, kPendingWaitHint, 0, 0, 1};
      break;
    case kControlPause:
      if (currentState == kServiceRunning) action = {kServicePaused, 0, 0, 0, 1, 0};
      break;
    case kControlContinue:
      if (active) action = {kServiceRunning, 0, 0, 0, 0, 0};
      break;
    default:
      break;
  }
  return action;
}

StoppedExitCodes DecideStoppedExitCodes(uint32_t refusedReportError, uint32_t startError,
                                        int noRouteListens) {
  if (refusedReportError != 0) return {refusedReportError, 0};
  if (startError != 0) return {startError, 0};
  if (noRouteListens) return {kExitServiceSpecific, kExitNoRouteListens};
  return {0, 0};
}
