// A relayed connection: its record, its relay thread and the per-block relay
// loop between the accepted peer (the source) and the route's destination.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "relay_format.h"
#include "task_state.h"
#include "task_thread.h"

// One relayed connection. Created by the connection table (AllocateClientSlot).
struct vcsock {
  SOCKET destinationSocket;  // 0 = none
  DestinationAddress destination;
  FILE* traceFile;  // NULL = not traced
  volatile LONG stopRequested;
  char buffer[kRelayBlockSize];
  HANDLE thread;              // the relay thread
  SOCKET sourceSocket;        // the accepted connection; 0 = none
  sockaddr_in sourceAddress;  // the peer as accept gave it
  volatile TaskState state;
  volatile int32_t errorCode;
  // Protects the two sockets, the trace file and `released`, as the
  // threads-and-locks rules in conn_table.h say.
  CRITICAL_SECTION guard;
  int released;  // CloseConnection has released sockets and trace file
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

// The Windows Sockets calls of the relay loop that tests put their own in
// the place of: a short send cannot be made to happen on loopback.
struct RelayPlatform {
  int(WSAAPI* send)(SOCKET socket, const char* bytes, int count, int flags);
};
extern RelayPlatform RelaySockets;

vcsock* CreateConnectionRecord();
void DestroyConnectionRecord(vcsock* connection);

// The peer of an accepted connection as an address to print.
DestinationAddress PeerAddressOf(const sockaddr_in& address);

// Gives the record a new connection: the accepted socket, its peer and the
// listener's destination; opens its trace file when traceEnabled.
int PrepareConnection(vcsock* connection, const DestinationAddress& destination,
                      const sockaddr_in* peerAddress, SOCKET acceptedSocket, int traceEnabled,
                      const char* logDirectory);
void ResetConnectionState(vcsock* connection);
int WakeConnection(vcsock* connection);
DWORD WINAPI RelayThread(LPVOID argument);
int ConnectDestination(vcsock* connection);
// The per-block relay until a side closes or fails; the task error code that
// ended it. Called by the relay thread once connected.
int RelayLoop(vcsock* connection);
// Readiness flags of the wait for data.
constexpr int kReadyDestination = 1;  // a block from the destination can be taken
constexpr int kReadySource = 2;       // a block from the source can be taken
// Waits without a time-out until a side has data, or, for a direction in
// roomWanted, until its receiving side has room. Returns the readiness flags
// (both may be set), or -1 on failure. Called with the connection's guard
// held; releases it for the wait itself (the one place in the relay core where
// a guard is not taken with Locked).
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
