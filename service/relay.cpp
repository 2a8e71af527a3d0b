#include "relay.h"

#include <cstring>
#include <new>

#include "conn_table.h"
#include "packet_trace.h"

namespace {

// The accept queue. Each hand-over costs a few milliseconds under Wine (a relay
// thread to create, a log line to flush), so a burst of connections outruns
// the listener; with a queue of 5 the kernel then drops handshakes and peers
// stall for up to half a minute or fail. The system maximum keeps every
// peer of a burst waiting in the queue instead.
constexpr int kListenBacklog = SOMAXCONN;
// A failed accept that belongs to one connection (its peer reset or gave up
// before it was taken) is retried at once: the connections queued behind it
// are waiting. Only a failure that means the system is short of something (no
// buffers, no more sockets) and keeps coming is paced, kAcceptRetryPauseMs per
// try after kAcceptRetriesAtOnce tries in a row, so that it cannot take a whole
// processor while it lasts.
constexpr int kAcceptRetriesAtOnce = 3;
constexpr DWORD kAcceptRetryPauseMs = 10;
// How often a stopping thread is resumed and checked within kStopWaitMs: a
// thread that was about to park when the first resume came parks anyway, and
// the next resume wakes it.
constexpr DWORD kStopCheckMs = 10;
// How long a thread ended by force is given to be gone.
constexpr DWORD kTerminateWaitMs = 2000;

void SetStateCode(volatile TaskState* state, TaskState code) {
  *state = (*state & 0xFFE0) + code;
}

bool IsSocketKind(int32_t errorCode) { return errorCode != kErrorClosed; }

// An accept that failed because of the one connection it would have taken.
// Wine reports a connection reset before it was accepted as WSAENOTCONN when a
// peer address is asked for; Windows reports it as WSAECONNRESET.
bool IsFailureOfOneConnection(int socketError) {
  switch (socketError) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENOTCONN:
    case WSAENETRESET:
    case WSAETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// Keepalive on a relayed socket, with the system's own timing: a peer that
// vanished without a close (a pulled cable, a NAT entry gone) is found out and
// its connection ends, giving its slot back. A socket that refuses it is
// relayed all the same.
void KeepAlive(SOCKET socket) {
  BOOL on = TRUE;
  setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof(on));
}

bool ThreadRunning(HANDLE thread) {
  DWORD code = 0;
  return GetExitCodeThread(thread, &code) && code == STILL_ACTIVE;
}

// Ends a thread that did not end by itself. Only while the caller holds the
// thread's guard: the thread is then neither in a table lock nor in the
// runtime's stream or heap locks (it takes those only under its guard), and a
// lock owned by a terminated thread would block every later caller for good.
void ForceEnd(HANDLE thread, CRITICAL_SECTION* guard) {
  EnterCriticalSection(guard);
  if (ThreadRunning(thread)) {
    TerminateThread(thread, kExitForced);
    WaitForSingleObject(thread, kTerminateWaitMs);
  }
  LeaveCriticalSection(guard);
}

// Resumes the thread until it has ended or kStopWaitMs have passed; true when
// it has ended.
bool WaitForThreadEnd(HANDLE thread, bool resume) {
  DWORD start = GetTickCount();
  for (;;) {
    if (resume) ResumeThread(thread);
    if (WaitForSingleObject(thread, kStopCheckMs) == WAIT_OBJECT_0) return true;
    if (GetTickCount() - start >= kStopWaitMs) return !ThreadRunning(thread);
  }
}

void FailListenerSetup(vssock* listener, bool closeSocket) {
  listener->errorCode = kErrorSocketSetup;
  RecordFailure(listener);
  if (closeSocket) closesocket(listener->listeningSocket);
  listener->listeningSocket = 0;
}

}  // namespace

vssock* CreateListenerRecord() {
  vssock* listener = new (std::nothrow) vssock();
  if (listener) InitializeCriticalSection(&listener->guard);
  return listener;
}

void DestroyListenerRecord(vssock* listener) {
  if (!listener) return;
  DeleteCriticalSection(&listener->guard);
  delete listener;
}

vcsock* CreateConnectionRecord() {
  vcsock* connection = new (std::nothrow) vcsock();
  if (connection) InitializeCriticalSection(&connection->guard);
  return connection;
}

void DestroyConnectionRecord(vcsock* connection) {
  if (!connection) return;
  DeleteCriticalSection(&connection->guard);
  delete connection;
}

int RecordFailure(vssock* listener) {
  int socketError = IsSocketKind(listener->errorCode) ? WSAGetLastError() : 0;
  listener->state = (listener->state & ~kStateWorking) | kStateEndedWithError;
  return socketError > 0 ? socketError : listener->errorCode;
}

