// What the service does with each control that the Service Control Manager
// sends it, decided from the control and the state it last reported. Kept
// free of Windows headers so that the decision table is tested natively.
#pragma once

#include <cstdint>

// Service states and controls as Windows numbers them.
constexpr uint32_t kServiceStopped = 1;
constexpr uint32_t kServiceStartPending = 2;
constexpr uint32_t kServiceStopPending = 3;
constexpr uint32_t kServiceRunning = 4;
constexpr uint32_t kServicePaused = 7;

constexpr uint32_t kControlStop = 1;
constexpr uint32_t kControlPause = 2;
constexpr uint32_t kControlContinue = 3;
constexpr uint32_t kControlInterrogate = 4;

// Wait hint of every pending report: three seconds.
constexpr uint32_t kPendingWaitHint = 3000;

struct ControlAction {
  // The report to make: the state, and its checkpoint and wait hint. When
  // keepProgress is set the state is reported again as it stands, with the
  // checkpoint and wait hint it already has.
  uint32_t state;
  uint32_t checkpoint;
  uint32_t waitHint;
  int keepProgress;
  int logCannotPause;  // warn that the service cannot really be paused
  int signalStop;      // set the stop event
};

// The service cannot be paused: a pause while running only changes the
// reported state (the routes keep relaying) and says so in the event log.
// A stop reports stop-pending and signals the service main function. Every
// other control answers with the state as it is, so that an interrogation
// never turns a paused or stopping service into a running one.
ControlAction DecideServiceControl(uint32_t control, uint32_t currentState);
