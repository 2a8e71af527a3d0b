#include "connection.h"

#include <cstring>

#include "packet_trace.h"

RelayPlatform RelaySockets = {send};

namespace {

// The options of both sockets of a relayed connection. A socket that refuses
// one is relayed all the same.
//
// Keepalive, with the system's own timing: a peer that vanished without a
// close (a pulled cable, a NAT entry gone) is found out and its connection
// ends, giving its slot back.
//
// No Nagle delay: a message longer than one 768-byte block leaves the relay
// as two sends, and Nagle's rule holds the second until the first is
// acknowledged. A receiver that waits for the whole message before it answers
// acknowledges late (delayed acknowledgement: up to 200 ms on Windows, 40 ms
// on Linux), so every such message would wait that long at each relayed
// socket. The relay sends each block as soon as it has read it.
void SetRelayedSocketOptions(SOCKET socket) {
  BOOL on = TRUE;
  setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof(on));
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
}

}  // namespace

vcsock* CreateConnectionRecord() { return CreateTaskRecord<vcsock>(); }

void DestroyConnectionRecord(vcsock* connection) { DestroyTaskRecord(connection); }

DestinationAddress PeerAddressOf(const sockaddr_in& address) {
  DestinationAddress peer;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&address.sin_addr);
  for (int i = 0; i < 4; ++i) peer.quad[i] = bytes[i];
  peer.port = ntohs(address.sin_port);
  return peer;
}

void ResetConnectionState(vcsock* connection) {
  connection->state = kCodeIdle;
  connection->errorCode = 0;
}

int PrepareConnection(vcsock* connection, const DestinationAddress& destination,
                      const sockaddr_in* peerAddress, SOCKET acceptedSocket, int traceEnabled,
                      const char* logDirectory) {
  Locked held(&connection->guard);
  connection->sourceAddress = *peerAddress;
  connection->sourceSocket = acceptedSocket;
  connection->destination = destination;
  connection->destinationSocket = 0;
  connection->traceFile = nullptr;
  connection->released = 0;
  connection->socketError = 0;
  connection->roomWanted = 0;
  if (traceEnabled) connection->traceFile = OpenPacketTrace(logDirectory);
  return 1;
}

int WakeConnection(vcsock* connection) {
  ResetConnectionState(connection);
  ResumeThread(connection->thread);
  return 1;
}

namespace {

// Parks a relay thread whose connection has ended until it is asked to stop
// (false) or given a new connection (true). A resume that comes before the
// thread suspends itself is not lost: the loop looks at both signals first.
bool ParkConnection(vcsock* connection) {
  connection->state &= ~kTaskWorking;
  for (;;) {
    if (connection->stopRequested) return false;
    // WakeConnection resets the state word before it resumes the thread.
    if (!(connection->state & kTaskEnded)) return true;
    SuspendThread(GetCurrentThread());
  }
}

// Ends the relay of a connection that had reached the relaying state: both
// sockets closed, then the state published in one write.
// The reaper frees a record on either the flags or the code 190, so both are
// written only once the sockets are closed.
void EndRelay(vcsock* connection, int result) {
  int socketError;
  {
    Locked held(&connection->guard);
    socketError = connection->socketError;
    if (connection->destinationSocket != 0) closesocket(connection->destinationSocket);
    connection->destinationSocket = 0;
    if (connection->sourceSocket != 0) closesocket(connection->sourceSocket);
    connection->sourceSocket = 0;
  }
  connection->errorCode = result;
  TaskState ended = kTaskEnded;
  if (result == kErrorClosed || socketError == WSAECONNRESET) ended |= kTaskEndedByPeer;
  connection->state = (connection->state & ~kTaskWorking) | ended;
}

// Creates the destination socket and sets the options of both sockets, with
// the connection's guard held; false when it failed (the failure is then
// recorded), as the listener's SetUpListeningSocket does for its socket.
bool SetUpRelaySockets(vcsock* connection) {
  if (connection->released) {
    // CloseConnection came first: nothing may be created for this record.
    connection->errorCode = kErrorSocketSetup;
    RecordFailure(connection);
    return false;
  }
  if (connection->destinationSocket == 0) {
    SOCKET created = socket(AF_INET, SOCK_STREAM, 0);
    if (created == INVALID_SOCKET) {
      connection->errorCode = kErrorSocketSetup;
      RecordFailure(connection);
      return false;
    }
    connection->destinationSocket = created;
  }
  SetRelayedSocketOptions(connection->sourceSocket);
  SetRelayedSocketOptions(connection->destinationSocket);
  return true;
}

// One connection, from its set-up to its end; the record is then ended.
void RelayOneConnection(vcsock* connection) {
  SetStateCode(&connection->state, kCodePreparing);
  {
    Locked held(&connection->guard);
    if (!SetUpRelaySockets(connection)) return;
  }

  SetStateCode(&connection->state, kCodeConnecting);
  if (!ConnectDestination(connection)) {
    // Both sockets stay open: the table closes them when it releases the
    // record, and the peer sees its connection closed then.
    connection->errorCode = kErrorConnect;
    RecordFailure(connection);
    return;
  }

  SetStateCode(&connection->state, kCodeRelaying);
  EndRelay(connection, RelayLoop(connection));
}

}  // namespace

