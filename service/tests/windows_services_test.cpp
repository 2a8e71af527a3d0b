// The start-up's Windows edge, run under Wine: registry values, host
// resolution, the Windows Sockets check, event reports and status reports,
// and the message table that Quendar.exe carries for its event source.
#include "windows_services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "startup_fake_platform.h"
#include "event_messages.h"

namespace {

// The tests write their values under this key beneath HKEY_LOCAL_MACHINE, and ReadParameter is
// expected to find them there.
constexpr char kParameters[] = "SYSTEM\\CurrentControlSet\\Services\\Pasarelsvc\\Parameters";

class ParametersKey : public testing::Test {
 protected:
  void SetUp() override {
    // Values left by an earlier run are removed first; the result is ignored because the key may
    // not exist yet.
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kParameters);
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParameters, 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &key_, nullptr));
  }
  void TearDown() override {
    RegCloseKey(key_);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kParameters);
  }
  void Write(const char* name, DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExA(key_, name, 0, type, static_cast<const BYTE*>(data), size));
  }
  HKEY key_ = nullptr;
};

TEST_F(ParametersKey, ValuesReadAsTextUpTo259Bytes) {
  // 18 bytes are the 17 characters and their NUL.
  Write("Route 0", REG_SZ, "8080 127.0.0.1 80", 18);
  std::string fits(259, 'a');     // 259 bytes of data: the NUL goes after them
  std::string tooLong(260, 'b');  // one more: counts as absent
  // REG_BINARY data has no NUL of its own, so these two values test the byte limit alone.
  Write("Fits", REG_BINARY, fits.data(), 259);
  Write("TooLong", REG_BINARY, tooLong.data(), 260);
  std::string withNul(258, 'c');  // 258 characters and the NUL: 259 bytes
  Write("LongSz", REG_SZ, withNul.c_str(), 259);
  std::string overByNul(259, 'd');  // 259 characters and the NUL: 260 bytes
  Write("OverByNul", REG_SZ, overByNul.c_str(), 260);
  const DWORD one = 1;
  Write("Debug", REG_DWORD, &one, sizeof(one));
  Write("Empty", REG_SZ, "", 1);

  struct {
    const char* name;
    BOOL found;
    std::string text;
  } cases[] = {
      {"Route 0", TRUE, "8080 127.0.0.1 80"},
      {"route 0", TRUE, "8080 127.0.0.1 80"},  // names compare without case
      {"Fits", TRUE, fits},
      {"LongSz", TRUE, withNul},
      {"TooLong", FALSE, ""},
      {"OverByNul", FALSE, ""},
      {"Debug", TRUE, "\x01"},  // a DWORD is read as its raw bytes
      {"Empty", TRUE, ""},
      {"Missing", FALSE, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 16 bytes past kTextSize are filled with '#', and the loop below checks that no read,
    // even a refused one, writes past kTextSize.
    char buffer[kTextSize + 16];
    memset(buffer, '#', sizeof(buffer));
    // An ASSERT here ends the test before a wrong found flag can let the text comparison read
    // uninitialized bytes.
    ASSERT_EQ(c.found, ReadParameter(c.name, buffer));
    if (c.found) {
      // std::string(buffer) stops at the first NUL, so the DWORD 1, stored as bytes 01 00 00 00,
      // reads as "\x01".
      EXPECT_EQ(c.text, std::string(buffer));
    }
    for (size_t i = kTextSize; i < sizeof(buffer); ++i) ASSERT_EQ('#', buffer[i]) << i;
  }
}

TEST(ReadParameterKey, MissingKeyMeansEveryValueAbsent) {
  // This test has no fixture, so it deletes the key itself to make every value absent.
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, kParameters);
  char buffer[kTextSize];
  EXPECT_FALSE(ReadParameter("Route 0", buffer));
}

