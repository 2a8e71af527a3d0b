// A stand-in for the event log and the Service Control Manager: records
// every event and status report, and refuses what a test asks it to.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "windows_services.h"

struct Recorder {
  bool registerFails = false;  // the event source cannot be registered
  bool handlerFails = false;   // the control handler cannot be registered
  DWORD statusError = 0;       // non-zero: every status report is refused with it
  int refuseReport = -1;       // this report (0 = first) is refused with refuseError
  DWORD refuseError = 0;
  HANDLE runningRecorded = nullptr;  // set, when given, once a running report is recorded
  std::function<void()> atStopped;   // called, when given, as a stopped report is made
  std::vector<std::string> calls;
  struct Event {
    WORD type;
    WORD category;
    DWORD id;
    PSID user;
    WORD strings;
    DWORD dataSize;
    std::string text;
  };
  std::vector<Event> events;
  std::vector<SERVICE_STATUS> statuses;
  std::vector<std::string> texts() const;
};

// Puts the fakes in place of the Windows calls and clears the shared
// service status for each test.
class FakePlatform : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  ServicePlatform saved_;
  Recorder rec_;
};
