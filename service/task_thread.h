// The threads of the relay tasks: how they are stopped, and the scoped lock
// every layer of the relay core uses. The rules for ending a thread by force
// are stated once, at the top of conn_table.h.
#pragma once

#include <windows.h>

// Thread exit codes.
constexpr DWORD kExitOnStopRequest = 31;  // a task thread that ended itself when asked to stop
constexpr DWORD kExitForced = 32;         // a thread ended by TerminateThread
constexpr DWORD kStopWaitMs = 400;        // how long a thread is given to end by itself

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

bool ThreadRunning(HANDLE thread);
// Waits up to kStopWaitMs for the thread to end, resuming it each time it is
// checked when `resume` is set; true when it has ended.
bool WaitForThreadEnd(HANDLE thread, bool resume);
// Ends a thread that did not end by itself, taking its guard first, so that
// it is never ended while it holds a lock.
void ForceEnd(HANDLE thread, CRITICAL_SECTION* guard);
