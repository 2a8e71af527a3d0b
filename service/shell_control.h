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
constexpr uint32_t kControlShutdown = 5;

// ERROR_SERVICE_SPECIFIC_ERROR: the stopped report's exit code when the
// reason is the service's own, given as its service-specific exit code.
constexpr uint32_t kExitServiceSpecific = 1066;
// The service-specific exit code of a start in which no route listens. It is
// the event identifier under which the service reports, in the Application
// log, "There is no routes to relay. The Service is stopped" (the events 101
// before it say why each route did not start), so that the number that
// `sc query` shows leads to the entries that explain it.
constexpr uint32_t kExitNoRouteListens = 100;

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
// A stop reports stop-pending and signals the service main function; so does
// a shutdown, so that the stop sequence closes every connection, and with it
// every trace and the log, before Windows ends the process. Every
// other control answers with the state as it is, so that an interrogation
// never turns a paused or stopping service into a running one.
ControlAction DecideServiceControl(uint32_t control, uint32_t currentState);

// The exit codes of the final stopped report.
struct StoppedExitCodes {
  uint32_t win32ExitCode;
  uint32_t serviceSpecificExitCode;  // read by Windows only beside kExitServiceSpecific
};

// refusedReportError: the error of the last refused status report, or 0.
// startError: the Windows error of a start-up step that failed (the stop event
// could not be created), or 0. noRouteListens: the route start-up ended with
// no route listening. A refused report keeps its own code, whatever else
// happened; then a failed start-up step its own; a start in which no route
// listens is a failure of the service's own; everything else ended well.
StoppedExitCodes DecideStoppedExitCodes(uint32_t refusedReportError, uint32_t startError,
                                        int noRouteListens);
