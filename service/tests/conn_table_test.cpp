// The connection table with real listeners, relays and its reaper, on
// loopback: slots, reaping, the connection log, closing everything, and 600
// connections at once.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "conn_table.h"
#include "relay_test_support.h"

namespace {

// Wine reserves at least this much for any thread's stack (asked for without
// a reservation, it reserves the image's 2 MiB).
constexpr size_t kWineLeastStack = 1024 * 1024;

int CountLines(const std::string& text) {
  int lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

struct Payload {
  SOCKET client;
  std::string data;
};

DWORD WINAPI SendPayload(LPVOID argument) {
  Payload* payload = static_cast<Payload*>(argument);
  return SendAll(payload->client, payload->data.data(), payload->data.size()) ? 0 : 1;
}

// A table with one listener on a free port, relaying to `destinationPort`.
class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logDirectory = MakeTempDirectory("table");
    table = new ConnectionTable();
    ASSERT_EQ(1, InitConnectionTable(table, 1, (logDirectory + "\\").c_str()));
  }
  void TearDown() override {
    CloseAllTasks(table);
    delete table;
  }

  // Starts a listener and waits until it listens; its local port.
  int StartRoute(int destinationPort, int traceEnabled = 0) {
    int slot = AllocateServerSlot(table);
    EXPECT_LT(slot, kNoServerSlot);
    vssock* listener = ServerSlotRecord(table, slot);
    int port = FreePort();
    DestinationAddress destination = Loopback(destinationPort);
    EXPECT_EQ(1, StartListener(listener, port, &destination, traceEnabled, logDirectory.c_str()));
    EXPECT_TRUE(WaitUntil([&] {
      return (listener->state & kTaskCodeMask) == kCodeListening || (listener->state & kTaskEnded);
    }));
    EXPECT_EQ(kCodeListening | kTaskWorking, listener->state);
    return port;
  }

  // The slot whose connection came from this client, or -1.
  int SlotOf(SOCKET client) {
    int port = LocalPortOf(client);
    int found = -1;
    VisitClientSlots(table, [&](int index, ClientSlot& slot) {
      if (found < 0 && slot.state == kSlotInUse && slot.record &&
          ntohs(slot.record->sourceAddress.sin_port) == port && slot.record->sourceSocket != 0) {
        found = index;
      }
    });
    return found;
  }

  int WaitSlotOf(SOCKET client) {
    int slot = -1;
    WaitUntil([&] { return (slot = SlotOf(client)) >= 0; });
    return slot;
  }

  int32_t SlotState(int index) { return ClientSlotState(table, index); }
  int CountInUse() { return CountClientSlotsInUse(table); }

  // The relay threads of every record, as handles of the test's own.
  std::vector<HANDLE> KeepRelayThreads() {
    std::vector<HANDLE> relays;
    VisitClientSlots(table, [&](int, ClientSlot& slot) {
      if (slot.record) relays.push_back(KeepHandle(slot.record->thread));
    });
    return relays;
  }

  std::string ConnectionLogText() {
    std::vector<std::string> files = FilesIn(logDirectory, "CO*.LOG");
    return files.size() == 1 ? ReadWholeFile(logDirectory + "\\" + files[0]) : std::string();
  }

  std::string logDirectory;
  ConnectionTable* table = nullptr;
};

