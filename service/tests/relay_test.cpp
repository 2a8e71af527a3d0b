// One relayed connection and one listener, driven without the connection
// table: the test accepts the peer itself and hands the socket to a relay
// record, so the state of the record can be read without a reaper around.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include <string>
#include <vector>

#include "packet_trace.h"
#include "relay_test_support.h"

namespace {

// A peer connected through a front door of the test's own, its accepted
// socket handed to a relay record bound for `destinationPort`.
class DirectRelay {
 public:
  // peerReceiveBuffer: the peer's receive buffer, set before it connects
  // (0: the system's own); routine: the relay thread's, or one that calls it.
  DirectRelay(int destinationPort, int traceEnabled = 0, const std::string& directory = "",
              int peerReceiveBuffer = 0, LPTHREAD_START_ROUTINE routine = RelayThread) {
    listener_ = CreateListenerRecord();
    listener_->destination = Loopback(destinationPort);
    front_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(front_, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    listen(front_, 5);
    peer = ConnectLoopback(LocalPortOf(front_), peerReceiveBuffer);
    sockaddr_in peerAddress;
    int length = sizeof(peerAddress);
    SOCKET accepted = accept(front_, reinterpret_cast<sockaddr*>(&peerAddress), &length);

    record = CreateConnectionRecord();
    record->thread = CreateTaskThread(routine, record);
    thread = KeepHandle(record->thread);
    ResetConnectionState(record);
    PrepareConnection(record, listener_->destination, &peerAddress, accepted, traceEnabled,
                      directory.c_str());
  }
  ~DirectRelay() {
    CloseConnection(record);
    StopConnectionThread(record);
    DestroyConnectionRecord(record);
    DestroyListenerRecord(listener_);
    if (peer != INVALID_SOCKET) closesocket(peer);
    closesocket(front_);
    CloseHandle(thread);
  }
  DirectRelay(const DirectRelay&) = delete;
  DirectRelay& operator=(const DirectRelay&) = delete;

  void Start() { WakeConnection(record); }
  // The relay thread has ended its connection and parked.
  bool WaitEnded() {
    return WaitUntil([this] {
      TaskState state = record->state;
      return (state & kTaskEnded) && !(state & kTaskWorking);
    });
  }

  SOCKET peer = INVALID_SOCKET;
  vcsock* record = nullptr;
  HANDLE thread = nullptr;

 private:
  vssock* listener_ = nullptr;
  SOCKET front_ = INVALID_SOCKET;
};

TEST(RelayEnd, OrderlyCloseOfEitherSide) {
  struct Case {
    const char* name;
    TestServer::Kind destination;
    bool peerClosesAtOnce;
  } cases[] = {
      {"peer connects and closes at once", TestServer::kEcho, true},
      {"destination closes first", TestServer::kCloseAtOnce, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer destination(c.destination);
    DirectRelay relay(destination.port());
    if (c.peerClosesAtOnce) {
      closesocket(relay.peer);
      relay.peer = INVALID_SOCKET;
    }
    relay.Start();
    ASSERT_TRUE(relay.WaitEnded());
    EXPECT_EQ(kCodeRelaying | kTaskEnded | kTaskEndedByPeer, relay.record->state);
    EXPECT_EQ(kErrorClosed, relay.record->errorCode);
    EXPECT_EQ(0u, relay.record->sourceSocket);
    EXPECT_EQ(0u, relay.record->destinationSocket);
    if (!c.peerClosesAtOnce) {
      EXPECT_TRUE(SeesClose(relay.peer, kWaitMs));
    }
    // The relay connected, so the destination's queue holds the connection;
    // its accept thread counts it when it takes it, maybe after the relay
    // has ended.
    EXPECT_TRUE(WaitUntil([&] { return destination.accepted() >= 1; }));
    EXPECT_EQ(1, destination.accepted());
  }
}

TEST(RelayEnd, RefusedDestinationKeepsThePeerUntilReleased) {
  DirectRelay relay(FreePort());
  relay.Start();
  ASSERT_TRUE(relay.WaitEnded());
  EXPECT_EQ(kCodeConnecting | kTaskEnded, relay.record->state);
  EXPECT_EQ(kErrorConnect, relay.record->errorCode);
  EXPECT_NE(0u, relay.record->sourceSocket);
  EXPECT_NE(0u, relay.record->destinationSocket);
  EXPECT_FALSE(SeesClose(relay.peer, 300));

  CloseConnection(relay.record);
  StopConnectionThread(relay.record);
  EXPECT_TRUE(SeesClose(relay.peer, kWaitMs));
  EXPECT_EQ(kExitOnStopRequest, ExitCodeOf(relay.thread));
}

// Shutdown reaches a relay thread that waits in select for data: closing the
// sockets under it wakes the wait (under Wine within a millisecond, the
// socket reported readable), the relay sees the record released and ends with
// the wait's code, and the thread ends by itself when asked to stop.
TEST(RelayEnd, CloseConnectionWakesAnIdleRelay) {
  TestServer destination(TestServer::kEcho);
  DirectRelay relay(destination.port());
  relay.Start();
  ASSERT_TRUE(SendAll(relay.peer, "ping", 4));
  ASSERT_EQ("ping", ReceiveExactly(relay.peer, 4));
  ASSERT_EQ(kCodeRelaying | kTaskWorking, relay.record->state);

  CloseConnection(relay.record);
  ASSERT_TRUE(relay.WaitEnded());
  EXPECT_EQ(kErrorWaitReadable, relay.record->errorCode);
  EXPECT_EQ(kCodeRelaying | kTaskEnded, relay.record->state);
  StopConnectionThread(relay.record);
  EXPECT_EQ(kExitOnStopRequest, ExitCodeOf(relay.thread));
  EXPECT_TRUE(SeesClose(relay.peer, kWaitMs));
}

// A record that never got a connection (a ready record at close-all) ends
// on its first resume.
TEST(RelayEnd, UnusedRecordEndsOnStop) {
  vcsock* record = CreateConnectionRecord();
  record->thread = CreateTaskThread(RelayThread, record);
  HANDLE thread = KeepHandle(record->thread);
  ResetConnectionState(record);
  CloseConnection(record);
  StopConnectionThread(record);
  EXPECT_EQ(kExitOnStopRequest, ExitCodeOf(thread));
  EXPECT_EQ(kCodeIdle, record->state & kTaskCodeMask);
  CloseHandle(thread);
  DestroyConnectionRecord(record);
}

struct GuardHolder {
  vcsock* record;
  HANDLE holding;  // set once the thread holds the guard
};

DWORD WINAPI HoldGuardThenHang(LPVOID argument) {
  GuardHolder* holder = static_cast<GuardHolder*>(argument);
  vcsock* record = holder->record;
  EnterCriticalSection(&record->guard);
  SetEvent(holder->holding);
  Sleep(700);
  LeaveCriticalSection(&record->guard);
  Sleep(INFINITE);
  return 0;
}

// A thread that does not end within the bound is ended by force, but never
// while it holds the record's guard: the guard is free afterwards.
TEST(RelayEnd, ForcedEndWaitsUntilTheGuardIsFree) {
  vcsock* record = CreateConnectionRecord();
  GuardHolder holder{record, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  record->thread = CreateThread(nullptr, 0, HoldGuardThenHang, &holder, 0, nullptr);
  HANDLE thread = KeepHandle(record->thread);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(holder.holding, kWaitMs));
  CloseHandle(holder.holding);
  DWORD start = GetTickCount();
  StopConnectionThread(record);
  DWORD took = GetTickCount() - start;
  EXPECT_EQ(kExitForced, ExitCodeOf(thread));
  EXPECT_GE(took, 600u);  // it waited for the guard, past the 400 ms bound
  ASSERT_TRUE(TryEnterCriticalSection(&record->guard));
  LeaveCriticalSection(&record->guard);
  CloseHandle(thread);
  DestroyConnectionRecord(record);
}

DWORD WINAPI WaitForEvent(LPVOID event) {
  WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
  return 7;
}

TEST(ThreadRunning, NoThreadRunningAndEnded) {
  EXPECT_FALSE(ThreadRunning(nullptr));
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, WaitForEvent, release, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  EXPECT_TRUE(ThreadRunning(thread));
  SetEvent(release);
  WaitForSingleObject(thread, 10000);
  EXPECT_FALSE(ThreadRunning(thread));
  CloseHandle(thread);
  CloseHandle(release);
}

// Starts relay_reset_peer (beside this program) on a free port; the process
// handle, or NULL.
HANDLE StartResetPeer(int port) {
  char program[MAX_PATH];
  GetModuleFileNameA(nullptr, program, sizeof(program));
  char* slash = strrchr(program, '\\');
  if (slash) slash[1] = '\0';
  char eventName[64];
  snprintf(eventName, sizeof(eventName), "relay-reset-peer-%d", port);
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, eventName);
  char commandLine[MAX_PATH + 100];
  snprintf(commandLine, sizeof(commandLine), "\"%srelay_reset_peer.exe\" %d %s", program, port,
           eventName);
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(nullptr, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    CloseHandle(ready);
    return nullptr;
  }
  CloseHandle(process.hThread);
  HANDLE both[2] = {ready, process.hProcess};
  DWORD woke = WaitForMultipleObjects(2, both, FALSE, kWaitMs);
  CloseHandle(ready);
  if (woke != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hProcess);
    return nullptr;
  }
  return process.hProcess;
}

// A destination that resets the connection while the peer sends: the relay
// ends with a receive or send failure and the reset's socket error, marked as
// ended by a peer. Wine sometimes delivers the other process's reset as an
// orderly close (190, also ended by a peer): the test then tries again, a
// bounded number of times, until it sees a real reset.
TEST(RelayEnd, DestinationResets) {
  constexpr int kTries = 10;
  bool resetSeen = false;
  for (int attempt = 0; attempt < kTries && !resetSeen; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    int port = FreePort();
    HANDLE resetPeer = StartResetPeer(port);
    ASSERT_NE(nullptr, resetPeer);
    {
      DirectRelay relay(port);
      relay.Start();
      std::string data(1000, 'r');
      SendAll(relay.peer, data.data(), data.size());
      ASSERT_TRUE(relay.WaitEnded());
      int32_t code = relay.record->errorCode;
      printf("relay ended with %d, socket error %d\n", code, relay.record->socketError);
      EXPECT_EQ(kCodeRelaying | kTaskEnded | kTaskEndedByPeer, relay.record->state);
      if (code == kErrorClosed) {
        WineAllows("a reset from another process arrived as an orderly close");
      } else {
        resetSeen = true;
        EXPECT_TRUE(code == kErrorRecvDestination || code == kErrorSendDestination) << code;
        EXPECT_EQ(WSAECONNRESET, relay.record->socketError);
      }
      EXPECT_TRUE(SeesClose(relay.peer, kWaitMs));
    }
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(resetPeer, kWaitMs));
    CloseHandle(resetPeer);
  }
  EXPECT_TRUE(resetSeen) << "no real reset in " << kTries << " tries";
}

