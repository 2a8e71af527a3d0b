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

int RecordFailure(vcsock* connection) { return RecordTaskFailure(connection); }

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

int PrepareConnection(vcsock* connection, vssock* owner, const DestinationAddress& destination,
                      const sockaddr_in* peerAddress, SOCKET acceptedSocket, int traceEnabled,
                      const char* logDirectory) {
  EnterCriticalSection(&connection->guard);
  connection->sourceAddress = *peerAddress;
  connection->traceEnabled = traceEnabled;
  connection->sourceSocket = acceptedSocket;
  connection->owner = owner;
  connection->destination = destination;
  connection->destinationSocket = 0;
  connection->traceFile = nullptr;
  connection->released = 0;
  connection->socketError = 0;
  connection->roomWanted = 0;
  if (traceEnabled) connection->traceFile = OpenPacketTrace(logDirectory);
  LeaveCriticalSection(&connection->guard);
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
  EnterCriticalSection(&connection->guard);
  int socketError = connection->socketError;
  if (connection->destinationSocket != 0) closesocket(connection->destinationSocket);
  connection->destinationSocket = 0;
  if (connection->sourceSocket != 0) closesocket(connection->sourceSocket);
  connection->sourceSocket = 0;
  LeaveCriticalSection(&connection->guard);
  connection->errorCode = result;
  TaskState ended = kTaskEnded;
  if (result == kErrorClosed || socketError == WSAECONNRESET) ended |= kTaskEndedByPeer;
  connection->state = (connection->state & ~kTaskWorking) | ended;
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
  bool ended = false;
  for (;;) {
    if (ended) {
      if (!ParkConnection(connection)) return kExitOnStopRequest;
      connection->state = kCodeIdle | kTaskWorking;
      connection->errorCode = 0;
      ended = false;
    }
    SetStateCode(&connection->state, kCodePreparing);

    EnterCriticalSection(&connection->guard);
    if (connection->released) {
      // CloseConnection came first: nothing may be created for this record.
      LeaveCriticalSection(&connection->guard);
      connection->errorCode = kErrorSocketSetup;
      RecordFailure(connection);
      ended = true;
      continue;
    }
    if (connection->destinationSocket == 0) {
      SOCKET created = socket(AF_INET, SOCK_STREAM, 0);
      if (created == INVALID_SOCKET) {
        connection->errorCode = kErrorSocketSetup;
        RecordFailure(connection);
        LeaveCriticalSection(&connection->guard);
        ended = true;
        continue;
      }
      connection->destinationSocket = created;
    }
    SetRelayedSocketOptions(connection->sourceSocket);
    SetRelayedSocketOptions(connection->destinationSocket);
    LeaveCriticalSection(&connection->guard);

    SetStateCode(&connection->state, kCodeConnecting);
    if (!ConnectDestination(connection)) {
      // Both sockets stay open: the table closes them when it releases the
      // record, and the peer sees its connection closed then.
      connection->errorCode = kErrorConnect;
      RecordFailure(connection);
      ended = true;
      continue;
    }

    SetStateCode(&connection->state, kCodeRelaying);
    EndRelay(connection, RelayLoop(connection));
    ended = true;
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
  EnterCriticalSection(&connection->guard);
  SOCKET destination = connection->destinationSocket;
  LeaveCriticalSection(&connection->guard);
  return connect(destination, reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
         SOCKET_ERROR;
}

int RelayLoop(vcsock* connection) {
  int toggle = 0;
  int toSource = 0, toDestination = 0;
  int toSourceError = 0, toDestinationError = 0;
  auto copyToDestination = [&] {
    toDestination = CopySourceToDestination(connection);
    if (toDestination) toDestinationError = connection->socketError;
  };
  auto copyToSource = [&] {
    toSource = CopyDestinationToSource(connection);
    if (toSource) toSourceError = connection->socketError;
  };

  EnterCriticalSection(&connection->guard);
  int result = 0;
  while (toSource == 0 && toDestination == 0) {
    int ready = WaitReadable(connection);
    if (ready < 0) {
      result = kErrorWaitReadable;
      break;
    }
    if (ready == 0) continue;
    toggle ^= 1;
    if (toggle == 1) {
      if (ready & kReadySource) copyToDestination();
      if (ready & kReadyDestination) copyToSource();
    } else {
      if (ready & kReadyDestination) copyToSource();
      if (ready & kReadySource) copyToDestination();
    }
  }
  if (result == 0) {
    result = toSource ? toSource : toDestination;
    connection->socketError = toSource ? toSourceError : toDestinationError;
  }
  LeaveCriticalSection(&connection->guard);
  return result;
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
  SOCKET destination = connection->destinationSocket;
  SOCKET source = connection->sourceSocket;
  int roomWanted = connection->roomWanted;
  fd_set readable, writable;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  if (roomWanted & kReadyDestination) {
    FD_SET(source, &writable);
  } else {
    FD_SET(destination, &readable);
  }
  if (roomWanted & kReadySource) {
    FD_SET(destination, &writable);
  } else {
    FD_SET(source, &readable);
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
  if (roomWanted & kReadyDestination) {
    if (FD_ISSET(source, &writable)) ready |= kReadyDestination;
  } else if (FD_ISSET(destination, &readable)) {
    ready |= kReadyDestination;
  }
  if (roomWanted & kReadySource) {
    if (FD_ISSET(destination, &writable)) ready |= kReadySource;
  } else if (FD_ISSET(source, &readable)) {
    ready |= kReadySource;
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

// One block from `from` to `to`, with the connection's guard held. The poll
// first: a block is only taken when it can be sent on at once; without room
// the direction is marked in roomWanted, and the next wait is for that room.
int CopyBlock(vcsock* connection, SOCKET from, SOCKET to, TraceDirection direction, int readyFlag,
              int recvFailed, int sendFailed) {
  int room = PollWritable(to);
  if (room < 0) {
    connection->socketError = WSAGetLastError();
    return kErrorPollWritable;
  }
  if (room == 0) {
    connection->roomWanted |= readyFlag;
    return 0;
  }
  connection->roomWanted &= ~readyFlag;
  int received = recv(from, connection->buffer, sizeof(connection->buffer), 0);
  if (received == SOCKET_ERROR) {
    connection->socketError = WSAGetLastError();
    return recvFailed;
  }
  if (received == 0) {
    connection->socketError = 0;
    return kErrorClosed;
  }
  if (connection->traceFile) {
    WritePacketTrace(connection->traceFile, PeerAddressOf(connection->sourceAddress),
                     connection->destination, direction, connection->buffer,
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
    return sendFailed;
  }
  if (sent < received) {
    connection->socketError = 0;
    return sendFailed;
  }
  return 0;
}

}  // namespace

int CopySourceToDestination(vcsock* connection) {
  return CopyBlock(connection, connection->sourceSocket, connection->destinationSocket,
                   kSourceToDestination, kReadySource, kErrorRecvSource, kErrorSendDestination);
}

int CopyDestinationToSource(vcsock* connection) {
  return CopyBlock(connection, connection->destinationSocket, connection->sourceSocket,
                   kDestinationToSource, kReadyDestination, kErrorRecvDestination,
                   kErrorSendSource);
}

int CloseConnection(vcsock* connection) {
  EnterCriticalSection(&connection->guard);
  if (connection->sourceSocket != 0) closesocket(connection->sourceSocket);
  if (connection->destinationSocket != 0) closesocket(connection->destinationSocket);
  if (connection->traceFile) fclose(connection->traceFile);
  connection->sourceSocket = 0;
  connection->destinationSocket = 0;
  connection->traceFile = nullptr;
  connection->released = 1;
  LeaveCriticalSection(&connection->guard);
  return 1;
}

void RequestConnectionStop(vcsock* connection) {
  connection->stopRequested = 1;
  if (connection->thread) ResumeThread(connection->thread);
}

int StopConnectionThread(vcsock* connection) {
  connection->stopRequested = 1;
  if (connection->thread) {
    if (!WaitForThreadEnd(connection->thread, true))
      ForceEnd(connection->thread, &connection->guard);
    CloseHandle(connection->thread);
    connection->thread = nullptr;
  }
  return 1;
}
