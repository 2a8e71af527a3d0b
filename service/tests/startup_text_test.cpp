// The text rules of the service's parameters and its start-up checkpoints.
#include "startup_text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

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

// tests/route_cases.tsv: route texts with what Quendar makes of each, which
// the launcher's check (scripts/route_check.py) is held to as well.
struct RouteCaseRow {
  int line;
  std::string text;
  std::string quendar;
  std::string reason;
};

// Reads \t, \n, \\ and \xHH in a text of the table; false on any other
// backslash.
bool UnescapeCaseText(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out->push_back(in[i]);
      continue;
    }
    const char kind = i + 1 < in.size() ? in[i + 1] : '\0';
    if (kind == 't' || kind == 'n' || kind == '\\') {
      out->push_back(kind == 't' ? '\t' : kind == 'n' ? '\n' : '\\');
      i += 1;
    } else if (kind == 'x' && i + 3 < in.size() &&
               isxdigit(static_cast<unsigned char>(in[i + 2])) &&
               isxdigit(static_cast<unsigned char>(in[i + 3]))) {
      out->push_back(static_cast<char>(std::stoi(in.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

// The table's rows after its comments and its heading; a row that cannot be
// read fails the test where it stands.
std::vector<RouteCaseRow> ReadRouteCases() {
  // This file is service/tests/startup_text_test.cpp; the table is two
  // folders up, in tests/.
  std::string path = __FILE__;
  for (int up = 0; up < 3; ++up) path.erase(path.find_last_of("/\\"));
  path += "/tests/route_cases.tsv";
  std::ifstream file(path);
  EXPECT_TRUE(file.is_open()) << path;
  std::vector<RouteCaseRow> rows;
  std::string line;
  int number = 0;
  bool heading = false;
  while (std::getline(file, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();  // a checkout with CR LF
    if (line.empty() || line[0] == '#') continue;
    if (!heading) {
      EXPECT_EQ("text\tquendar\tlauncher\treason", line) << path << ":" << number;
      heading = true;
      continue;
    }
    std::vector<std::string> fields;
    size_t from = 0;
    for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
      fields.push_back(line.substr(from, tab - from));
    fields.push_back(line.substr(from));
    RouteCaseRow row{number, "", "", ""};
    if (fields.size() != 4 || !UnescapeCaseText(fields[0], &row.text)) {
      ADD_FAILURE() << path << ":" << number << ": four columns and a readable text expected";
      continue;
    }
    row.quendar = fields[1];
    row.reason = fields[3];
    rows.push_back(row);
  }
  return rows;
}

// What Quendar makes of a route text as it starts the route: the route text
// read, then a host of digits and points taken as a dotted quad, any other
// host looked up by name.
std::string QuendarReading(const char* text) {
  RouteText route;
  if (!ParseRouteText(text, &route)) return "refuses";
  if (!IsAddressText(route.host)) return "name";
  int32_t quad[4];
  return ParseDottedQuad(route.host, quad) ? "address" : "refuses";
}

TEST(StartupText, RouteCaseTableIsQuendarsReading) {
  const std::vector<RouteCaseRow> rows = ReadRouteCases();
  ASSERT_FALSE(rows.empty());
  for (const RouteCaseRow& row : rows) {
    SCOPED_TRACE("tests/route_cases.tsv:" + std::to_string(row.line) + ": " + row.reason);
    EXPECT_EQ(row.quendar, QuendarReading(row.text.c_str()));
  }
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