// The relay's per-block rules, driven one block at a time.

// A relay record between a peer and a destination end of the test's own,
// both connected on loopback, for driving RelayLoop on the test's thread.
class LoopbackRelay {
 public:
  explicit LoopbackRelay(const std::string& traceDirectory) {
    front_ = ListenLoopback();
    peer = ConnectLoopback(LocalPortOf(front_));
    sockaddr_in peerAddress;
    int length = sizeof(peerAddress);
    SOCKET source = accept(front_, reinterpret_cast<sockaddr*>(&peerAddress), &length);
    back_ = ListenLoopback();
    SOCKET destinationSocket = ConnectLoopback(LocalPortOf(back_));
    destination = accept(back_, nullptr, nullptr);
    record = CreateConnectionRecord();
    PrepareConnection(record, Loopback(LocalPortOf(back_)), &peerAddress, source, 1,
                      traceDirectory.c_str());
    record->destinationSocket = destinationSocket;
  }
  ~LoopbackRelay() {
    CloseConnection(record);
    DestroyConnectionRecord(record);
    for (SOCKET s : {peer, destination, front_, back_}) closesocket(s);
  }
  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;

  SOCKET peer = INVALID_SOCKET;         // the far end of the relay's source socket
  SOCKET destination = INVALID_SOCKET;  // the far end of its destination socket
  vcsock* record = nullptr;