int RecordFailure(vcsock* connection) {
  int socketError = IsSocketKind(connection->errorCode) ? WSAGetLastError() : 0;
  connection->state = (connection->state & ~kStateWorking) | kStateEndedWithError;
  return socketError > 0 ? socketError : connection->errorCode;
}

// ---------------------------------------------------------------- listener

void ResetListenerState(vssock* listener) {
  listener->state = kCodeIdle;
  listener->errorCode = 0;
}

int StartListener(vssock* listener, int localPort, const DestinationAddress* destination,
                  int traceEnabled, const char* logDirectory) {
  if (listener->state & kStateWorking) return 0;
  listener->state = kCodeIdle;
  listener->traceEnabled = traceEnabled;
  snprintf(listener->logDirectory, sizeof(listener->logDirectory), "%s",
           logDirectory ? logDirectory : "");
  listener->localPort = localPort;
  listener->destination = *destination;
  listener->stopRequested = 0;
  // A thread whose set-up failed has ended; a new start needs a new thread.
  if (listener->thread && !ThreadRunning(listener->thread)) {
    CloseHandle(listener->thread);
    listener->thread = NULL;
  }
  if (!listener->thread) {
    listener->thread = CreateThread(NULL, 2048, ListenerThread, listener, CREATE_SUSPENDED, NULL);
    if (!listener->thread) return 0;
  }
  listener->state = kCodeIdle;
  listener->errorCode = 0;
  ResumeThread(listener->thread);
  return 1;
}

DWORD WINAPI ListenerThread(LPVOID argument) {
  vssock* listener = static_cast<vssock*>(argument);
  listener->state |= kStateWorking;
  listener->errorCode = 0;
  SetStateCode(&listener->state, kCodePreparing);

  EnterCriticalSection(&listener->guard);
  if (listener->stopRequested) {
    LeaveCriticalSection(&listener->guard);
    return kExitOnStopRequest;
  }
  if (listener->listeningSocket == 0) {
    SOCKET created = socket(AF_INET, SOCK_STREAM, 0);
    if (created == INVALID_SOCKET) {
      FailListenerSetup(listener, false);
      LeaveCriticalSection(&listener->guard);
      return 0;
    }
    listener->listeningSocket = created;
  }
  SetStateCode(&listener->state, kCodePreparing);
  // No SO_REUSEADDR: on Windows it would let another program take the port.
  sockaddr_in local;
  memset(&local, 0, sizeof(local));
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<u_short>(listener->localPort & 0xFFFF));
  local.sin_addr.s_addr = INADDR_ANY;
  if (bind(listener->listeningSocket, reinterpret_cast<sockaddr*>(&local), sizeof(local)) ==
      SOCKET_ERROR) {
    FailListenerSetup(listener, true);
    LeaveCriticalSection(&listener->guard);
    return 0;
  }
  SetStateCode(&listener->state, kCodeListening);
  if (listen(listener->listeningSocket, kListenBacklog) == SOCKET_ERROR) {
    FailListenerSetup(listener, true);
    LeaveCriticalSection(&listener->guard);
    return 0;
  }
  SOCKET listening = listener->listeningSocket;
  LeaveCriticalSection(&listener->guard);

  int failuresInARow = 0;
  for (;;) {
    if (listener->stopRequested) return kExitOnStopRequest;
    sockaddr_in peer;
    int peerLength = sizeof(peer);
    SOCKET accepted = accept(listening, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (accepted == INVALID_SOCKET) {
      int socketError = WSAGetLastError();
      // StopListener closes the socket to wake this accept.
      if (listener->stopRequested) return kExitOnStopRequest;
      if (IsFailureOfOneConnection(socketError)) {
        failuresInARow = 0;
      } else if (++failuresInARow > kAcceptRetriesAtOnce) {
        Sleep(kAcceptRetryPauseMs);
      }
      continue;
    }
    failuresInARow = 0;
    // The hand-over takes the client lock and the runtime's file locks: it
    // runs under the guard, so that StopListener never ends it halfway.
    EnterCriticalSection(&listener->guard);
    if (listener->stopRequested) {
      closesocket(accepted);
      LeaveCriticalSection(&listener->guard);
      return kExitOnStopRequest;
    }
    HandOverConnection(listener, accepted, &peer);
    LeaveCriticalSection(&listener->guard);
  }
}

void RequestListenerStop(vssock* listener) {
  listener->stopRequested = 1;
  EnterCriticalSection(&listener->guard);
  if (listener->listeningSocket != 0) closesocket(listener->listeningSocket);
  listener->listeningSocket = 0;
  LeaveCriticalSection(&listener->guard);
}

int StopListener(vssock* listener) {
  RequestListenerStop(listener);
  if (listener->thread) {
    if (!WaitForThreadEnd(listener->thread, false)) ForceEnd(listener->thread, &listener->guard);
    CloseHandle(listener->thread);
    listener->thread = NULL;
  }
  listener->state &= ~kStateWorking;
  return 1;
}

