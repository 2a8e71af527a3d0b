// A stand-in service for the end-to-end tests: an own-process service, under
// whatever name it is installed, that reports RUNNING at once and stays so
// until it is told to stop. Mandora knows the relay service only by its name,
// and the installer's tests need a running service to remove.
//
// A test can hold it in START_PENDING for a while first, and in STOP_PENDING
// before it stops: the DWORD values "StandInStartPendingMs" and
// "StandInStopPendingMs" of the service's Parameters key give the times (at
// most 10 s each). A service that is starting or stopping refuses to be
// interrogated.
#include <windows.h>

#include <cstdio>

namespace {

SERVICE_STATUS_HANDLE statusHandle = nullptr;
SERVICE_STATUS status = {};
HANDLE stopEvent = nullptr;

void Report(DWORD state) {
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  status.dwWin32ExitCode = NO_ERROR;
  status.dwCheckPoint = 0;
  status.dwWaitHint = 0;
  SetServiceStatus(statusHandle, &status);
}

DWORD WINAPI Handler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      Report(SERVICE_STOP_PENDING);
      SetEvent(stopEvent);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      SetServiceStatus(statusHandle, &status);
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

DWORD PendingMs(const char* serviceName, const char* valueName) {
  char path[300];
  int n = snprintf(path, sizeof path, "SYSTEM\\CurrentControlSet\\Services\\%s\\Parameters",
                   serviceName);
  if (n < 0 || n >= static_cast<int>(sizeof path)) return 0;
  HKEY key;
  DWORD ms = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    DWORD size = sizeof ms;
    if (RegQueryValueExA(key, valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(&ms), &size) !=
        ERROR_SUCCESS) {
      ms = 0;
    }
    RegCloseKey(key);
  }
  return ms < 10000 ? ms : 10000;
}

void WINAPI ServiceMain(DWORD, LPSTR* argv) {
  statusHandle = RegisterServiceCtrlHandlerExA(argv[0], Handler, nullptr);
  if (statusHandle == nullptr) return;
  stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const DWORD pending = PendingMs(argv[0], "StandInStartPendingMs");
  if (pending > 0) {
    Report(SERVICE_START_PENDING);
    Sleep(pending);
  }
  Report(SERVICE_RUNNING);
  WaitForSingleObject(stopEvent, INFINITE);
  Sleep(PendingMs(argv[0], "StandInStopPendingMs"));  // the handler reported STOP_PENDING
  Report(SERVICE_STOPPED);
}

}  // namespace

int main() {
  // One service in the process: the dispatcher runs it whatever its name.
  char name[] = "";
  SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}