 private:
  static SOCKET ListenLoopback() {
    SOCKET listening = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    listen(listening, 1);
    return listening;
  }
  SOCKET front_ = INVALID_SOCKET;
  SOCKET back_ = INVALID_SOCKET;
};

// Bytes waiting to be received on a socket.
u_long Waiting(SOCKET socket) {
  u_long count = 0;
  return ioctlsocket(socket, FIONREAD, &count) == 0 ? count : 0;
}

// With blocks waiting on both sides at every pass, the direction that goes
// first alternates: source, destination, then destination, source.
TEST(RelayBlocks, BothSidesReadyAlternateWhichGoesFirst) {
  std::string directory = MakeTempDirectory("alternate");
  std::string peerName, destinationName;
  {
    LoopbackRelay relay(directory);
    ASSERT_NE(nullptr, relay.record->traceFile);
    peerName = "127.0.0.1:" + std::to_string(LocalPortOf(relay.peer));
    destinationName = "127.0.0.1:" + std::to_string(relay.record->destination.port);
    const std::string fromPeer(2 * kRelayBlockSize, 'p');
    const std::string fromDestination(2 * kRelayBlockSize, 'd');
    ASSERT_TRUE(SendAll(relay.peer, fromPeer.data(), fromPeer.size()));
    ASSERT_TRUE(SendAll(relay.destination, fromDestination.data(), fromDestination.size()));
    shutdown(relay.peer, SD_SEND);
    shutdown(relay.destination, SD_SEND);
    ASSERT_TRUE(WaitUntil([&] {
      return Waiting(relay.record->sourceSocket) == fromPeer.size() &&
             Waiting(relay.record->destinationSocket) == fromDestination.size();
    }));
    EXPECT_EQ(kErrorClosed, RelayLoop(relay.record));
  }  // CloseConnection closes the trace file
  std::vector<std::string> files = FilesIn(directory, "RL*.log");
  ASSERT_EQ(1u, files.size());
  std::vector<TracedBlock> blocks;
  ASSERT_TRUE(ParseTrace(ReadWholeFile(directory + "\\" + files[0]), &blocks));
  ASSERT_EQ(4u, blocks.size());
  const std::string expectedFrom[] = {peerName, destinationName, destinationName, peerName};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    EXPECT_EQ(expectedFrom[i], blocks[i].from);
    EXPECT_EQ(kRelayBlockSize, blocks[i].bytes.size());
  }
}

