// The service main function driven to its end with a stand-in Service
// Control Manager: the reports of a whole run, a run without routes, a
// report refused during start-up and a control handler that cannot be
// registered. Each test runs in a process of its own (one ctest entry each).
#include "shell_service.h"

#include <winsock2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "relay_test_support.h"
#include "startup_fake_platform.h"
#include "startup_routes.h"
#include "windows_services.h"

namespace {

constexpr char kParameters[] = "SYSTEM\\CurrentControlSet\\Services\\Pasarelsvc\\Parameters";

class RunServiceRun : public FakePlatform {
 protected:
  void SetUp() override {
    FakePlatform::SetUp();
    ServiceStatusHandle = nullptr;  // RunService registers its handler
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kParameters);
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParameters, 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &key, nullptr));
    RegCloseKey(key);
  }
  void TearDown() override {
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kParameters);
    // Closed by the stop sequence; zero is a table never initialised.
    memset(&RelayTable, 0, sizeof(RelayTable));
    FakePlatform::TearDown();
  }
  void WriteRoute(const char* name, const std::string& text) {
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParameters, 0, KEY_WRITE, &key));
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>(text.size()) + 1);
    RegCloseKey(key);
  }
  // States and checkpoints of every report, in order.
  std::vector<std::pair<DWORD, DWORD>> Reports() const {
    std::vector<std::pair<DWORD, DWORD>> all;
    for (const SERVICE_STATUS& s : rec_.statuses) all.push_back({s.dwCurrentState, s.dwCheckPoint});
    return all;
  }
};

DWORD WINAPI RunServiceThread(LPVOID) {
  RunService(0, nullptr);
  return 0;
}

TEST_F(RunServiceRun, WithoutRoutesEveryRouteReportsItsCheckpointThenStopsAsAFailure) {
  RunService(0, nullptr);
  std::vector<std::pair<DWORD, DWORD>> expected = {{SERVICE_START_PENDING, 1},
                                                   {SERVICE_START_PENDING, 2}};
  for (DWORD i = 0; i < 40; ++i) expected.push_back({SERVICE_START_PENDING, 2 * i + 2});
  std::vector<std::pair<DWORD, DWORD>> reports = Reports();
  ASSERT_GT(reports.size(), expected.size() + 1);
  std::vector<std::pair<DWORD, DWORD>> start(
      reports.begin(), reports.begin() + static_cast<std::ptrdiff_t>(expected.size()));
  EXPECT_EQ(expected, start);
  // Stop-pending while the close-all thread runs, checkpoints from 2 up.
  DWORD checkpoint = 2;
  for (size_t i = expected.size(); i + 1 < reports.size(); ++i) {
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), reports[i].first);
    EXPECT_EQ(checkpoint++, reports[i].second);
  }
  EXPECT_LE(checkpoint, 22u);
  const SERVICE_STATUS& last = rec_.statuses.back();
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), last.dwCurrentState);
  // A start that relays nothing is a failure the Service Control Manager sees.
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR), last.dwWin32ExitCode);
  EXPECT_EQ(100u, last.dwServiceSpecificExitCode);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS), last.dwServiceType);
  EXPECT_EQ(0u, rec_.statuses[0].dwControlsAccepted);
  EXPECT_EQ(3000u, rec_.statuses[0].dwWaitHint);
  EXPECT_EQ(std::vector<std::string>{"There is no routes to relay. The Service is stopped"},
            rec_.texts());
  EXPECT_EQ(EVENTLOG_ERROR_TYPE, rec_.events[0].type);
  EXPECT_EQ(100u, rec_.events[0].id);
  EXPECT_EQ(nullptr, StopEvent);
}

TEST_F(RunServiceRun, ReportRefusedDuringStartUpRunsThenStopsWithItsError) {
  const int port = FreePort();
  WriteRoute("Route 0", std::to_string(port) + " 127.0.0.1 9");
  rec_.refuseReport = 2;  // the route start-up's first report
  rec_.refuseError = 1234;
  // The refused report must end the run by itself: a run still waiting
  // after 20 s has missed its stop event.
  HANDLE run = CreateThread(nullptr, 0, RunServiceThread, nullptr, 0, nullptr);
  ASSERT_NE(nullptr, run);
  if (WaitForSingleObject(run, 20000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "the service did not stop after its refused report";
    SetEvent(StopEvent);
    WaitForSingleObject(run, 20000);
  }
  CloseHandle(run);

  EXPECT_EQ(
      (std::vector<std::string>{"There was error 1234 when trying to start the Pasarel Service",
                                "The Pasarel Service is ready to get data from local port " +
                                    std::to_string(port) + " and relay to 127.0.0.1:9",
                                "The Pasarel Service was successfully started",
                                "The Pasarel Service was successfully stopped"}),
      rec_.texts());
  std::vector<std::pair<DWORD, DWORD>> reports = Reports();
  bool ran = false;
  DWORD lastStartCheckpoint = 0;
  for (const auto& r : reports) {
    if (r.first == SERVICE_START_PENDING) {
      EXPECT_LE(lastStartCheckpoint, r.second);
      lastStartCheckpoint = r.second;
    }
    ran = ran || r.first == SERVICE_RUNNING;
  }
  EXPECT_TRUE(ran);
  EXPECT_EQ(80u, lastStartCheckpoint);  // route 39
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), rec_.statuses.back().dwCurrentState);
  EXPECT_EQ(1234u, rec_.statuses.back().dwWin32ExitCode);
}

