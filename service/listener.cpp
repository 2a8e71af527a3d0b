#include "listener.h"

#include <cstdio>
#include <cstring>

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

// The socket goes before the ended mark: whoever sees the listener ended (the
// start-up, a test) reads its final record, with no socket left in it.
void FailListenerSetup(vssock* listener, bool closeSocket) {
  listener->errorCode = kErrorSocketSetup;
  if (closeSocket) closesocket(listener->listeningSocket);
  listener->listeningSocket = 0;
  RecordFailure(listener);
}

// Creates, binds and opens the listening socket, with the listener's guard
// held; false when a step failed (the failure is then recorded).
bool SetUpListeningSocket(vssock* listener) {
  if (listener->listeningSocket == 0) {
    SOCKET created = socket(AF_INET, SOCK_STREAM, 0);
    if (created == INVALID_SOCKET) {
      FailListenerSetup(listener, false);
      return false;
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
    return false;
  }
  SetStateCode(&listener->state, kCodeListening);
  if (listen(listener->listeningSocket, kListenBacklog) == SOCKET_ERROR) {
    FailListenerSetup(listener, true);
    return false;
  }
  return true;
}

// Hands an accepted connection on, under the guard: the hand-over takes the
// client lock and the runtime's file locks, and StopListener must never end
// it halfway. False when the listener is to stop (the socket is then closed).
bool HandOverUnderGuard(vssock* listener, SOCKET accepted, const sockaddr_in* peer) {
  Locked held(&listener->guard);
  if (listener->stopRequested) {
    closesocket(accepted);
    return false;
  }
  if (listener->handOver) {
    listener->handOver(listener, accepted, peer);
  } else {
    closesocket(accepted);
  }
  return true;
}

}  // namespace

DWORD PauseAfterAcceptFailure(int socketError, int* failuresInARow) {
  if (IsFailureOfOneConnection(socketError)) {
    *failuresInARow = 0;
    return 0;
  }
  return ++*failuresInARow > kAcceptRetriesAtOnce ? kAcceptRetryPauseMs : 0;
}

vssock* CreateListenerRecord() { return CreateTaskRecord<vssock>(); }

void DestroyListenerRecord(vssock* listener) { DestroyTaskRecord(listener); }

void ResetListenerState(vssock* listener) {
  listener->state = kCodeIdle;
  listener->errorCode = 0;
}

int StartListener(vssock* listener, int localPort, const DestinationAddress* destination,
                  int traceEnabled, const char* logDirectory) {
  if (listener->state & kTaskWorking) return 0;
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
    listener->thread = nullptr;
  }
  if (!listener->thread) {
    listener->thread = CreateTaskThread(ListenerThread, listener);
    if (!listener->thread) return 0;
  }
  listener->state = kCodeIdle;
  listener->errorCode = 0;
  ResumeThread(listener->thread);
  return 1;
}

DWORD WINAPI ListenerThread(LPVOID argument) {
  vssock* listener = static_cast<vssock*>(argument);
  listener->state |= kTaskWorking;
  listener->errorCode = 0;
  SetStateCode(&listener->state, kCodePreparing);

  SOCKET listening;
  {
    Locked held(&listener->guard);
    if (listener->stopRequested) return kExitOnStopRequest;
    if (!SetUpListeningSocket(listener)) return 0;
    listening = listener->listeningSocket;
  }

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
      const DWORD pause = PauseAfterAcceptFailure(socketError, &failuresInARow);
      if (pause > 0) Sleep(pause);
      continue;
    }
    failuresInARow = 0;
    if (!HandOverUnderGuard(listener, accepted, &peer)) return kExitOnStopRequest;
  }
}

void RequestListenerStop(vssock* listener) {
  listener->stopRequested = 1;
  Locked held(&listener->guard);
  if (listener->listeningSocket != 0) closesocket(listener->listeningSocket);
  listener->listeningSocket = 0;
}

int StopListener(vssock* listener) {
  RequestListenerStop(listener);
  StopTaskThread(&listener->thread, &listener->guard, false);
  listener->state &= ~kTaskWorking;
  return 1;
}