// The relay record whose sends towards one side come out short.
vcsock* shortSendRecord = nullptr;
bool shortSendToSource = false;

int WSAAPI ShortSend(SOCKET socket, const char* bytes, int count, int flags) {
  bool toSource = socket == shortSendRecord->sourceSocket;
  if (toSource == shortSendToSource && count > 1) return send(socket, bytes, count - 1, flags);
  return send(socket, bytes, count, flags);
}

// A send that takes less than the whole block ends the relay: 180 towards the
// destination, 160 towards the source, with no socket error behind it.
TEST(RelayBlocks, ShortSendEndsTheRelay) {
  const struct {
    const char* name;
    bool toSource;
    int32_t code;
  } cases[] = {
      {"short towards the destination", false, kErrorSendDestination},
      {"short towards the source", true, kErrorSendSource},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer destination(TestServer::kEcho);
    DirectRelay relay(destination.port());
    shortSendRecord = relay.record;
    shortSendToSource = c.toSource;
    const RelayPlatform saved = RelaySockets;
    RelaySockets.send = ShortSend;
    relay.Start();
    ASSERT_TRUE(SendAll(relay.peer, "ping", 4));
    bool ended = relay.WaitEnded();
    RelaySockets = saved;
    ASSERT_TRUE(ended);
    EXPECT_EQ(c.code, relay.record->errorCode);
    EXPECT_EQ(0, relay.record->socketError);
    EXPECT_EQ(kCodeRelaying | kTaskEnded, relay.record->state);
    EXPECT_TRUE(SeesClose(relay.peer, kWaitMs));
  }
}

// Processor time the thread has used so far, in milliseconds.
double ThreadCpuMs(HANDLE thread) {
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(thread, &created, &exited, &kernel, &user)) return -1;
  auto ms = [](const FILETIME& t) {
    return static_cast<double>((static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime) /
           10000.0;
  };
  return ms(kernel) + ms(user);
}

// Filling every buffer on the way takes a while on a loaded machine.
constexpr DWORD kFillWaitMs = 60000;