DWORD WINAPI RelayThread(LPVOID argument) {
  vcsock* connection = static_cast<vcsock*>(argument);
  // A record released before its first connection (the table closing its
  // ready records) is woken only to end.
  if (connection->stopRequested) return kExitOnStopRequest;
  connection->state |= kTaskWorking;
  connection->errorCode = 0;
  SetStateCode(&connection->state, kCodeIdle);
  for (;;) {
    RelayOneConnection(connection);
    if (!ParkConnection(connection)) return kExitOnStopRequest;
    connection->state = kCodeIdle | kTaskWorking;
    connection->errorCode = 0;
  }
}

int ConnectDestination(vcsock* connection) {
  sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(connection->destination.port & 0xFFFF));
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&address.sin_addr);
  for (int i = 0; i < 4; ++i)
    bytes[i] = static_cast<unsigned char>(connection->destination.quad[i]);
  // The connect blocks and is made without the guard; CloseConnection closing
  // the socket under it makes it fail.
  SOCKET destination;
  {
    Locked held(&connection->guard);
    destination = connection->destinationSocket;
  }
  return connect(destination, reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
         SOCKET_ERROR;
}

namespace {

// One direction of the relay, in one row: what the trace calls it, its
// readiness flag, the task error codes of its receive and its send, and which
// of the record's sockets it reads from and which it sends to.
struct RelayDirection {
  TraceDirection trace;
  int readyFlag;
  int32_t recvFailed;
  int32_t sendFailed;
  SOCKET vcsock::*from;
  SOCKET vcsock::*to;
};

constexpr RelayDirection kToDestination = {kSourceToDestination,  kReadySource,
                                           kErrorRecvSource,      kErrorSendDestination,
                                           &vcsock::sourceSocket, &vcsock::destinationSocket};
constexpr RelayDirection kToSource = {kDestinationToSource,       kReadyDestination,
                                      kErrorRecvDestination,      kErrorSendSource,
                                      &vcsock::destinationSocket, &vcsock::sourceSocket};
constexpr const RelayDirection* kDirections[] = {&kToDestination, &kToSource};
constexpr int kDirectionCount = sizeof(kDirections) / sizeof(kDirections[0]);

// The copy of each direction, in the order of kDirections.
int (*const kCopies[kDirectionCount])(vcsock* connection) = {CopySourceToDestination,
                                                             CopyDestinationToSource};

}  // namespace

// The guard is held throughout, except for the wait itself, which
// WaitReadable makes without it.
int RelayLoop(vcsock* connection) {
  // The code each direction's last copy ended with, and the Windows Sockets
  // error behind it.
  int results[kDirectionCount] = {0, 0};
  int32_t socketErrors[kDirectionCount] = {0, 0};
  Locked held(&connection->guard);
  // When both sides are ready, the directions take turns at going first,
  // towards the destination on the first pass.
  int first = kDirectionCount - 1;
  while (results[0] == 0 && results[1] == 0) {
    int ready = WaitReadable(connection);
    if (ready < 0) return kErrorWaitReadable;
    if (ready == 0) continue;
    first ^= 1;
    for (int step = 0; step < kDirectionCount; ++step) {
      const int d = first ^ step;
      if (!(ready & kDirections[d]->readyFlag)) continue;
      results[d] = kCopies[d](connection);
      if (results[d]) socketErrors[d] = connection->socketError;
    }
  }
  // A failure towards the source is the one reported when both failed.
  const int ended = results[1] ? 1 : 0;
  connection->socketError = socketErrors[ended];
  return results[ended];
}

