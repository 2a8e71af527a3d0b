#include "service_control.h"

#include "console.h"
#include "service_state.h"

int EstadoServicio(const char* srvname, SERVICE_STATUS* ss) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return -1;
  // SERVICE_QUERY_STATUS too: a service that cannot take the interrogation
  // now is asked about through the manager's record instead.
  SC_HANDLE service = OpenServiceA(manager, srvname, SERVICE_INTERROGATE | SERVICE_QUERY_STATUS);
  if (service == nullptr) {
    CloseServiceHandle(manager);
    return -1;
  }
  int result = 1;
  if (!ControlService(service, SERVICE_CONTROL_INTERROGATE, ss)) {
    const DWORD error = GetLastError();
    // A refused interrogation still tells something: a service that is not
    // running cannot be asked, and one in the middle of starting or stopping
    // cannot take a control now; which of the two, the manager's record says.
    // What the refused call left in *ss is not trusted (under Wine it can be
    // garbage).
    SERVICE_STATUS queried = {};
    const bool known =
        error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL && QueryServiceStatus(service, &queried) != 0;
    const RefusedInterrogation refused = StateAfterRefusal(error, known, queried.dwCurrentState);
    result = refused.result;
    if (result == 0) ss->dwCurrentState = refused.state;
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return result;
}

void ReportaEstadoServicio(const char* srvname) {
  char line[300];
  gotoxy(4, 2);
  FormatServiceLine(srvname, line, sizeof line);
  cprintf("%s", line);
  gotoxy(4, 3);
  SERVICE_STATUS ss = {};
  const int result = EstadoServicio(srvname, &ss);
  FormatStatusLine(result, ss.dwCurrentState, line, sizeof line);
  cprintf("%s", line);
}

int AccionServicio(const char* srvname, int accion) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return -1;
  SC_HANDLE service = OpenServiceA(manager, srvname, static_cast<DWORD>(accion));
  if (service == nullptr) {
    CloseServiceHandle(manager);
    return -1;
  }
  // The outcome shows only in the status line of the following refreshes.
  if (accion == SERVICE_STOP) {
    SERVICE_STATUS ignored;
    ControlService(service, SERVICE_CONTROL_STOP, &ignored);
  } else if (accion == SERVICE_START) {
    StartServiceA(service, 0, nullptr);
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return 1;
}

int ArrancaServicio(const char* srvname) { return AccionServicio(srvname, SERVICE_START); }

int ParaServicio(const char* srvname) { return AccionServicio(srvname, SERVICE_STOP); }
