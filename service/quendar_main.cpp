// Quendar's entry: a service of its own process, with no window and no
// console. The main thread becomes the service dispatcher; it returns when
// the service has stopped, or at once when the program was not started by
// the Service Control Manager.
#include <windows.h>

#include "shell_service.h"
#include "windows_services.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  char name[] = QUENDAR_SERVICE_NAME;
  SERVICE_TABLE_ENTRYA table[] = {{name, RunService}, {nullptr, nullptr}};
  StartServiceCtrlDispatcherA(table);
  return 1;
}
