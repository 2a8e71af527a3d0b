/*
 * Checks the service state helpers as plain functions, without a service manager. ServiceStateText
 * maps states 1 to 7 to fixed-width texts, StateAfterRefusal turns a refused interrogation's error
 * code and optional queried state into a result and a state, and FormatStatusLine builds a padded
 * status line from those.
 */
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
    // Only the expected word is compared, so the rest of the 15 characters (eight for "Running")
    // can be any padding.
    EXPECT_EQ(strncmp(text, expected[state - 1], strlen(expected[state - 1])), 0) << text;
  }
  // States 0 and 8 fall just outside the table on both sides.
  EXPECT_EQ(ServiceStateText(0), nullptr);
  EXPECT_EQ(ServiceStateText(8), nullptr);
}

TEST(StateAfterRefusal, TheManagersRecordTellsStartingFromStopping) {
  struct Case {
    unsigned long error;
    bool queried;
    unsigned long queriedState;
    int result;
    unsigned long state;
  } cases[] = {
      {1062, false, 0, 0, 1},  // not running: stopped
      {1061, true, 2, 0, 2},   // starting
      {1061, true, 3, 0, 3},   // stopping
      {1061, true, 4, 0, 4},   // running by the time the manager was asked
      {1061, false, 0, 0, 3},  // the manager could not be asked either: stopping
      {1052, true, 2, -1, 0},  // any other refusal: no state (0)
      {6, false, 0, -1, 0},    // (the handle is not valid)
  };
  for (const Case& c : cases) {
    // The result and the state are checked separately, so a case can fail on either one.
    const RefusedInterrogation refused = StateAfterRefusal(c.error, c.queried, c.queriedState);
    EXPECT_EQ(refused.result, c.result) << c.error << " " << c.queriedState;
    EXPECT_EQ(refused.state, c.state) << c.error << " " << c.queriedState;
  }
}

TEST(FormatStatusLine, EveryLineCoversTheLongestOne) {
  struct Case {
    int result;
    unsigned long state;
    const char* line;
  } cases[] = {
      {1, 4, "Status   : Running          "},
      {0, 1, "Status   : Stopped          "},
      {0, 3, "Status   : Stopping...      "},
      {0, 2, "Status   : Starting...      "},
      {-1, 4, "Status   : (invalid Service)"},
      {1, 9, "Status   : (invalid Service)"},  // a state the table does not hold
  };
  for (const Case& c : cases) {
    char line[64];
    // Every expected line is 28 characters, the length of the "(invalid Service)" line, so shorter
    // state texts are padded with spaces.
    FormatStatusLine(c.result, c.state, line, sizeof line);
    EXPECT_STREQ(line, c.line);
  }
  char line[64];
  FormatServiceLine("PasarelSvc", line, sizeof line);
  EXPECT_STREQ(line, "Service  : PasarelSvc");
}

}  // namespace
