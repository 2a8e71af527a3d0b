// A route listener: its record and the operations that start and stop it.
// The listener accepts connections and hands each one on through the
// record's handOver; it knows nothing of where they go.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>

#include "relay_format.h"
#include "task_state.h"
#include "task_thread.h"

struct ConnectionTable;
struct vssock;

// Takes an accepted connection from a listener. 1: handed to a connection
// task; 0: refused, and the socket closed.
typedef int (*ConnectionHandOver)(vssock* listener, SOCKET acceptedSocket,
                                  const sockaddr_in* peerAddress);

// One route listener. Created by the connection table (AllocateServerSlot).
struct vssock {
  DestinationAddress destination;
  HANDLE thread;           // the listener thread, or NULL
  SOCKET listeningSocket;  // 0 = none
  volatile TaskState state;
  volatile int32_t errorCode;
  int32_t localPort;            // low 16 bits used
  ConnectionTable* table;       // the table that owns the record, for handOver
  ConnectionHandOver handOver;  // NULL: accepted connections are closed
  int32_t traceEnabled;
  char logDirectory[kTextSize];
  // StopListener sets stopRequested and closes the listening socket; `guard`
  // is held as the threads-and-locks rules in conn_table.h say.
  volatile LONG stopRequested;
  CRITICAL_SECTION guard;
};

vssock* CreateListenerRecord();
void DestroyListenerRecord(vssock* listener);

// 1: the listener thread was started; 0: it is already working, or no thread.
int StartListener(vssock* listener, int localPort, const DestinationAddress* destination,
                  int traceEnabled, const char* logDirectory);
void ResetListenerState(vssock* listener);
// Asks the listener to stop, closes its listening socket and waits for its
// thread to end (forced end after kStopWaitMs, never while it holds a lock).
// Not to be called with the client lock held: a listener inside a hand-over
// needs it to finish.
int StopListener(vssock* listener);
// First half of StopListener: sets the stop request and closes the listening
// socket, without waiting. Lets the table stop every listener at once.
void RequestListenerStop(vssock* listener);
DWORD WINAPI ListenerThread(LPVOID argument);

// How long the listener thread pauses after an accept that failed with
// socketError, given the failures in a row before it (updated here). A
// failure that belongs to one connection never pauses: the connections
// queued behind it are waiting. 0: retry at once.
DWORD PauseAfterAcceptFailure(int socketError, int* failuresInARow);