// Sends from a non-blocking peer until the relay waits for room in the
// directions `waiting` (readiness flags) and the peer's sends make no
// progress for 300 ms, within a bound; the bytes sent.
size_t FillUntilFull(SOCKET peer, vcsock* record, int waiting, std::string* sent) {
  u_long nonBlocking = 1;
  ioctlsocket(peer, FIONBIO, &nonBlocking);
  char block[4096];
  DWORD start = GetTickCount(), lastProgress = start;
  while ((GetTickCount() - lastProgress < 300 || (record->roomWanted & waiting) != waiting) &&
         GetTickCount() - start < kFillWaitMs && sent->size() < (256u << 20)) {
    for (size_t i = 0; i < sizeof(block); ++i) block[i] = FloodByte(sent->size() + i);
    int n = send(peer, block, sizeof(block), 0);
    if (n > 0) {
      sent->append(block, static_cast<size_t>(n));
      lastProgress = GetTickCount();
    } else {
      Sleep(10);
    }
  }
  nonBlocking = 0;
  ioctlsocket(peer, FIONBIO, &nonBlocking);
  return sent->size();
}

// True when the relay has waited for room in the direction `waiting` (a
// readiness flag) for 300 ms in a row, within the test's bound: the side that
// receives is full.
bool WaitsForRoom(vcsock* record, int waiting) {
  int streak = 0;
  return WaitUntil([&] {
    streak = (record->roomWanted & waiting) ? streak + 1 : 0;
    if (streak < 30) Sleep(10);
    return streak >= 30;
  });
}

// True when the guard can be taken within a few tries: the relay thread is
// not holding it across its wait.
bool GuardIsFree(vcsock* record) {
  for (int i = 0; i < 20; ++i) {
    if (TryEnterCriticalSection(&record->guard)) {
      LeaveCriticalSection(&record->guard);
      return true;
    }
    Sleep(10);
  }
  return false;
}

// A destination that keeps sending to a peer that does not read: once the
// peer's side is full, the relay waits for room without using the processor
// and without its guard, and when the peer reads again every byte arrives,
// in order.
TEST(RelayRoom, PeerThatStopsReadingCostsNothingAndLosesNothing) {
  TestServer destination(TestServer::kFlood);
  DirectRelay relay(destination.port());
  relay.Start();
  ASSERT_TRUE(WaitsForRoom(relay.record, kReadyDestination));
  EXPECT_TRUE(GuardIsFree(relay.record));
  double before = ThreadCpuMs(relay.thread);
  Sleep(500);
  double used = ThreadCpuMs(relay.thread) - before;
  printf("the relay waiting for room used %.1f ms of processor in 500 ms\n", used);
  EXPECT_LT(used, 100.0);  // a relay polling for room would use most of the 500 ms

  constexpr size_t kRead = 1 << 20;
  std::string received = ReceiveExactly(relay.peer, kRead, 60000);
  ASSERT_EQ(kRead, received.size());
  size_t firstWrong = 0;
  while (firstWrong < kRead && received[firstWrong] == FloodByte(firstWrong)) ++firstWrong;
  EXPECT_EQ(kRead, firstWrong) << "the first byte that differs";
  EXPECT_EQ(kCodeRelaying | kTaskWorking, relay.record->state);
}

// Destinations whose buffers are full: one that never reads, and an echo to
// a peer that never reads (both directions wait for room, so the relay waits
// on nothing but room). The relay holds no lock while it waits, so closing
// the connection reaches it, and its thread ends by itself within the bound
// instead of being ended by force.
TEST(RelayRoom, FullBuffersStillCloseAtOnce) {
  const struct {
    TestServer::Kind destination;
    int waiting;
  } cases[] = {
      {TestServer::kHold, kReadySource},
      {TestServer::kEcho, kReadySource | kReadyDestination},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination == TestServer::kHold ? "destination never reads"
                                                    : "echo to a peer that never reads");
    TestServer destination(c.destination);
    // A small receive buffer at the peer keeps the amount that fills the
    // echo's way back short.
    DirectRelay relay(destination.port(), 0, "", 16384);
    relay.Start();
    std::string sent;
    FillUntilFull(relay.peer, relay.record, c.waiting, &sent);
    ASSERT_EQ(c.waiting, relay.record->roomWanted & c.waiting) << sent.size() << " bytes sent";
    EXPECT_TRUE(GuardIsFree(relay.record));

    DWORD start = GetTickCount();
    CloseConnection(relay.record);
    StopConnectionThread(relay.record);
    printf("closing a relay waiting for room took %lu ms (%zu bytes sent)\n",
           GetTickCount() - start, sent.size());
    EXPECT_EQ(kExitOnStopRequest, ExitCodeOf(relay.thread));
    EXPECT_TRUE(SeesClose(relay.peer, kWaitMs));
  }
}