// Called with the connection's guard held; releases it for the wait itself,
// so that CloseConnection can close the sockets, which wakes the select.
// A direction whose data waits for room is watched for that room only: its
// sending side is known to be readable already, and asking again would
// return at once, for as long as the receiving side stays full.
int WaitReadable(vcsock* connection) {
  if (connection->released) {
    connection->socketError = 0;
    return -1;
  }
  const int roomWanted = connection->roomWanted;
  fd_set readable, writable;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  // Per direction: the socket watched and the set it is watched in.
  SOCKET watched[kDirectionCount];
  fd_set* watchedIn[kDirectionCount];
  for (int d = 0; d < kDirectionCount; ++d) {
    const RelayDirection& direction = *kDirections[d];
    const bool forRoom = (roomWanted & direction.readyFlag) != 0;
    watched[d] = connection->*(forRoom ? direction.to : direction.from);
    watchedIn[d] = forRoom ? &writable : &readable;
    FD_SET(watched[d], watchedIn[d]);
  }
  LeaveCriticalSection(&connection->guard);
  int count = select(0, readable.fd_count ? &readable : nullptr,
                     writable.fd_count ? &writable : nullptr, nullptr, nullptr);
  int socketError = count == SOCKET_ERROR ? WSAGetLastError() : 0;
  EnterCriticalSection(&connection->guard);
  if (count == SOCKET_ERROR || connection->released) {
    connection->socketError = socketError;
    return -1;
  }
  int ready = 0;
  for (int d = 0; d < kDirectionCount; ++d) {
    if (FD_ISSET(watched[d], watchedIn[d])) ready |= kDirections[d]->readyFlag;
  }
  return ready;
}

int PollWritable(SOCKET socket) {
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(socket, &writable);
  timeval now = {0, 0};
  int count = select(0, nullptr, &writable, nullptr, &now);
  if (count == SOCKET_ERROR) return -1;
  return FD_ISSET(socket, &writable) ? 1 : 0;
}

namespace {

// One block in `direction`, with the connection's guard held. The poll
// first: a block is only taken when it can be sent on at once; without room
// the direction is marked in roomWanted, and the next wait is for that room.
int CopyBlock(vcsock* connection, const RelayDirection& direction) {
  const SOCKET from = connection->*direction.from;
  const SOCKET to = connection->*direction.to;
  int room = PollWritable(to);
  if (room < 0) {
    connection->socketError = WSAGetLastError();
    return kErrorPollWritable;
  }
  if (room == 0) {
    connection->roomWanted |= direction.readyFlag;
    return 0;
  }
  connection->roomWanted &= ~direction.readyFlag;
  int received = recv(from, connection->buffer, sizeof(connection->buffer), 0);
  if (received == SOCKET_ERROR) {
    connection->socketError = WSAGetLastError();
    return direction.recvFailed;
  }
  if (received == 0) {
    connection->socketError = 0;
    return kErrorClosed;
  }
  if (connection->traceFile) {
    WritePacketTrace(connection->traceFile, PeerAddressOf(connection->sourceAddress),
                     connection->destination, direction.trace, connection->buffer,
                     static_cast<size_t>(received));
  }
  // Made with the guard held, and yet never a wait without bound: the poll
  // just found room and only this thread writes to the socket, so the block
  // (at most 768 bytes) goes into the socket's buffer at once. A socket is
  // reported writable only with room for far more than that: on Windows any
  // room takes a whole send, and on Linux (under Wine) a third of the send
  // buffer, at least 1.5 KB, must be free. Every wait that can last, for data
  // or for room, is the select in WaitReadable, made without the guard. (A
  // send that did wait could not be interrupted: under Wine a closesocket
  // from another thread does not wake it.)
  int sent = RelaySockets.send(to, connection->buffer, received, 0);
  if (sent == SOCKET_ERROR) {
    connection->socketError = WSAGetLastError();
    return direction.sendFailed;
  }
  if (sent < received) {
    connection->socketError = 0;
    return direction.sendFailed;
  }
  return 0;
}

}  // namespace

int CopySourceToDestination(vcsock* connection) { return CopyBlock(connection, kToDestination); }

int CopyDestinationToSource(vcsock* connection) { return CopyBlock(connection, kToSource); }

int CloseConnection(vcsock* connection) {
  Locked held(&connection->guard);
  if (connection->sourceSocket != 0) closesocket(connection->sourceSocket);
  if (connection->destinationSocket != 0) closesocket(connection->destinationSocket);
  if (connection->traceFile) fclose(connection->traceFile);
  connection->sourceSocket = 0;
  connection->destinationSocket = 0;
  connection->traceFile = nullptr;
  connection->released = 1;
  return 1;
}

void RequestConnectionStop(vcsock* connection) {
  connection->stopRequested = 1;
  if (connection->thread) ResumeThread(connection->thread);
}

int StopConnectionThread(vcsock* connection) {
  connection->stopRequested = 1;
  StopTaskThread(&connection->thread, &connection->guard, true);
  return 1;
}
