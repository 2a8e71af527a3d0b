// Quendar as a service of its own process: the service main function, its
// control handler and the stop sequence that closes every connection before
// the service reports that it has stopped.
#pragma once

#include <windows.h>

// The service main function that the dispatcher calls on a thread of its own.
void WINAPI RunService(DWORD argc, LPSTR* argv);

// The control handler; runs on the dispatcher's thread. It only reports and
// signals: the slow work of a stop happens in RunService.
void WINAPI HandleServiceControl(DWORD control);

// Starts the close-all thread; returns its handle, or none.
HANDLE StartCloseAll();

// Closes every connection and listener of the connection table.
DWORD WINAPI CloseAllThread(LPVOID);