TEST_F(TableTest, RelaysAConversationAndMegabytesBothWays) {
  TestServer echo(TestServer::kEcho);
  int port = StartRoute(echo.port());
  SOCKET client = ConnectLoopback(port);
  ASSERT_NE(INVALID_SOCKET, client);
  const char hello[] = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_TRUE(SendAll(client, hello, strlen(hello)));
  EXPECT_EQ(hello, ReceiveExactly(client, strlen(hello)));
  ASSERT_TRUE(SendAll(client, "second line\n", 12));
  EXPECT_EQ("second line\n", ReceiveExactly(client, 12));

  // 6 MB out and back, sent from a second thread while this one receives.
  Payload payload{client, std::string()};
  payload.data.resize(6 * 1024 * 1024);
  unsigned seed = 12345;
  for (char& c : payload.data) {
    seed = seed * 1103515245 + 12345;
    c = static_cast<char>(seed >> 16);
  }
  HANDLE sender = CreateThread(nullptr, 0, SendPayload, &payload, 0, nullptr);
  std::string back = ReceiveExactly(client, payload.data.size(), 60000);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(sender, 60000));
  CloseHandle(sender);
  ASSERT_EQ(payload.data.size(), back.size());
  EXPECT_TRUE(back == payload.data);
  closesocket(client);

  std::string log = ConnectionLogText();
  EXPECT_EQ(1, CountLines(log));
  EXPECT_NE(std::string::npos, log.find(" to 127.0.0.1:" + std::to_string(echo.port()) + "\r\n"));
}

// The ready slots 0-4 serve the first five connections, the sixth creates
// slot 5; the reaper frees an ended connection within one pass, and the
// lowest free slot is used again first. A refused destination keeps the peer
// connected until that pass.
TEST_F(TableTest, SlotsAndTheReaper) {
  TestServer echo(TestServer::kEcho);
  int port = StartRoute(echo.port());
  int refusingPort = StartRoute(FreePort());
  for (int i = 0; i < kReadyConnections; ++i) EXPECT_EQ(kSlotIdle, SlotState(i));
  EXPECT_EQ(kSlotFree, SlotState(kReadyConnections));

  std::vector<SOCKET> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(ConnectLoopback(port));
    EXPECT_EQ(i, WaitSlotOf(clients.back()));
    ASSERT_TRUE(SendAll(clients.back(), "x", 1));
    ASSERT_EQ("x", ReceiveExactly(clients.back(), 1));
  }
  closesocket(clients[1]);
  EXPECT_TRUE(WaitUntil([&] { return SlotState(1) == kSlotFree; }, kReaperWaitMs));
  EXPECT_EQ(5, CountInUse());

  SOCKET refused = ConnectLoopback(refusingPort);
  EXPECT_EQ(1, WaitSlotOf(refused));
  EXPECT_TRUE(WaitUntil([&] {
    bool ended = false;
    VisitClientSlots(table, [&](int index, ClientSlot& slot) {
      if (index == 1) ended = slot.record && (slot.record->state & kTaskEnded);
    });
    return ended;
  }));
  // Closed by the next reaper pass, not before the relay gave up.
  EXPECT_TRUE(SeesClose(refused, kReaperWaitMs));
  EXPECT_TRUE(WaitUntil([&] { return SlotState(1) == kSlotFree; }, kReaperWaitMs));
  closesocket(refused);

  // Every accepted connection has its line: 6 + 1.
  EXPECT_EQ(7, CountLines(ConnectionLogText()));
  for (SOCKET client : clients) closesocket(client);
}

// The idle slot whose record has gone: reported, taken out of use, and never
// looked at by the reaper.
TEST_F(TableTest, IdleSlotWithoutRecord) {
  vcsock* saved = nullptr;
  VisitClientSlots(table, [&](int index, ClientSlot& slot) {
    if (index == 0) std::swap(saved, slot.record);
  });
  EXPECT_EQ(kNoClientSlot, TakeClientSlot(table));
  EXPECT_EQ(kSlotInUse, SlotState(0));
  EXPECT_EQ(1, ReapFinishedClients(table));
  EXPECT_EQ(1, TakeClientSlot(table));
  EXPECT_EQ(0, FreeClientSlot(table, kClientSlotCount));
  EXPECT_EQ(0, FreeClientSlot(table, -1));
  VisitClientSlots(table, [&](int index, ClientSlot& slot) {
    if (index == 0) slot.record = saved;  // for CloseAllTasks to end its thread
  });
}