int HandOverConnection(vssock* listener, SOCKET acceptedSocket, const sockaddr_in* peerAddress) {
  ConnectionTable* table = listener->table;
  int slot = TakeClientSlot(table);
  if (slot >= kNoClientSlot) {
    closesocket(acceptedSocket);
    return 0;
  }
  EnterCriticalSection(&table->clientLock);
  vcsock* connection = table->clients[slot].record;
  LeaveCriticalSection(&table->clientLock);

  DestinationAddress peer;
  for (int i = 0; i < 4; ++i) peer.quad[i] = reinterpret_cast<const unsigned char*>(&peerAddress->sin_addr)[i];
  peer.port = ntohs(peerAddress->sin_port);
  char text[kRelayTextSize];
  if (FormatConnectionText(text, sizeof(text), peer, listener->destination) >= 0) {
    LogConnection(table, text);
  }
  PrepareConnection(connection, listener, peerAddress, acceptedSocket, listener->traceEnabled,
                    listener->logDirectory);
  WakeConnection(connection);
  return 1;
}

// -------------------------------------------------------------- connection

void ResetConnectionState(vcsock* connection) {
  connection->state = kCodeIdle;
  connection->errorCode = 0;
}

int PrepareConnection(vcsock* connection, vssock* listener, const sockaddr_in* peerAddress,
                      SOCKET acceptedSocket, int traceEnabled, const char* logDirectory) {
  EnterCriticalSection(&connection->guard);
  connection->sourceAddress = *peerAddress;
  connection->traceEnabled = traceEnabled;
  connection->sourceSocket = acceptedSocket;
  connection->owner = listener;
  connection->destination = listener->destination;
  connection->destinationSocket = 0;
  connection->traceFile = NULL;
  connection->released = 0;
  connection->socketError = 0;
  connection->roomWanted = 0;
  if (traceEnabled) OpenPacketTrace(connection, logDirectory);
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
  connection->state &= ~kStateWorking;
  for (;;) {
    if (connection->stopRequested) return false;
    // WakeConnection resets the state word before it resumes the thread.
    if (!(connection->state & kStateEndedWithError)) return true;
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
  TaskState ended = kStateEndedWithError;
  if (result == kErrorClosed || socketError == WSAECONNRESET) ended |= kStateEndedNormally;
  connection->state = (connection->state & ~kStateWorking) | ended;
}

}  // namespace

DWORD WINAPI RelayThread(LPVOID argument) {
  vcsock* connection = static_cast<vcsock*>(argument);
  // A record released before its first connection (the table closing its
  // ready records) is woken only to end.
  if (connection->stopRequested) return kExitOnStopRequest;
  connection->state |= kStateWorking;
  connection->errorCode = 0;
  SetStateCode(&connection->state, kCodeIdle);
  bool ended = false;
  for (;;) {
    if (ended) {
      if (!ParkConnection(connection)) return kExitOnStopRequest;
      connection->state = kCodeIdle | kStateWorking;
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
    KeepAlive(connection->sourceSocket);
    KeepAlive(connection->destinationSocket);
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
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(connection->destination.quad[i]);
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
  int toSource = 0, toDestination = 0;                    // a and b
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
  int count = select(0, readable.fd_count ? &readable : NULL,
                     writable.fd_count ? &writable : NULL, NULL, NULL);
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
  int count = select(0, NULL, &writable, NULL, &now);
  if (count == SOCKET_ERROR) return -1;
  return FD_ISSET(socket, &writable) ? 1 : 0;
}

namespace {

// One block from `from` to `to`, with the connection's guard held. The poll
// first: a block is only taken when it can be sent on at once; without room
// the direction is marked in roomWanted, and the next wait is for that room.
int CopyBlock(vcsock* connection, SOCKET from, SOCKET to, TraceDirection direction,
              int readyFlag, int recvFailed, int sendFailed) {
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
  WritePacketTrace(connection, direction, static_cast<size_t>(received));
  // Made with the guard held, and yet never a wait without bound: the poll
  // just found room and only this thread writes to the socket, so the block
  // (at most 768 bytes) goes into the socket's buffer at once. A socket is
  // reported writable only with room for far more than that: on Windows any
  // room takes a whole send, and on Linux (under Wine) a third of the send
  // buffer, at least 1.5 KB, must be free. Every wait that can last, for data
  // or for room, is the select in WaitReadable, made without the guard. (A
  // send that did wait could not be interrupted: under Wine a closesocket
  // from another thread does not wake it.)
  int sent = send(to, connection->buffer, received, 0);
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
  connection->traceFile = NULL;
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
    if (!WaitForThreadEnd(connection->thread, true)) ForceEnd(connection->thread, &connection->guard);
    CloseHandle(connection->thread);
    connection->thread = NULL;
  }
  return 1;
}
