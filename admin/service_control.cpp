#include "service_control.h"

#include "console.h"
#include "service_state.h"

int EstadoServicio(const char* srvname, SERVICE_STATUS* ss) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return -1;
  SC_HANDLE service = OpenServiceA(manager, srvname, SERVICE_INTERROGATE);
  if (service == nullptr) {
    CloseServiceHandle(manager);
    return -1;
  }
  int result = 1;
  if (!ControlService(service, SERVICE_CONTROL_INTERROGATE, ss)) {
    const DWORD error = GetLastError();
    result = -1;
    // A refused interrogation still tells something: a service that is not
    // running cannot be asked, and one in the middle of starting or stopping
    // cannot take a control now. What the refused call left in *ss is not
    // trusted (under Wine it can be garbage).
    if (error == ERROR_SERVICE_NOT_ACTIVE) {
      ss->dwCurrentState = SERVICE_STOPPED;
      result = 0;
    } else if (error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
      ss->dwCurrentState = SERVICE_STOP_PENDING;
      result = 0;
    }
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