TEST(ResolveHost, AddressesAsTheyStandNamesLookedUp) {
  // The start-up checks Windows Sockets before it resolves any route.
  ASSERT_EQ(0x0002, CheckSocketSupport());
  char dotted[kTextSize];
  // The result is written as dotted text into a kTextSize buffer.
  ASSERT_TRUE(ResolveHost("10.1.2.3", dotted));
  EXPECT_STREQ("10.1.2.3", dotted);
  // Digits and points only: taken as they stand, even when they are no address.
  ASSERT_TRUE(ResolveHost("2130706433", dotted));
  EXPECT_STREQ("2130706433", dotted);
  ASSERT_TRUE(ResolveHost("localhost", dotted));
  EXPECT_STREQ("127.0.0.1", dotted);
  // The tests run with loopback only: no look-up leaves the machine.
  EXPECT_FALSE(ResolveHost("no-such-host.pasarel.invalid", dotted));
}

TEST_F(FakePlatform, EventIsOneStringUnderTheServiceSource) {
  LogServiceEvent("route 7 is ready", EVENTLOG_INFORMATION_TYPE, 101);
  // Each call to LogServiceEvent registers the source, reports once and deregisters, with a null
  // server recorded as "-".
  ASSERT_EQ(3u, rec_.calls.size());
  EXPECT_EQ("register - Pasarelsvc", rec_.calls[0]);
  EXPECT_EQ("report", rec_.calls[1]);
  EXPECT_EQ("deregister", rec_.calls[2]);
  ASSERT_EQ(1u, rec_.events.size());
  const Recorder::Event& e = rec_.events[0];
  EXPECT_EQ(EVENTLOG_INFORMATION_TYPE, e.type);
  EXPECT_EQ(0, e.category);
  EXPECT_EQ(101u, e.id);
  EXPECT_EQ(nullptr, e.user);
  // Exactly one insertion string, no raw data and no user SID go with the event.
  EXPECT_EQ(1, e.strings);
  EXPECT_EQ(0u, e.dataSize);
  EXPECT_EQ("route 7 is ready", e.text);
}

TEST_F(FakePlatform, EventIsDroppedWhenTheSourceCannotBeRegistered) {
  rec_.registerFails = true;
  LogServiceEvent("lost", EVENTLOG_ERROR_TYPE, 100);
  // Only the register call is recorded: with no log handle there is neither a report nor a
  // deregister.
  ASSERT_EQ(1u, rec_.calls.size());
  EXPECT_TRUE(rec_.events.empty());
}

TEST_F(FakePlatform, EventMessageIsReportedWithItsRowsTypeAndId) {
  ReportEventMessage(kMsgCannotBind, 8080, "10.0.0.1", 80);
  ReportEventMessage(kMsgCannotPause);
  ReportEventMessage(kMsgRouteReady, 21, "127.0.0.1", 2121);
  // An index equal to kEventMessageCount, or -1, lies outside the messages; the size check below
  // proves that neither writes an event.
  ReportEventMessage(kEventMessageCount);  // no message: nothing is written
  ReportEventMessage(-1);
  const struct {
    WORD type;
    DWORD id;
    const char* text;
  } expected[] = {
      {EVENTLOG_ERROR_TYPE, 101,
       "The Pasarel Service couldn't bound port 8080 to relay to 10.0.0.1:80"},
      {EVENTLOG_WARNING_TYPE, 100, "The Pasarel Service cannot be paused"},
      {EVENTLOG_INFORMATION_TYPE, 101,
       "The Pasarel Service is ready to get data from local port 21 and relay to 127.0.0.1:2121"},
  };
  // The count is asserted, so the loop may index expected by the recorded events.
  ASSERT_EQ(sizeof(expected) / sizeof(expected[0]), rec_.events.size());
  for (size_t i = 0; i < rec_.events.size(); ++i) {
    SCOPED_TRACE(expected[i].text);
    EXPECT_EQ(expected[i].type, rec_.events[i].type);
    EXPECT_EQ(expected[i].id, rec_.events[i].id);
    EXPECT_EQ(1, rec_.events[i].strings);
    EXPECT_EQ(expected[i].text, rec_.events[i].text);
  }
}

