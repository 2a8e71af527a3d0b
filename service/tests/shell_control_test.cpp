// What the service does with each control in each state it reports.
#include "shell_control.h"

#include <gtest/gtest.h>

namespace {

// A shutdown of the system runs the same stop sequence as a stop.
TEST(ShellControl, StopAndShutdownReportStopPendingAndSignal) {
  for (uint32_t control : {kControlStop, kControlShutdown}) {
    for (uint32_t state :
         {kServiceRunning, kServicePaused, kServiceStartPending, kServiceStopPending}) {
      SCOPED_TRACE(testing::Message() << "control " << control << " in state " << state);
      ControlAction a = DecideServiceControl(control, state);
      EXPECT_EQ(kServiceStopPending, a.state);
      EXPECT_EQ(1u, a.checkpoint);
      EXPECT_EQ(3000u, a.waitHint);
      EXPECT_FALSE(a.keepProgress);
      EXPECT_TRUE(a.signalStop);
      EXPECT_FALSE(a.logCannotPause);
    }
  }
}

TEST(ShellControl, ReportedStateAfterEachControl) {
  const uint32_t kUserControl = 200;
  const struct {
    uint32_t control;
    uint32_t from;
    uint32_t to;
    int keep;
    int warn;
  } cases[] = {
      // A pause while running only changes the reported state, with a warning.
      {kControlPause, kServiceRunning, kServicePaused, 0, 1},
      {kControlPause, kServicePaused, kServicePaused, 1, 0},
      {kControlContinue, kServicePaused, kServiceRunning, 0, 0},
      {kControlContinue, kServiceRunning, kServiceRunning, 0, 0},
      // Interrogation and unknown controls answer with the state as it is.
      {kControlInterrogate, kServiceRunning, kServiceRunning, 1, 0},
      {kControlInterrogate, kServicePaused, kServicePaused, 1, 0},
      {kControlInterrogate, kServiceStopPending, kServiceStopPending, 1, 0},
      {kUserControl, kServicePaused, kServicePaused, 1, 0},
      // Nothing but a stop leaves a starting or stopping service.
      {kControlPause, kServiceStopPending, kServiceStopPending, 1, 0},
      {kControlContinue, kServiceStopPending, kServiceStopPending, 1, 0},
      {kControlPause, kServiceStartPending, kServiceStartPending, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "control " << c.control << " in state " << c.from);
    ControlAction a = DecideServiceControl(c.control, c.from);
    EXPECT_EQ(c.to, a.state);
    EXPECT_EQ(c.keep, a.keepProgress);
    EXPECT_EQ(c.warn, a.logCannotPause);
    EXPECT_FALSE(a.signalStop);
    if (!c.keep) {
      EXPECT_EQ(0u, a.checkpoint);
      EXPECT_EQ(0u, a.waitHint);
    }
  }
}

TEST(ShellControl, StoppedExitCodes) {
  const struct {
    const char* name;
    uint32_t refused;
    uint32_t startError;
    int noRouteListens;
    uint32_t win32;
    uint32_t specific;
  } cases[] = {
      {"a run that started and was stopped", 0, 0, 0, 0, 0},
      {"no route listens", 0, 0, 1, 1066, 100},
      {"a refused report keeps its code", 1234, 0, 0, 1234, 0},
      {"a refused report during a start without routes", 1234, 0, 1, 1234, 0},
      {"the stop event could not be created", 0, 8, 0, 8, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoppedExitCodes codes = DecideStoppedExitCodes(c.refused, c.startError, c.noRouteListens);
    EXPECT_EQ(c.win32, codes.win32ExitCode);
    EXPECT_EQ(c.specific, codes.serviceSpecificExitCode);
  }
}

}  // namespace
