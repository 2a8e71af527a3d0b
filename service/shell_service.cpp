#include "shell_service.h"

#include <cstdio>

#include "shell_control.h"
#include "startup_routes.h"
#include "event_messages.h"
#include "task_thread.h"
#include "windows_services.h"

static_assert(kServiceRunning == SERVICE_RUNNING && kServicePaused == SERVICE_PAUSED &&
                  kServiceStopPending == SERVICE_STOP_PENDING &&
                  kServiceStartPending == SERVICE_START_PENDING &&
                  kServiceStopped == SERVICE_STOPPED,
              "service states as Windows numbers them");
static_assert(kControlStop == SERVICE_CONTROL_STOP && kControlPause == SERVICE_CONTROL_PAUSE &&
                  kControlContinue == SERVICE_CONTROL_CONTINUE &&
                  kControlInterrogate == SERVICE_CONTROL_INTERROGATE &&
                  kControlShutdown == SERVICE_CONTROL_SHUTDOWN,
              "service controls as Windows numbers them");
static_assert(kExitServiceSpecific == ERROR_SERVICE_SPECIFIC_ERROR,
              "the exit code that points to the service-specific one");

namespace {

// The stop sequence reports stop-pending every 250 ms while the close-all
// thread runs, at most 20 times (about five seconds); the Service Control
// Manager is told to expect the next report within three seconds.
constexpr int kStopPolls = 20;
constexpr DWORD kStopPollMs = 250;

// Why a start-up ended without the running report, besides a refused status
// report (kept in LastStatusError).
struct StartUpFailure {
  DWORD error;         // Windows error of a start-up step that failed, or 0
  int noRouteListens;  // the route start-up ended with no route listening
};

void RunStopSequence(int started, const StartUpFailure& failure) {
  HANDLE closer = StartCloseAll();
  for (int i = 0; ThreadRunning(closer) && i < kStopPolls; ++i) {
    if (ServiceStatusHandle != nullptr) {
      UpdateServiceStatus(SERVICE_STOP_PENDING, 0, static_cast<DWORD>(i) + 2, kPendingWaitHint);
    }
    Sleep(kStopPollMs);
  }
  if (started) ReportEventMessage(kMsgStopped);
  if (ServiceStatusHandle != nullptr) {
    // A start in which no route listens relays nothing: it ends as a
    // failure, so that `net start` and `sc query` say so and the recovery
    // actions set for the service ("restart on failure") run. A report
    // refused up to here, also during this sequence, keeps its own code.
    const StoppedExitCodes exitCodes =
        DecideStoppedExitCodes(LastStatusError, failure.error, failure.noRouteListens);
    ServiceStatus.dwServiceSpecificExitCode = exitCodes.serviceSpecificExitCode;
    UpdateServiceStatus(SERVICE_STOPPED, exitCodes.win32ExitCode, 0, 0);
  }
  // The stop event is closed only now: until the stopped report the control
  // handler may still set it, and a handle closed under it could be reused.
  HANDLE stop = StopEvent;
  StopEvent = nullptr;
  if (stop != nullptr) CloseHandle(stop);
  // Nothing here is sure to run after the stopped report: with the service
  // stopped, the dispatcher returns and the entry ends the process, and with
  // it every thread still at work (a close-all that outlived its polls, this
  // one). Under Wine the process is gone before this thread takes another
  // step. The pause leaves that end to the dispatcher: this thread, its work
  // done, waits instead of returning into a dispatcher that is winding down.
  Sleep(200);
}

// Start-up up to the running report. Returns 1 when the service runs;
// otherwise 0, with the reason in *failure.
int StartUpService(DWORD argc, LPSTR* argv, StartUpFailure* failure) {
  ServiceStatusHandle = Platform.registerCtrlHandler(QUENDAR_SERVICE_NAME, HandleServiceControl);
  if (ServiceStatusHandle == nullptr) return 0;
  ServiceStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  ServiceStatus.dwServiceSpecificExitCode = 0;
  if (!UpdateServiceStatus(SERVICE_START_PENDING, 0, 1, kPendingWaitHint)) return 0;
  StopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (StopEvent == nullptr) {
    failure->error = GetLastError();
    return 0;
  }
  if (!UpdateServiceStatus(SERVICE_START_PENDING, 0, 2, kPendingWaitHint)) return 0;
  if (!StartRoutes(static_cast<int>(argc), argv)) {
    ReportEventMessage(kMsgNoRoutes);
    failure->noRouteListens = 1;
    return 0;
  }
  return UpdateServiceStatus(SERVICE_RUNNING, 0, 0, 0) ? 1 : 0;
}

}  // namespace

void WINAPI RunService(DWORD argc, LPSTR* argv) {
  StartUpFailure failure = {0, 0};
  const int started = StartUpService(argc, argv, &failure);
  if (started) {
    ReportEventMessage(kMsgStarted);
    // A status report refused during start-up has set the event already:
    // the service then stops at once.
    WaitForSingleObject(StopEvent, INFINITE);
  }
  RunStopSequence(started, failure);
}

void WINAPI HandleServiceControl(DWORD control) {
  ControlAction action = DecideServiceControl(control, ServiceStatus.dwCurrentState);
  if (action.logCannotPause) ReportEventMessage(kMsgCannotPause);
  if (action.keepProgress) {
    UpdateServiceStatus(action.state, ServiceStatus.dwWin32ExitCode, ServiceStatus.dwCheckPoint,
                        ServiceStatus.dwWaitHint);
  } else {
    UpdateServiceStatus(action.state, 0, action.checkpoint, action.waitHint);
  }
  if (action.signalStop) {
    HANDLE stop = StopEvent;
    if (stop != nullptr) SetEvent(stop);
  }
}

HANDLE StartCloseAll() { return CreateThread(nullptr, 0, CloseAllThread, nullptr, 0, nullptr); }

DWORD WINAPI CloseAllThread(LPVOID) {
  printf("Closing connections...\n");
  CloseAllTasks(&RelayTable);
  printf("It's all !\n");
  return 1;
}
