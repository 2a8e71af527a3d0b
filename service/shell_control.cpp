#include "shell_control.h"

ControlAction DecideServiceControl(uint32_t control, uint32_t currentState) {
  ControlAction action = {currentState, 0, 0, 1, 0, 0};
  const int active = currentState == kStateRunning || currentState == kStatePaused;
  switch (control) {
    case kControlStop:
      action = {kStateStopPending, 1, kPendingWaitHint, 0, 0, 1};
      break;
    case kControlPause:
      if (currentState == kStateRunning) action = {kStatePaused, 0, 0, 0, 1, 0};
      break;
    case kControlContinue:
      if (active) action = {kStateRunning, 0, 0, 0, 0, 0};
      break;
    default:
      break;
  }
  return action;
}
