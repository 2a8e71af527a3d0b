// Mandora's link to the Service Control Manager: the status lines of the
// main screen and the start and stop requests.
#pragma once

#include <windows.h>

// Queries the state of service `srvname` into *ss. Returns 1 when the service
// answered, 0 when the state was inferred from its refusal (stopped, or busy
// starting or stopping), -1 when no state is known (*ss means nothing then).
int EstadoServicio(const char* srvname, SERVICE_STATUS* ss);

// "Service  : %s" at column 4 of row 2 and the status line at column 4 of
// row 3, in the current colours.
void ReportaEstadoServicio(const char* srvname);

// Asks the manager to start (accion SERVICE_START) or stop (SERVICE_STOP)
// the service. Returns 1 when the service could be opened for that action,
// whether or not the request then succeeded; -1 otherwise.
int AccionServicio(const char* srvname, int accion);
int ArrancaServicio(const char* srvname);
int ParaServicio(const char* srvname);