// Both sockets of a relayed connection carry keepalive (a peer that vanishes
// gives its slot back) and no Nagle delay (a message longer than one block is
// not held half-sent until the first block is acknowledged).
TEST(RelaySockets, KeepaliveAndNoDelayOnBothSockets) {
  TestServer destination(TestServer::kEcho);
  DirectRelay relay(destination.port());
  relay.Start();
  ASSERT_TRUE(SendAll(relay.peer, "ping", 4));
  ASSERT_EQ("ping", ReceiveExactly(relay.peer, 4));
  struct {
    const char* name;
    int level;
    int option;
  } options[] = {{"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE},
                 {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY}};
  // The relay thread waits in select without the guard; the guard keeps the
  // sockets from being released while they are looked at.
  Locked held(&relay.record->guard);
  struct {
    const char* name;
    SOCKET socket;
  } sockets[] = {{"accepted", relay.record->sourceSocket},
                 {"to the destination", relay.record->destinationSocket}};
  for (const auto& side : sockets) {
    for (const auto& o : options) {
      SCOPED_TRACE(std::string(side.name) + " " + o.name);
      int value = 0;  // a BOOL, or on some stacks a single byte
      int length = sizeof(value);
      ASSERT_EQ(
          0, getsockopt(side.socket, o.level, o.option, reinterpret_cast<char*>(&value), &length));
      EXPECT_NE(0, value);
    }
  }
}

size_t relayStackUsed = 0;

DWORD WINAPI PaintThenRelay(LPVOID record) {
  return RunOnPaintedStack(RelayThread, record, &relayStackUsed);
}

// The deepest relay path, full 768-byte blocks relayed and traced both ways
// (each record formatted on the stack and written through the C runtime),
// then the end, the park and the stop, fits the 64 KiB a relay thread
// reserves with room to spare.
TEST(TaskStack, DeepestRelayPathFitsWithRoomToSpare) {
  std::string directory = MakeTempDirectory("stack");
  TestServer destination(TestServer::kEcho);
  std::string message;
  for (size_t i = 0; i < 8 * kRelayBlockSize; ++i) message.push_back(static_cast<char>(i * 13));
  relayStackUsed = 0;
  {
    DirectRelay relay(destination.port(), 1, directory, 0, PaintThenRelay);
    ASSERT_NE(nullptr, relay.record->traceFile);
    relay.Start();
    ASSERT_TRUE(SendAll(relay.peer, message.data(), message.size()));
    ASSERT_EQ(message, ReceiveExactly(relay.peer, message.size()));
    closesocket(relay.peer);
    relay.peer = INVALID_SOCKET;
    ASSERT_TRUE(relay.WaitEnded());
    StopConnectionThread(relay.record);
    EXPECT_EQ(kExitOnStopRequest, ExitCodeOf(relay.thread));
  }
  std::vector<std::string> files = FilesIn(directory, "RL*.log");
  ASSERT_EQ(1u, files.size());
  std::vector<TracedBlock> blocks;
  ASSERT_TRUE(ParseTrace(ReadWholeFile(directory + "\\" + files[0]), &blocks));
  size_t fullBlocks = 0;
  for (const TracedBlock& block : blocks) fullBlocks += block.bytes.size() == kRelayBlockSize;
  EXPECT_GE(fullBlocks, 2u);
  printf("relay thread: %zu bytes of stack used, %zu traced blocks (%zu full)\n", relayStackUsed,
         blocks.size(), fullBlocks);
  EXPECT_NE(0u, relayStackUsed);          // the paint was reached and read back
  EXPECT_LT(relayStackUsed, 32u * 1024);  // half the reservation at most
}

// A 2,000-byte message crosses as blocks of at most 768 bytes, each traced as
// it passes, in both directions.
TEST(RelayTrace, BlocksOfAtMost768AreEachTraced) {
  std::string directory = MakeTempDirectory("trace");
  TestServer destination(TestServer::kEcho);
  std::string message;
  for (int i = 0; i < 2000; ++i) message.push_back(static_cast<char>((i * 7) & 0xFF));
  std::string peerName;
  {
    DirectRelay relay(destination.port(), 1, directory);
    ASSERT_NE(nullptr, relay.record->traceFile);
    peerName = "127.0.0.1:" + std::to_string(LocalPortOf(relay.peer));
    relay.Start();
    ASSERT_TRUE(SendAll(relay.peer, message.data(), message.size()));
    ASSERT_EQ(message, ReceiveExactly(relay.peer, message.size()));
    closesocket(relay.peer);
    relay.peer = INVALID_SOCKET;
    ASSERT_TRUE(relay.WaitEnded());
  }  // CloseConnection closes the trace file
  std::vector<std::string> files = FilesIn(directory, "RL*.log");
  ASSERT_EQ(1u, files.size());
  std::vector<TracedBlock> blocks;
  ASSERT_TRUE(ParseTrace(ReadWholeFile(directory + "\\" + files[0]), &blocks));
  std::string destinationName = "127.0.0.1:" + std::to_string(destination.port());
  std::string sent, echoed;
  int sentBlocks = 0;
  for (const TracedBlock& block : blocks) {
    EXPECT_GE(block.bytes.size(), 1u);
    EXPECT_LE(block.bytes.size(), kRelayBlockSize);
    if (block.from == peerName && block.to == destinationName) {
      sent += block.bytes;
      ++sentBlocks;
    } else {
      EXPECT_EQ(destinationName, block.from);
      EXPECT_EQ(peerName, block.to);
      echoed += block.bytes;
    }
  }
  EXPECT_GE(sentBlocks, 3);
  EXPECT_EQ(message, sent);
  EXPECT_EQ(message, echoed);
}

TEST(RelayTrace, FileNamesTakeTheNextFreeNumber) {
  std::string directory = MakeTempDirectory("names");
  const LocalClock clock{2026, 12, 31, 23, 59, 30};
  vcsock* first = CreateConnectionRecord();
  vcsock* second = CreateConnectionRecord();
  first->traceFile = OpenPacketTraceAt(directory.c_str(), clock);
  second->traceFile = OpenPacketTraceAt(directory.c_str(), clock);
  ASSERT_NE(nullptr, first->traceFile);
  ASSERT_NE(nullptr, second->traceFile);
  EXPECT_TRUE(FileExists(directory + "\\RL261231235900.log"));
  EXPECT_TRUE(FileExists(directory + "\\RL261231235901.log"));
  fclose(first->traceFile);
  fclose(second->traceFile);

  // After 99 comes 100; a directory of a name counts as taken.
  for (int n = 2; n <= 99; ++n) {
    char name[64];
    snprintf(name, sizeof(name), "\\RL2612312359%02d.log", n);
    fclose(fopen((directory + name).c_str(), "wb"));
  }
  first->traceFile = OpenPacketTraceAt(directory.c_str(), clock);
  ASSERT_NE(nullptr, first->traceFile);
  fclose(first->traceFile);
  EXPECT_TRUE(FileExists(directory + "\\RL2612312359100.log"));
  CreateDirectoryA((directory + "\\RL2612312359101.log").c_str(), nullptr);
  first->traceFile = OpenPacketTraceAt(directory.c_str(), clock);
  ASSERT_NE(nullptr, first->traceFile);
  fclose(first->traceFile);
  EXPECT_TRUE(FileExists(directory + "\\RL2612312359102.log"));

  // Another minute in the same folder starts again from 00.
  const LocalClock nextMinute{2027, 1, 1, 0, 0, 5};
  first->traceFile = OpenPacketTraceAt(directory.c_str(), nextMinute);
  ASSERT_NE(nullptr, first->traceFile);
  fclose(first->traceFile);
  EXPECT_TRUE(FileExists(directory + "\\RL270101000000.log"));
  // So does the next minute of the same hour.
  const LocalClock minuteAfter{2027, 1, 1, 0, 1, 5};
  first->traceFile = OpenPacketTraceAt(directory.c_str(), minuteAfter);
  ASSERT_NE(nullptr, first->traceFile);
  fclose(first->traceFile);
  EXPECT_TRUE(FileExists(directory + "\\RL270101000100.log"));

  // No such folder: the connection goes untraced.
  second->traceFile = OpenPacketTraceAt((directory + "\\missing").c_str(), clock);
  EXPECT_EQ(nullptr, second->traceFile);

  // No folder at all: the current directory.
  char previous[MAX_PATH];
  GetCurrentDirectoryA(sizeof(previous), previous);
  ASSERT_TRUE(SetCurrentDirectoryA((directory + "\\RL2612312359101.log").c_str()));
  second->traceFile = OpenPacketTraceAt("", clock);
  SetCurrentDirectoryA(previous);
  ASSERT_NE(nullptr, second->traceFile);
  fclose(second->traceFile);
  EXPECT_TRUE(FileExists(directory + "\\RL2612312359101.log\\RL261231235900.log"));
  DestroyConnectionRecord(first);
  DestroyConnectionRecord(second);
}

struct TraceOpener {
  std::string directory;
  std::vector<vcsock*> records;
};

DWORD WINAPI OpenManyTraces(LPVOID argument) {
  TraceOpener* opener = static_cast<TraceOpener*>(argument);
  const LocalClock sameMinute{2026, 7, 1, 12, 30, 0};
  for (vcsock* record : opener->records) {
    record->traceFile = OpenPacketTraceAt(opener->directory.c_str(), sameMinute);
  }
  return 0;
}

// Listeners of two routes accepting in the same minute never share a trace
// file: each name is created exclusively.
TEST(RelayTrace, ConcurrentOpeningsGetDistinctFiles) {
  constexpr int kPerThread = 60;
  TraceOpener openers[2];
  for (TraceOpener& opener : openers) {
    opener.directory = MakeTempDirectory("race");
    for (int i = 0; i < kPerThread; ++i) opener.records.push_back(CreateConnectionRecord());
  }
  openers[1].directory = openers[0].directory;
  HANDLE threads[2];
  for (int i = 0; i < 2; ++i)
    threads[i] = CreateThread(nullptr, 0, OpenManyTraces, &openers[i], 0, nullptr);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, threads, TRUE, 60000));
  for (HANDLE thread : threads) CloseHandle(thread);
  int opened = 0;
  for (TraceOpener& opener : openers) {
    for (vcsock* record : opener.records) {
      if (record->traceFile) {
        ++opened;
        fclose(record->traceFile);
      }
      DestroyConnectionRecord(record);
    }
  }
  EXPECT_EQ(2 * kPerThread, opened);
  EXPECT_EQ(static_cast<size_t>(2 * kPerThread), FilesIn(openers[0].directory, "RL*.log").size());
  EXPECT_TRUE(FileExists(openers[0].directory + "\\RL2607011230119.log"));
}

