// What the listener and the connection records share: their threads (created
// suspended with a small stack, stopped within a bound, ended by force only
// as the rules at the top of conn_table.h allow), the life of a task record
// (created with its guard, destroyed, marked as failed) and `Locked`, the
// scoped lock every layer of the relay core takes its guards with.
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

// Marks the task as ended with the errorCode just stored.
template <typename Task>
void RecordFailure(Task* task) {
  task->state = (task->state & ~kTaskWorking) | kTaskEnded;
}

// False when there is no thread, its state cannot be read, or it has ended.
bool ThreadRunning(HANDLE thread);
// Waits up to kStopWaitMs for the thread to end, resuming it each time it is
// checked when `resume` is set; true when it has ended.
bool WaitForThreadEnd(HANDLE thread, bool resume);
// Terminates a thread with kExitForced and waits, within a bound, until it is
// gone. The caller makes sure the thread holds no lock (see conn_table.h).
void EndThreadByForce(HANDLE thread);
// Stops the thread of a task record: gives it kStopWaitMs to end by itself
// (resumed at each check when `resume` is set), then ends it by force with
// its guard held, so that it is never ended while it holds a lock. Closes the
// handle and clears *thread; does nothing when there is no thread.
void StopTaskThread(HANDLE* thread, CRITICAL_SECTION* guard, bool resume);
