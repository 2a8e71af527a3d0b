// Test helper: sends one control to a service through the Service Control
// Manager and prints the status that results, one line:
//   "STATE <n> EXIT <n> SPECIFIC <n> CHECKPOINT <n> WAIT <n> ACCEPTS <n>"
//                                                                (exit status 0)
//   "ERROR <n>"  when a call fails                               (exit status 1)
// Usage: svcctl pause|continue|interrogate|stop|control<N> NAME
//        svcctl query NAME
//        svcctl watch NAME MILLISECONDS   prints every change of state or
//                                         checkpoint for that long
// Wine's own sc has no pause, continue or interrogate; this fills that gap.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void PrintStatus(const SERVICE_STATUS& s) {
  printf("STATE %lu EXIT %lu SPECIFIC %lu CHECKPOINT %lu WAIT %lu ACCEPTS %lu\n", s.dwCurrentState,
         s.dwWin32ExitCode, s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint,
         s.dwControlsAccepted);
  fflush(stdout);
}

int Fail() {
  printf("ERROR %lu\n", GetLastError());
  return 1;
}

// Polls the status every few milliseconds and prints each change.
int Watch(SC_HANDLE service, DWORD milliseconds) {
  SERVICE_STATUS last = {};
  bool first = true;
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < milliseconds) {
    SERVICE_STATUS s;
    if (!QueryServiceStatus(service, &s)) return Fail();
    if (first || s.dwCurrentState != last.dwCurrentState || s.dwCheckPoint != last.dwCheckPoint) {
      PrintStatus(s);
      last = s;
      first = false;
      if (s.dwCurrentState == SERVICE_STOPPED) break;
    }
    Sleep(20);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    printf("usage: svcctl pause|continue|interrogate|stop|controlN|query|watch NAME [MS]\n");
    return 2;
  }
  const char* verb = argv[1];
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return Fail();
  SC_HANDLE service = OpenServiceA(manager, argv[2], SERVICE_ALL_ACCESS);
  if (service == nullptr) return Fail();

  int result = 0;
  if (strcmp(verb, "watch") == 0) {
    result = Watch(service, argc > 3 ? static_cast<DWORD>(atoi(argv[3])) : 5000);
  } else if (strcmp(verb, "query") == 0) {
    SERVICE_STATUS s;
    if (QueryServiceStatus(service, &s)) {
      PrintStatus(s);
    } else {
      result = Fail();
    }
  } else {
    DWORD control;
    if (strcmp(verb, "pause") == 0) {
      control = SERVICE_CONTROL_PAUSE;
    } else if (strcmp(verb, "continue") == 0) {
      control = SERVICE_CONTROL_CONTINUE;
    } else if (strcmp(verb, "interrogate") == 0) {
      control = SERVICE_CONTROL_INTERROGATE;
    } else if (strcmp(verb, "stop") == 0) {
      control = SERVICE_CONTROL_STOP;
    } else if (strncmp(verb, "control", 7) == 0) {
      control = static_cast<DWORD>(atoi(verb + 7));
    } else {
      printf("unknown verb %s\n", verb);
      return 2;
    }
    SERVICE_STATUS s;
    // When the control fails the returned status is not to be trusted.
    if (ControlService(service, control, &s)) {
      PrintStatus(s);
    } else {
      result = Fail();
    }
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return result;
}
