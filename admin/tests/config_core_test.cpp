/*
 * Tests the route and configuration helpers of config_core: reading and writing a route's text,
 * choosing slots in the route table for an add or a delete, and the Debug and Log Dir lines. Each
 * test builds its input directly and checks exact text or numbers, so the expected strings show
 * the formats the editor shows and reads.
 */
#include "config_core.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace {

TEST(RouteLines, ARouteIsShownWithItsNumberInTwoColumns) {
  st_ruta route = {};
  ASSERT_TRUE(ParseRouteText("8080 10.0.0.5 80", &route));
  char line[200];
  FormatRouteLine(0, route, line, sizeof line);
  // The route number is right-aligned in two columns, so route 0 gets an extra blank that route 39
  // does not.
  EXPECT_STREQ(line, "Route  0 : From local port 8080 to IP 10.0.0.5 port 80");
  FormatRouteLine(39, route, line, sizeof line);
  EXPECT_STREQ(line, "Route 39 : From local port 8080 to IP 10.0.0.5 port 80");

  char text[260];
  FormatRouteText(8080, "10.0.0.5", 80, text, sizeof text);
  EXPECT_STREQ(text, "8080 10.0.0.5 80");
}

TEST(ParseRouteText, FieldsTheTextDoesNotHoldAreZeroAndEmpty) {
  struct Case {
    const char* text;
    bool complete;
    int portori;
    const char* ipadd;
    int portdes;
  } cases[] = {
      {"  25 mail.example.com 2525 trailing", true, 25, "mail.example.com", 2525},
      {"-1 h 70000", true, -1, "h", 70000},
      {"8080 host", false, 8080, "host", 0},
      {"x 1.2.3.4 80", false, 0, "", 0},
      {"", false, 0, "", 0},
  };
  for (const Case& c : cases) {
    // The route starts with an earlier load's values, so each case shows that fields the text does
    // not hold become 0 or empty rather than keeping old values. Ports are not range-checked (-1,
    // 70000), and once a field fails, as "x" does, no later field is read.
    st_ruta route = {"Route 1", 11, "old.host", 22};  // what an earlier load left
    EXPECT_EQ(ParseRouteText(c.text, &route), c.complete) << c.text;
    EXPECT_EQ(route.portori, c.portori) << c.text;
    EXPECT_STREQ(route.ipadd, c.ipadd) << c.text;
    EXPECT_EQ(route.portdes, c.portdes) << c.text;
  }
}

TEST(ParseRouteText, AHostLongerThanTheFieldIsCut) {
  const std::string host(120, 'h');
  const std::string text = "1 " + host + " 2";
  st_ruta route = {};
  EXPECT_FALSE(ParseRouteText(text.c_str(), &route));
  // A 120-character host is cut to 49 characters and the parse reports failure, yet both ports
  // around it are still read.
  EXPECT_EQ(std::string(route.ipadd), host.substr(0, 49));
  EXPECT_EQ(route.portori, 1);
  EXPECT_EQ(route.portdes, 2);

  EXPECT_TRUE(RouteHostFits(std::string(49, 'a').c_str()));
  EXPECT_FALSE(RouteHostFits(std::string(50, 'a').c_str()));
  EXPECT_FALSE(RouteHostFits(""));
}

// A slot holding a name counts as taken; ClearRoutes frees every slot.
void Fill(st_ruta table[kRouteCount], int number, const char* name) {
  snprintf(table[number].rutaid, sizeof table[number].rutaid, "%s", name);
}

TEST(RouteTable, AnAddTakesTheLowestNumberFreeAtTheLastLoad) {
  st_ruta table[kRouteCount];
  ClearRoutes(table);
  EXPECT_EQ(LowestFreeRoute(table), 0);
  Fill(table, 0, "Route 0");
  Fill(table, 1, "Route1");
  Fill(table, 3, "Route 3");
  EXPECT_EQ(LowestFreeRoute(table), 2);
  for (int i = 0; i < kRouteCount; i++) Fill(table, i, "Route x");
  // A full table gives kRouteCount, meaning no slot is free.
  EXPECT_EQ(LowestFreeRoute(table), kRouteCount);
  ClearRoutes(table);
  EXPECT_EQ(LowestFreeRoute(table), 0);
}

TEST(RouteTable, ADeleteRemovesTheNameTheRouteWasFoundUnder) {
  st_ruta table[kRouteCount];
  ClearRoutes(table);
  Fill(table, 2, "Route 2");
  Fill(table, 5, "Route5");
  Fill(table, 7, "ROUTE 7");
  struct Case {
    int number;
    int slot;
    const char* name;
  } cases[] = {{2, 2, "Route 2"},         {5, 5, "Route5"},           {7, 7, "Route 7"},
               {3, kRouteCount, nullptr}, {-1, kRouteCount, nullptr}, {40, kRouteCount, nullptr}};
  for (const Case& c : cases) {
    char name[kRouteFieldSize];
    EXPECT_EQ(FindRouteToDelete(table, c.number, name, sizeof name), c.slot) << c.number;
    if (c.name) {
      EXPECT_STREQ(name, c.name);
    }
  }
}

TEST(ConfigurationLines, DebugAndLogDirectory) {
  struct Case {
    const char* text;
    bool active;
  } cases[] = {{"1", true},  {"2", true},    {"-1", true}, {" 3", true},
               {"0", false}, {"yes", false}, {"", false},  {"\x01", false}};
  for (const Case& c : cases) {
    EXPECT_STREQ(DebugLine(c.text), c.active ? "Debug    : Active" : "Debug    : Inactive")
        << c.text;
  }
  char line[300];
  // The default adds "\PasarelLogs" to the given directory; an empty directory leaves only the
  // label.
  FormatDefaultLogDirLine("C:\\windows\\system32", line, sizeof line);
  EXPECT_STREQ(line, "Log Dir  : C:\\windows\\system32\\PasarelLogs");
  FormatLogDirLine("", line, sizeof line);
  EXPECT_STREQ(line, "Log Dir  : ");
}

}  // namespace