// A flood of peers that reset before they are accepted never slows the
// listener down: each of those failures belongs to one connection, and the
// ones queued behind it are waiting. Only a failure of the system that keeps
// coming is paced, after three retries at once, until the failures stop.
TEST(Listener, OnlyRepeatedFailuresOfTheSystemPauseTheAccepts) {
  int inARow = 0;
  const int oneConnection[] = {WSAECONNRESET, WSAECONNABORTED, WSAENOTCONN, WSAENETRESET,
                               WSAETIMEDOUT};
  DWORD paused = 0;
  for (int i = 0; i < 1000; ++i) paused += PauseAfterAcceptFailure(oneConnection[i % 5], &inARow);
  EXPECT_EQ(0u, paused);

  const struct {
    int socketError;
    DWORD pauseMs;
  } steps[] = {
      {WSAENOBUFS, 0},  {WSAEMFILE, 0},  {WSAENOBUFS, 0}, {WSAENOBUFS, 10},   {WSAEMFILE, 10},
      {WSAENOTCONN, 0}, {WSAENOBUFS, 0}, {WSAENOBUFS, 0}, {WSAECONNRESET, 0}, {WSAENOBUFS, 0},
  };
  inARow = 0;
  for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
    EXPECT_EQ(steps[i].pauseMs, PauseAfterAcceptFailure(steps[i].socketError, &inARow))
        << "step " << i;
  }
}

TEST(Listener, PortInUseEndsWithCode20) {
  SOCKET holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  EXPECT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  listen(holder, 5);
  int port = LocalPortOf(holder);

  vssock* listener = CreateListenerRecord();
  ResetListenerState(listener);
  DestinationAddress destination = Loopback(FreePort());
  ASSERT_EQ(1, StartListener(listener, port, &destination, 0, ""));
  HANDLE thread = KeepHandle(listener->thread);
  ASSERT_TRUE(WaitUntil([&] { return (listener->state & kTaskEnded) != 0; }));
  EXPECT_EQ(kCodePreparing | kTaskEnded, listener->state);
  EXPECT_EQ(kErrorSocketSetup, listener->errorCode);
  EXPECT_EQ(0u, listener->listeningSocket);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, kWaitMs));
  EXPECT_EQ(0u, ExitCodeOf(thread));
  StopListener(listener);
  CloseHandle(thread);
  DestroyListenerRecord(listener);
  closesocket(holder);
}

}  // namespace
