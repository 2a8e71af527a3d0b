// The threads of the relay tasks: how they are stopped, and the scoped lock
// every layer of the relay core uses. The rules for ending a thread by force
// are stated once, at the top of conn_table.h.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <new>

#include "task_state.h"

// Thread exit codes.
constexpr DWORD kExitOnStopRequest = 31;  // a task thread that ended itself when asked to stop
constexpr DWORD kExitForced = 32;         // a thread ended by TerminateThread
constexpr DWORD kStopWaitMs = 400;        // how long a thread is given to end by itself

// The stack of every listener and relay thread, asked for as a reservation:
// up to 640 such threads share a 32-bit process's address space. Asked for
// as a plain size it would only be the first commit, and each thread would
// reserve the image's default of 2 MiB (600 connections: 1.2 GB of the 2 GB).
// As a reservation Windows rounds it up to the allocation granularity,
// 64 KiB; the deepest path, a 768-byte block relayed and traced, uses about
// 5 KiB of it. (Wine reserves at least 1 MiB for any thread.)
constexpr SIZE_T kTaskStackReserve = 2048;

// A listener or relay thread, created suspended with the stack above; NULL
// when it cannot be created.
HANDLE CreateTaskThread(LPTHREAD_START_ROUTINE routine, void* argument);

// Holds a critical section for its own lifetime.
class Locked {
 public:
  explicit Locked(CRITICAL_SECTION* lock) : lock_(lock) { EnterCriticalSection(lock_); }
  ~Locked() { LeaveCriticalSection(lock_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  CRITICAL_SECTION* lock_;
};

// A listener or connection record, with its guard ready; nullptr when there
// is no memory for it.
template <typename Task>
Task* CreateTaskRecord() {
  Task* task = new (std::nothrow) Task();
  if (task) InitializeCriticalSection(&task->guard);
  return task;
}

template <typename Task>
void DestroyTaskRecord(Task* task) {
  if (!task) return;
  DeleteCriticalSection(&task->guard);
  delete task;
}

// Marks the task as ended with the errorCode just stored; returns the Windows
// Sockets error behind it when there is one (> 0), else the errorCode.
template <typename Task>
int RecordTaskFailure(Task* task) {
  int socketError = IsSocketKind(task->errorCode) ? WSAGetLastError() : 0;
  task->state = (task->state & ~kTaskWorking) | kTaskEnded;
  return socketError > 0 ? socketError : task->errorCode;
}

bool ThreadRunning(HANDLE thread);
// Waits up to kStopWaitMs for the thread to end, resuming it each time it is
// checked when `resume` is set; true when it has ended.
bool WaitForThreadEnd(HANDLE thread, bool resume);
// Ends a thread that did not end by itself, taking its guard first, so that
// it is never ended while it holds a lock.
void ForceEnd(HANDLE thread, CRITICAL_SECTION* guard);
