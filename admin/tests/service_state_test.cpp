#include "service_state.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {

TEST(ServiceStateText, EveryStateHasAFifteenCharacterText) {
  const char* expected[] = {"Stopped",     "Starting...", "Stopping...", "Running",
                            "Resuming...", "Pausing...",  "Paused"};
  for (unsigned long state = 1; state <= 7; state++) {
    const char* text = ServiceStateText(state);
    ASSERT_NE(text, nullptr) << state;
    EXPECT_EQ(strlen(text), 15u) << state;
    EXPECT_EQ(strncmp(text, expected[state - 1], strlen(expected[state - 1])), 0) << text;
  }
  EXPECT_EQ(ServiceStateText(0), nullptr);
  EXPECT_EQ(ServiceStateText(8), nullptr);
}

TEST(FormatStatusLine, EveryLineCoversTheLongestOne) {
  struct Case {
    int result;
    unsigned long state;
    const char* line;
  } cases[] = {
      {1, 4, "Status   : Running          "}, {0, 1, "Status   : Stopped          "},
      {0, 3, "Status   : Stopping...      "}, {-1, 4, "Status   : (invalid Service)"},
      {1, 9, "Status   : (invalid Service)"},  // a state the table does not hold
  };
  for (const Case& c : cases) {
    char line[64];
    FormatStatusLine(c.result, c.state, line, sizeof line);
    EXPECT_STREQ(line, c.line);
  }
  char line[64];
  FormatServiceLine("PasarelSvc", line, sizeof line);
  EXPECT_STREQ(line, "Service  : PasarelSvc");
}

}  // namespace