TEST_F(FakePlatform, ControlsAcceptedFollowTheState) {
  // The service type is set directly in the shared status and must come through every report
  // unchanged.
  ServiceStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  constexpr DWORD kAccepted =
      SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
  const struct {
    DWORD state;
    DWORD accepted;
  } cases[] = {
      {SERVICE_START_PENDING, 0},
      {SERVICE_RUNNING, kAccepted},
      {SERVICE_PAUSED, kAccepted},
      {SERVICE_STOP_PENDING, kAccepted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // Every case passes the same exit code, checkpoint and wait hint, so each report is checked to
    // copy them through unchanged.
    ASSERT_TRUE(UpdateServiceStatus(c.state, 5, 7, 3000));
    const SERVICE_STATUS& s = rec_.statuses.back();
    EXPECT_EQ(SERVICE_WIN32_OWN_PROCESS, s.dwServiceType);
    EXPECT_EQ(c.state, s.dwCurrentState);
    EXPECT_EQ(c.accepted, s.dwControlsAccepted);
    EXPECT_EQ(5u, s.dwWin32ExitCode);
    EXPECT_EQ(7u, s.dwCheckPoint);
    EXPECT_EQ(3000u, s.dwWaitHint);
  }
  // Accepted reports log nothing and leave LastStatusError at 0.
  EXPECT_TRUE(rec_.events.empty());
  EXPECT_EQ(0u, LastStatusError);
}

TEST_F(FakePlatform, RefusedReportKeepsItsErrorLogsItAndSignalsStop) {
  // A manual-reset event that starts unsignalled, so the zero-timeout wait at the end shows
  // whether the refusal set it.
  StopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, StopEvent);
  rec_.statusError = ERROR_INVALID_DATA;
  EXPECT_FALSE(UpdateServiceStatus(SERVICE_START_PENDING, 0, 4, 3000));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), LastStatusError);
  ASSERT_EQ(1u, rec_.events.size());
  EXPECT_EQ(EVENTLOG_ERROR_TYPE, rec_.events[0].type);
  EXPECT_EQ(100u, rec_.events[0].id);
  // ERROR_INVALID_DATA is 13, so the text carries the stored error in decimal.
  EXPECT_EQ("There was error 13 when trying to start the Pasarel Service", rec_.events[0].text);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(StopEvent, 0));
}

TEST_F(FakePlatform, RefusedReportWithoutStopEventOnlyLogs) {
  rec_.statusError = ERROR_INVALID_HANDLE;
  // SetUp left StopEvent null, so the refusal can only store the error and log one event.
  EXPECT_FALSE(UpdateServiceStatus(SERVICE_RUNNING, 0, 0, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), LastStatusError);
  EXPECT_EQ(1u, rec_.events.size());
}

// Quendar.exe is the message file of its event source: identifiers 100 and
// 101 render their one insertion string as it is.
TEST(QuendarMessages, BothIdentifiersRenderTheirText) {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof(path));
  ASSERT_GT(length, 0u);
  // The file name after the last backslash of the test executable's path is replaced, so the
  // message file is looked for beside it.
  char* slash = strrchr(path, '\\');
  ASSERT_NE(nullptr, slash);
  snprintf(slash + 1, sizeof(path) - static_cast<size_t>(slash + 1 - path), "Quendar.exe");
  // Loaded as a data file, the module's resources can be read without running its code.
  HMODULE module = LoadLibraryExA(path, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(nullptr, module) << path << " error " << GetLastError();
  // The percent sign inside the argument shows that the insertion string is copied as it is rather
  // than read as a format.
  const char* text = "The Pasarel Service couldn't resolve 100% bad.host IP address.";
  for (DWORD id : {100u, 101u}) {
    SCOPED_TRACE(id);
    // With FORMAT_MESSAGE_ARGUMENT_ARRAY the arguments are an array of DWORD_PTR, handed over
    // through the va_list pointer.
    DWORD_PTR args[1] = {reinterpret_cast<DWORD_PTR>(text)};
    char out[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module,
                             id, 0, out, sizeof(out), reinterpret_cast<va_list*>(args));
    ASSERT_GT(n, 0u) << GetLastError();
    // An exact match means each message is its insertion string alone, with no added words or line
    // break.
    EXPECT_STREQ(text, out);
  }
  char out[64];
  // Identifier 102 must not exist, so FormatMessageA returns 0; ignoring inserts means no
  // arguments are needed.
  EXPECT_EQ(0u, FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, module,
                               102, 0, out, sizeof(out), nullptr));
  FreeLibrary(module);
}

}  // namespace
