// The text rules of the service's parameters and its start-up checkpoints.
#include "startup_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct RouteCase {
  const char* text;
  int ok;
  int32_t localPort;
  const char* host;
  int32_t destinationPort;
};

TEST(StartupText, RouteTextIsReadAsPortHostPort) {
  const RouteCase cases[] = {
      {"8080 127.0.0.1 80", 1, 8080, "127.0.0.1", 80},
      {"  21\tftp.pasarel.example   2121 trailing words", 1, 21, "ftp.pasarel.example", 2121},
      {"0 h 65535", 1, 0, "h", 65535},
      {"+80 h +81", 1, 80, "h", 81},
      {"80host 90", 1, 80, "host", 90},  // "%s" may follow "%d" directly
      // Every field must be there and every port in range.
      {"", 0, 0, "", 0},
      {"8080", 0, 0, "", 0},
      {"8080 127.0.0.1", 0, 0, "", 0},
      {"8080 127.0.0.1 http", 0, 0, "", 0},
      {"port 127.0.0.1 80", 0, 0, "", 0},
      {"-1 h 80", 0, 0, "", 0},
      {"80 h 65536", 0, 0, "", 0},
      {"99999999999999999999 h 80", 0, 0, "", 0},
      {"80 h -99999999999999999999", 0, 0, "", 0},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.text);
    RouteText route;
    memset(&route, 0x5A, sizeof(route));
    ASSERT_EQ(c.ok, ParseRouteText(c.text, &route));
    if (!c.ok) continue;
    EXPECT_EQ(c.localPort, route.localPort);
    EXPECT_STREQ(c.host, route.host);
    EXPECT_EQ(c.destinationPort, route.destinationPort);
  }
}

TEST(StartupText, LongestRouteTextKeepsItsWholeHost) {
  // The longest text a value can hold: 259 characters.
  std::string host(255, 'h');
  std::string text = "1 " + host + " 2";
  ASSERT_EQ(kTextSize - 1, text.size());
  RouteText route;
  ASSERT_EQ(1, ParseRouteText(text.c_str(), &route));
  EXPECT_EQ(host, route.host);
}

TEST(StartupText, DottedQuadNeedsFourNumbersUpTo255) {
  struct {
    const char* text;
    int ok;
    int32_t quad[4];
  } cases[] = {
      {"127.0.0.1", 1, {127, 0, 0, 1}},
      {"255.255.255.255", 1, {255, 255, 255, 255}},
      {"010.001.0.0", 1, {10, 1, 0, 0}},
      {"256.0.0.1", 0, {}},
      {"1.2.3", 0, {}},
      {"1.2.3.4.5", 0, {}},
      {"1.2.3.4.", 0, {}},
      {"1..2.3", 0, {}},
      {"2130706433", 0, {}},
      {"", 0, {}},
      {".", 0, {}},
      {"1.2.3.99999999999999999999", 0, {}},
      {" 1.2.3.4", 0, {}},
      {"1.-2.3.4", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int32_t quad[4] = {-7, -7, -7, -7};
    ASSERT_EQ(c.ok, ParseDottedQuad(c.text, quad));
    if (c.ok) {
      for (int i = 0; i < 4; ++i) EXPECT_EQ(c.quad[i], quad[i]);
    } else {
      for (int i = 0; i < 4; ++i) EXPECT_EQ(-7, quad[i]);  // untouched
    }
  }
}

TEST(StartupText, DigitsAndPointsAreAnAddressAnythingElseAName) {
  EXPECT_TRUE(IsAddressText("127.0.0.1"));
  EXPECT_TRUE(IsAddressText("2130706433"));
  EXPECT_TRUE(IsAddressText(""));
  EXPECT_FALSE(IsAddressText("localhost"));
  EXPECT_FALSE(IsAddressText("10.0.0.1a"));
  EXPECT_FALSE(IsAddressText("-1.2.3.4"));
}

TEST(StartupText, DebugSwitchIsAnyNonZeroNumber) {
  const struct {
    const char* text;
    int on;
  } cases[] = {
      {"1", 1},
      {"  7", 1},
      {"-3", 1},
      {"+2", 1},
      {"007", 1},
      {"12abc", 1},
      {"99999999999999999999999", 1},
      {"0", 0},
      {"-0", 0},
      {"000", 0},
      {"", 0},
      {"yes", 0},
      {"0x10", 0},
      {"- 1", 0},
      {"+-1", 0},
      {"\x01", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.on, ParseDebugSwitch(c.text));
  }
}

TEST(StartupText, LogDirectoryLosesTrailingBackslashUnlessDriveRoot) {
  const struct {
    const char* given;
    const char* used;
  } cases[] = {
      {"C:\\logs\\", "C:\\logs"}, {"C:\\logs", "C:\\logs"}, {"C:\\", "C:\\"},
      {"D:\\\\", "D:\\"},         {"ab\\", "ab\\"},         {"", ""},
      {"C:\\x\\\\", "C:\\x\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    char path[kTextSize];
    strcpy(path, c.given);
    TrimLogDirectory(path);
    EXPECT_STREQ(c.used, path);
  }
}

TEST(StartupText, RouteValueNamesAndCheckpoints) {
  char name[16];
  FormatRouteValueName(7, 1, name, sizeof(name));
  EXPECT_STREQ("Route 7", name);
  FormatRouteValueName(39, 0, name, sizeof(name));
  EXPECT_STREQ("Route39", name);

  // Route 0 repeats the main function's checkpoint 2; every later report
  // rises above the one before.
  EXPECT_EQ(2u, RouteCheckpoint(0));
  EXPECT_EQ(3u, ListenerWaitCheckpoint(0));
  EXPECT_EQ(4u, RouteCheckpoint(1));
  EXPECT_EQ(81u, ListenerWaitCheckpoint(39));
  for (int i = 0; i < kRouteCount; ++i) {
    EXPECT_LT(RouteCheckpoint(i), ListenerWaitCheckpoint(i));
    if (i > 0) {
      EXPECT_LT(ListenerWaitCheckpoint(i - 1), RouteCheckpoint(i));
    }
  }
}

TEST(StartupText, ListenerStateReadsListeningOrFailed) {
  EXPECT_EQ(kListenerStarting, ClassifyListenerState(1));
  EXPECT_EQ(kListenerStarting, ClassifyListenerState(0x40 | 2));
  EXPECT_EQ(kListenerListening, ClassifyListenerState(0x40 | 7));
  EXPECT_EQ(kListenerListening, ClassifyListenerState(0x20 | 7));
  EXPECT_EQ(kListenerFailed, ClassifyListenerState(0x80 | 2));
  EXPECT_EQ(kListenerFailed, ClassifyListenerState(0x80 | 7));        // listen failed after bind
  EXPECT_EQ(kListenerStarting, ClassifyListenerState(0x40 | 0x100));  // code 0, other flags
}

}  // namespace