// A shutdown of the system, like a stop, runs the stop sequence, and the run
// ends well: exit codes 0.
TEST_F(RunServiceRun, ShutdownRunsTheStopSequenceAndEndsWithZero) {
  const int port = FreePort();
  WriteRoute("Route 0", std::to_string(port) + " 127.0.0.1 9");
  rec_.runningRecorded = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE run = CreateThread(nullptr, 0, RunServiceThread, nullptr, 0, nullptr);
  ASSERT_NE(nullptr, run);
  // The control comes on this thread, as the dispatcher's would, once the
  // run reports running; the run then makes no report until the stop event.
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(rec_.runningRecorded, 20000));
  CloseHandle(rec_.runningRecorded);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_ACCEPT_SHUTDOWN),
            ServiceStatus.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN);
  HandleServiceControl(SERVICE_CONTROL_SHUTDOWN);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(run, 20000));
  CloseHandle(run);

  EXPECT_EQ("The Pasarel Service was successfully stopped", rec_.texts().back());
  std::vector<std::pair<DWORD, DWORD>> reports = Reports();
  size_t runningAt = 0;
  while (runningAt < reports.size() && reports[runningAt].first != SERVICE_RUNNING) ++runningAt;
  ASSERT_LT(runningAt + 2, reports.size());
  EXPECT_EQ(std::make_pair(static_cast<DWORD>(SERVICE_STOP_PENDING), static_cast<DWORD>(1)),
            reports[runningAt + 1]);
  const SERVICE_STATUS& last = rec_.statuses.back();
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), last.dwCurrentState);
  EXPECT_EQ(0u, last.dwWin32ExitCode);
  EXPECT_EQ(0u, last.dwServiceSpecificExitCode);
}

// Windows shuts down with traced connections open: the stop sequence closes
// them before the stopped report (the process may end right after it), so
// every trace file holds every block relayed both ways, and the log a line
// for every connection.
TEST_F(RunServiceRun, ShutdownWithTracedConnectionsLeavesCompleteTraces) {
  TestServer echo(TestServer::kEcho);
  const std::string logs = MakeTempDirectory("shutdown");
  const int port = FreePort();
  WriteRoute("Route 0", std::to_string(port) + " 127.0.0.1 " + std::to_string(echo.port()));
  WriteRoute("Debug", "1");
  WriteRoute("LogDir", logs);
  rec_.runningRecorded = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE run = CreateThread(nullptr, 0, RunServiceThread, nullptr, 0, nullptr);
  ASSERT_NE(nullptr, run);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(rec_.runningRecorded, 20000));
  CloseHandle(rec_.runningRecorded);

  // Short exchanges: what each trace holds may still sit in its stream
  // buffer when the shutdown comes.
  constexpr int kClients = 5;
  std::vector<SOCKET> clients;
  std::vector<std::string> sent(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(ConnectLoopback(port));
    ASSERT_NE(INVALID_SOCKET, clients.back());
    for (int block = 0; block < 2; ++block) {
      const std::string text = "client " + std::to_string(i) + " block " + std::to_string(block);
      ASSERT_TRUE(SendAll(clients.back(), text.data(), text.size()));
      ASSERT_EQ(text, ReceiveExactly(clients.back(), text.size()));
      sent[i] += text;
    }
  }
  // At the stopped report the close-all has finished (the table is closed)
  // and every client sees its connection closed.
  LONG tableOpenAtStopped = -1;
  int closedAtStopped = -1;
  rec_.atStopped = [&] {
    tableOpenAtStopped = RelayTable.initialised;
    closedAtStopped = 0;
    for (SOCKET client : clients) closedAtStopped += SeesClose(client, 2000) ? 1 : 0;
  };
  HandleServiceControl(SERVICE_CONTROL_SHUTDOWN);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(run, 20000));
  CloseHandle(run);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), rec_.statuses.back().dwCurrentState);
  EXPECT_EQ(0u, rec_.statuses.back().dwWin32ExitCode);
  EXPECT_EQ(0, tableOpenAtStopped);
  EXPECT_EQ(kClients, closedAtStopped);

  // Each file: the client's bytes from the client, and the same bytes back
  // from the destination.
  const std::string destination = "127.0.0.1:" + std::to_string(echo.port());
  std::vector<std::string> traces = FilesIn(logs, "RL*.log");
  ASSERT_EQ(static_cast<size_t>(kClients), traces.size());
  std::vector<std::string> found;
  for (const std::string& name : traces) {
    std::vector<TracedBlock> blocks;
    const std::string path = logs + "\\";
    ASSERT_TRUE(ParseTrace(ReadWholeFile(path + name), &blocks)) << name;
    std::string fromClient;
    std::string fromDestination;
    for (const TracedBlock& b : blocks)
      (b.from == destination ? fromDestination : fromClient) += b.bytes;
    EXPECT_EQ(fromClient, fromDestination) << name;
    found.push_back(fromClient);
  }
  std::sort(found.begin(), found.end());
  EXPECT_EQ(sent, found);
  std::vector<std::string> connectionLogs = FilesIn(logs, "CO*.LOG");
  ASSERT_EQ(1u, connectionLogs.size());
  const std::string log = ReadWholeFile(logs + "\\" + connectionLogs[0]);
  EXPECT_EQ(kClients, std::count(log.begin(), log.end(), '\n'));
  for (SOCKET client : clients) {
    EXPECT_TRUE(SeesClose(client, kWaitMs));
    closesocket(client);
  }
}

TEST_F(RunServiceRun, HandlerNotRegisteredMeansNoReportAndNoEvent) {
  rec_.handlerFails = true;
  RunService(0, nullptr);
  EXPECT_TRUE(rec_.statuses.empty());
  EXPECT_TRUE(rec_.events.empty());
}

}  // namespace
