// Route listeners and relayed connections: their records, the task state word
// they share, and the operations that start, stop and release them.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "relay_format.h"

struct ConnectionTable;

// TaskState: the state word of a listener or a connection. The task's own
// thread writes it without a lock; others read it as a whole 32-bit word.
typedef uint32_t TaskState;
constexpr TaskState kStateCodeMask = 0x1F;
constexpr TaskState kStateWorking = 0x40;         // the task's thread is working
constexpr TaskState kStateEndedWithError = 0x80;  // errorCode says why it ended
constexpr TaskState kStateEndedNormally = 0x100;  // peer closed, or connection reset
// State codes (bits 0-4).
constexpr TaskState kCodeIdle = 1;
constexpr TaskState kCodePreparing = 2;
constexpr TaskState kCodeConnecting = 4;
constexpr TaskState kCodeListening = 7;
constexpr TaskState kCodeRelaying = 8;

// Task error codes (errorCode). All but kErrorClosed have a Windows Sockets
// error behind them.
constexpr int32_t kErrorSocketSetup = 20;          // socket, bind or listen failed
constexpr int32_t kErrorConnect = 40;              // connecting to the destination failed
constexpr int32_t kErrorPollWritable = 50;         // the poll for room to send failed
constexpr int32_t kErrorWaitReadable = 60;         // the wait for data failed
constexpr int32_t kErrorRecvSource = 150;
constexpr int32_t kErrorSendSource = 160;          // failed or short
constexpr int32_t kErrorRecvDestination = 170;
constexpr int32_t kErrorSendDestination = 180;     // failed or short
constexpr int32_t kErrorClosed = 190;              // a side closed in order (recv gave 0)

// Thread exit codes.
constexpr DWORD kExitOnStopRequest = 31;  // a task thread that ended itself when asked to stop
constexpr DWORD kExitForced = 32;         // a thread ended by TerminateThread
constexpr DWORD kStopWaitMs = 400;        // how long a thread is given to end by itself

// One route listener. Created by the connection table (AllocateServerSlot).
struct vssock {
  DestinationAddress destination;
  HANDLE thread;              // the listener thread, or NULL
  SOCKET listeningSocket;     // 0 = none
  volatile TaskState state;
  volatile int32_t errorCode;
  int32_t localPort;          // low 16 bits used
  ConnectionTable* table;
  int32_t traceEnabled;
  char logDirectory[kRelayTextSize];
  // Shutdown: StopListener sets stopRequested and closes the listening socket;
  // the thread holds `guard` whenever it may hold a table or runtime lock (its
  // set-up and the hand-over of an accepted connection), so that it is only
  // ever ended by force while it holds none.
  volatile LONG stopRequested;
  CRITICAL_SECTION guard;
};

// One relayed connection. Created by the connection table (AllocateClientSlot).
struct vcsock {
  SOCKET destinationSocket;   // 0 = none
  DestinationAddress destination;
  FILE* traceFile;            // NULL = not traced
  int32_t traceEnabled;
  volatile LONG stopRequested;
  char buffer[kRelayBlockSize];
  HANDLE thread;              // the relay thread
  SOCKET sourceSocket;        // the accepted connection; 0 = none
  sockaddr_in sourceAddress;  // the peer as accept gave it
  volatile TaskState state;
  volatile int32_t errorCode;
  vssock* owner;
  // `guard` protects the two sockets, the trace file and `released`. The relay
  // thread holds it for everything it does with them except the wait for data
  // (select) and the connect; CloseConnection takes it to release them. So no
  // relay thread writes to a closed trace file or a released socket, and a
  // thread that is not holding it can be ended by force without leaving a lock
  // owned.
  CRITICAL_SECTION guard;
  int released;               // CloseConnection has released sockets and trace file
  // The Windows Sockets error of the failure that ended the relay, taken right
  // after the failing call (a later call of the same pass may overwrite the
  // thread's last error).
  int32_t socketError;
  // Directions whose received data waits for room on the other side, as
  // readiness flags: kReadyDestination when the destination has data and the
  // source has no room, kReadySource the other way. The wait for data then
  // waits for that room instead of the data it already knows of, so a peer
  // that stops reading costs no processor time.
  int roomWanted;
};

// Records (owned by the connection table, also used directly by tests).
vssock* CreateListenerRecord();
void DestroyListenerRecord(vssock* listener);
vcsock* CreateConnectionRecord();
void DestroyConnectionRecord(vcsock* connection);

// Listener side.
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
DWORD WINAPI ListenerThread(LPVOID listener);
// 1: handed to a connection task; 0: refused (no slot), socket closed.
int HandOverConnection(vssock* listener, SOCKET acceptedSocket, const sockaddr_in* peerAddress);

// Connection side.
int PrepareConnection(vcsock* connection, vssock* listener, const sockaddr_in* peerAddress,
                      SOCKET acceptedSocket, int traceEnabled, const char* logDirectory);
void ResetConnectionState(vcsock* connection);
int WakeConnection(vcsock* connection);
DWORD WINAPI RelayThread(LPVOID connection);
int ConnectDestination(vcsock* connection);
int RelayLoop(vcsock* connection);
// Readiness flags of the wait for data.
constexpr int kReadyDestination = 1;  // a block from the destination can be taken
constexpr int kReadySource = 2;       // a block from the source can be taken
// Waits without a time-out until a side has data, or, for a direction in
// roomWanted, until its receiving side has room. Returns the readiness flags
// (both may be set), or -1 on failure. Called with the connection's guard
// held; releases it for the wait itself.
int WaitReadable(vcsock* connection);
// 1 writable now, 0 not, -1 failure.
int PollWritable(SOCKET socket);
// 0 to go on, otherwise the task error code that ends the relay.
int CopySourceToDestination(vcsock* connection);
int CopyDestinationToSource(vcsock* connection);
int CloseConnection(vcsock* connection);
int StopConnectionThread(vcsock* connection);
// First half of StopConnectionThread: sets the stop request and resumes the
// thread, without waiting.
void RequestConnectionStop(vcsock* connection);

// Marks the task as ended with the errorCode just stored; returns the Windows
// Sockets error behind it when there is one (> 0), else the errorCode.
int RecordFailure(vssock* listener);
int RecordFailure(vcsock* connection);