// A full table whose connections have all ended does not refuse the next
// one: the ended connections are freed at once instead of at the reaper's
// next pass. The whole test runs inside one visit of the slots, under the
// client lock, so the reaper cannot have freed anything first.
TEST_F(TableTest, FullTableOfEndedConnectionsTakesTheNextOne) {
  int next = -1;
  VisitClientSlots(table, [&](int index, ClientSlot&) {
    if (index != 0) return;
    for (int i = 0; i < kClientSlotCount; ++i) ASSERT_EQ(i, TakeClientSlot(table));
    for (int i = 0; i < kClientSlotCount; ++i) ClientSlotRecord(table, i)->state |= kTaskEnded;
    next = TakeClientSlot(table);
  });
  EXPECT_EQ(0, next);
  EXPECT_EQ(1, CountInUse());
}

TEST_F(TableTest, CloseAllEndsEveryThreadAndFreesThePort) {
  TestServer echo(TestServer::kEcho);
  int port = StartRoute(echo.port());
  std::vector<SOCKET> clients;
  // Three relaying, one ended and not yet reaped (unless the reaper was
  // quick), and the last ready record still idle.
  for (int i = 0; i < 4; ++i) {
    clients.push_back(ConnectLoopback(port));
    ASSERT_GE(WaitSlotOf(clients.back()), 0);
    ASSERT_TRUE(SendAll(clients.back(), "y", 1));
    ASSERT_EQ("y", ReceiveExactly(clients.back(), 1));
  }
  closesocket(clients[0]);

  std::vector<HANDLE> relays = KeepRelayThreads();
  HANDLE listener = KeepHandle(ServerSlotRecord(table, 0)->thread);
  HANDLE reaper = KeepHandle(table->reaper);
  ASSERT_GE(relays.size(), 4u);
  EXPECT_EQ(kSlotIdle, SlotState(4));

  DWORD start = GetTickCount();
  EXPECT_EQ(1, CloseAllTasks(table));
  printf("closing %u connection records took %lu ms\n", static_cast<unsigned>(relays.size()),
         GetTickCount() - start);
  for (HANDLE relay : relays) {
    EXPECT_EQ(kExitOnStopRequest, ExitCodeOf(relay));
    CloseHandle(relay);
  }
  EXPECT_EQ(kExitOnStopRequest, ExitCodeOf(listener));
  EXPECT_EQ(kExitForced, ExitCodeOf(reaper));
  CloseHandle(listener);
  CloseHandle(reaper);
  for (size_t i = 1; i < clients.size(); ++i) EXPECT_TRUE(SeesClose(clients[i], kWaitMs));
  for (SOCKET client : clients) closesocket(client);

  // The route's port is free again.
  SOCKET again = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  EXPECT_EQ(0, bind(again, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  closesocket(again);
  EXPECT_EQ(0, table->initialised);
  EXPECT_EQ(1, CloseAllTasks(table));  // a second close has nothing to do
}

// 600 connections at once, held by a destination that never accepts (its
// backlog completes the relays' connects), so the test needs no thread per
// connection; the 601st is closed at once and not logged. Traced, so that
// 600 trace streams and the connection log are open at once: past the C
// runtime's default stream limit.
TEST_F(TableTest, SixHundredConnectionsAndARefused601st) {
  TestServer hold(TestServer::kHold);
  int port = StartRoute(hold.port(), 1);
  std::vector<SOCKET> clients;
  for (int i = 0; i < kClientSlotCount; ++i) {
    SOCKET client = ConnectLoopback(port);
    ASSERT_NE(INVALID_SOCKET, client) << "connection " << i;
    clients.push_back(client);
    // One at a time, so that every connection is in use before the next.
    ASSERT_TRUE(WaitUntil([&] { return CountInUse() == i + 1; })) << "connection " << i;
  }
  ASSERT_TRUE(WaitUntil([&] {
    int relaying = 0;
    VisitClientSlots(table, [&](int, ClientSlot& slot) {
      relaying += slot.record && (slot.record->state & kTaskCodeMask) == kCodeRelaying &&
                  !(slot.record->state & kTaskEnded);
    });
    return relaying == kClientSlotCount;
  }));

  SOCKET refused = ConnectLoopback(port);
  ASSERT_NE(INVALID_SOCKET, refused);
  EXPECT_TRUE(SeesClose(refused, kWaitMs));
  closesocket(refused);
  EXPECT_EQ(kClientSlotCount, CountInUse());
  EXPECT_EQ(kClientSlotCount, CountLines(ConnectionLogText()));
  EXPECT_EQ(static_cast<size_t>(kClientSlotCount), FilesIn(logDirectory, "RL*.log").size());
  int traced = 0;
  VisitClientSlots(table,
                   [&](int, ClientSlot& slot) { traced += slot.record && slot.record->traceFile; });
  EXPECT_EQ(kClientSlotCount, traced);

  std::vector<HANDLE> relays = KeepRelayThreads();
  DWORD start = GetTickCount();
  CloseAllTasks(table);
  printf("closing 600 relaying connections took %lu ms\n", GetTickCount() - start);
  int forced = 0;
  for (HANDLE relay : relays) {
    DWORD code = ExitCodeOf(relay);
    EXPECT_NE(static_cast<DWORD>(STILL_ACTIVE), code);
    forced += code == kExitForced;
    CloseHandle(relay);
  }
  printf("%d of them ended by force\n", forced);
  EXPECT_TRUE(SeesClose(clients[0], kWaitMs));
  EXPECT_TRUE(SeesClose(clients[kClientSlotCount - 1], kWaitMs));
  for (SOCKET client : clients) closesocket(client);
}

// Relay and listener threads reserve their stack as the allocation
// granularity, 64 KiB, not the image's default of 2 MiB: 600 connections and
// 40 routes fit a 32-bit address space many times over.
TEST_F(TableTest, RelayAndListenerThreadsReserveSmallStacks) {
  StartRoute(FreePort());
  struct {
    const char* name;
    HANDLE thread;
  } threads[] = {
      {"relay", ClientSlotRecord(table, 0)->thread},  // a ready record's, not yet run
      {"listener", ServerSlotRecord(table, 0)->thread},
  };
  for (const auto& t : threads) {
    SCOPED_TRACE(t.name);
    size_t reserved = StackReservationOf(t.thread);
    printf("%s thread: %zu KiB of stack reserved\n", t.name, reserved / 1024);
    ASSERT_NE(0u, reserved);
    if (RunningUnderWine() && reserved == kWineLeastStack) {
      WineAllows("every thread reserves at least 1 MiB of stack, whatever is asked");
      continue;
    }
    EXPECT_EQ(64u * 1024, reserved);
  }
}

size_t listenerStackUsed = 0;

DWORD WINAPI PaintThenListen(LPVOID listener) {
  return RunOnPaintedStack(ListenerThread, listener, &listenerStackUsed);
}

// The listener's deepest path, the hand-over of a traced connection (a new
// connection log opened and written, a trace file made, a relay thread
// created), fits the 64 KiB a listener thread reserves with room to spare.
TEST_F(TableTest, DeepestListenerPathFitsWithRoomToSpare) {
  TestServer destination(TestServer::kEcho);
  vssock* listener = ServerSlotRecord(table, AllocateServerSlot(table));
  ASSERT_NE(nullptr, listener);
  // As StartListener sets it up, on a thread that paints its stack first.
  listener->localPort = FreePort();
  listener->destination = Loopback(destination.port());
  listener->traceEnabled = 1;
  snprintf(listener->logDirectory, sizeof(listener->logDirectory), "%s", logDirectory.c_str());
  listenerStackUsed = 0;
  listener->thread = CreateTaskThread(PaintThenListen, listener);
  ASSERT_NE(nullptr, listener->thread);
  ResumeThread(listener->thread);
  ASSERT_TRUE(WaitUntil([&] { return (listener->state & kTaskCodeMask) == kCodeListening; }));
  SOCKET client = ConnectLoopback(listener->localPort);
  ASSERT_TRUE(SendAll(client, "ping", 4));
  EXPECT_EQ("ping", ReceiveExactly(client, 4));
  closesocket(client);
  StopListener(listener);  // the thread returns from ListenerThread and reads the paint
  EXPECT_EQ(1, CountLines(ConnectionLogText()));
  EXPECT_EQ(1u, FilesIn(logDirectory, "RL*.log").size());
  printf("listener thread: %zu bytes of stack used\n", listenerStackUsed);
  EXPECT_NE(0u, listenerStackUsed);          // the paint was reached and read back
  EXPECT_LT(listenerStackUsed, 32u * 1024);  // half the reservation at most
}

TEST(ConnectionLog, OneFilePerDayWithItsLines) {
  std::string directory = MakeTempDirectory("log");
  ConnectionTable* table = new ConnectionTable();
  ASSERT_EQ(1, InitConnectionTable(table, 1, (directory + "\\").c_str()));
  EXPECT_STREQ(directory.c_str(), table->logDirectory);
  const LocalClock evening{2026, 12, 31, 23, 59, 59};
  const LocalClock morning{2027, 1, 1, 0, 0, 1};
  EXPECT_EQ(1, LogConnectionAt(table, "Connection from 10.0.0.5:1025 to 192.168.1.2:80", evening));
  EXPECT_EQ(1, LogConnectionAt(table, "second", evening));
  EXPECT_EQ(1, LogConnectionAt(table, "third", morning));
  EXPECT_STREQ("CO270101.LOG", table->currentLogName);
  EXPECT_EQ(
      "2026/12/31 23:59:59 Connection from 10.0.0.5:1025 to 192.168.1.2:80\r\n"
      "2026/12/31 23:59:59 second\r\n",
      ReadWholeFile(directory + "\\CO261231.LOG"));
  EXPECT_EQ("2027/01/01 00:00:01 third\r\n", ReadWholeFile(directory + "\\CO270101.LOG"));
  // Lines are appended to an existing day's file.
  EXPECT_EQ(1, LogConnectionAt(table, "back", evening));
  EXPECT_EQ(3, CountLines(ReadWholeFile(directory + "\\CO261231.LOG")));
  CloseAllTasks(table);
  delete table;
}

TEST(ConnectionLog, CurrentDirectoryMissingFolderAndLoggingOff) {
  std::string directory = MakeTempDirectory("cwd");
  const LocalClock clock{2026, 5, 6, 7, 8, 9};
  char previous[MAX_PATH];
  GetCurrentDirectoryA(sizeof(previous), previous);
  ASSERT_TRUE(SetCurrentDirectoryA(directory.c_str()));
  ConnectionTable* bare = new ConnectionTable();
  InitConnectionTable(bare, 1, "");
  EXPECT_EQ(1, LogConnectionAt(bare, "here", clock));
  CloseAllTasks(bare);
  SetCurrentDirectoryA(previous);
  EXPECT_EQ("2026/05/06 07:08:09 here\r\n", ReadWholeFile(directory + "\\CO260506.LOG"));

  ConnectionTable* missing = new ConnectionTable();
  InitConnectionTable(missing, 1, (directory + "\\no\\such").c_str());
  EXPECT_EQ(1, LogConnectionAt(missing, "lost", clock));  // dropped, not an error
  EXPECT_EQ(nullptr, missing->logFile);
  CloseAllTasks(missing);

  ConnectionTable* off = new ConnectionTable();
  InitConnectionTable(off, 0, directory.c_str());
  EXPECT_EQ(0, LogConnectionAt(off, "never", LocalClock{2026, 5, 7, 0, 0, 0}));
  EXPECT_EQ(0, LogConnection(off, "never"));
  EXPECT_FALSE(FileExists(directory + "\\CO260507.LOG"));
  CloseAllTasks(off);
  delete bare;
  delete missing;
  delete off;
}

TEST(ConnectionTableLife, NeverInitialisedTableClosesAtOnce) {
  static ConnectionTable never;  // zero-initialised, like the service's own
  EXPECT_EQ(1, CloseAllTasks(&never));
}

}  // namespace
