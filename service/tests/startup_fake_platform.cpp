/*
 * Swaps the service's platform calls for fakes that record each call into a Recorder and fail when
 * a test asks. SetUp saves the live table, points the file-scope recorder at the fixture's rec_,
 * installs the fakes and resets the shared status globals. TearDown restores the table, closes any
 * StopEvent a test created and clears the pointer. Every fake dereferences recorder, so they may
 * run only between SetUp and TearDown.
 */
#include "startup_fake_platform.h"

namespace {

Recorder* recorder;
// The fakes hand out these handles and compare incoming handles to them, so a call made on any
// other handle shows up in calls or as a refused status report.
const HANDLE kFakeLog = reinterpret_cast<HANDLE>(0x4242);
const SERVICE_STATUS_HANDLE kFakeStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(0x5151);

HANDLE WINAPI FakeRegister(LPCSTR server, LPCSTR source) {
  // A null server is recorded as "-", so a local registration reads "register - Pasarelsvc".
  recorder->calls.push_back(std::string("register ") + (server ? server : "-") + " " + source);
  return recorder->registerFails ? nullptr : kFakeLog;
}

BOOL WINAPI FakeReport(HANDLE log, WORD type, WORD category, DWORD id, PSID user, WORD count,
                       DWORD dataSize, LPCSTR* strings, LPVOID) {
  // Only the first insertion string is kept as text; a count of 0 records an empty text.
  recorder->calls.push_back(log == kFakeLog ? "report" : "report on a wrong handle");
  recorder->events.push_back(
      {type, category, id, user, count, dataSize, count > 0 ? strings[0] : ""});
  return TRUE;
}

BOOL WINAPI FakeDeregister(HANDLE log) {
  recorder->calls.push_back(log == kFakeLog ? "deregister" : "deregister a wrong handle");
  return TRUE;
}

BOOL WINAPI FakeSetStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
  // The index is taken before the push, so the first report is 0, matching refuseReport's
  // numbering.
  const int index = static_cast<int>(recorder->statuses.size());
  recorder->statuses.push_back(*status);
  // The event and the atStopped callback fire before the result is chosen, so they fire even for a
  // report that is then refused.
  if (status->dwCurrentState == SERVICE_RUNNING && recorder->runningRecorded != nullptr) {
    SetEvent(recorder->runningRecorded);
  }
  if (status->dwCurrentState == SERVICE_STOPPED && recorder->atStopped) recorder->atStopped();
  DWORD error = recorder->statusError;
  // Later checks override earlier ones. With statusError ERROR_INVALID_DATA and refuseReport 1,
  // report 0 fails with ERROR_INVALID_DATA, report 1 fails with refuseError, and any report on a
  // foreign handle fails with ERROR_INVALID_HANDLE.
  if (index == recorder->refuseReport) error = recorder->refuseError;
  if (handle != kFakeStatusHandle) error = ERROR_INVALID_HANDLE;
  if (error == 0) return TRUE;
  SetLastError(error);
  return FALSE;
}

SERVICE_STATUS_HANDLE WINAPI FakeRegisterHandler(LPCSTR name, LPHANDLER_FUNCTION) {
  recorder->calls.push_back(std::string("handler ") + name);
  if (!recorder->handlerFails) return kFakeStatusHandle;
  SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
  return nullptr;
}

}  // namespace

std::vector<std::string> Recorder::texts() const {
  std::vector<std::string> all;
  for (const Event& e : events) all.push_back(e.text);
  return all;
}

void FakePlatform::SetUp() {
  saved_ = Platform;
  recorder = &rec_;
  // Aggregate initialization fills ServicePlatform's members in declaration order, so this list
  // must follow that order.
  Platform = {FakeRegister, FakeReport, FakeDeregister, FakeSetStatus, FakeRegisterHandler};
  ServiceStatus = SERVICE_STATUS{};
  // The fake handle is preset, so status reports made without registering a handler pass
  // FakeSetStatus's handle check.
  ServiceStatusHandle = kFakeStatusHandle;
  LastStatusError = 0;
  StopEvent = nullptr;
}

void FakePlatform::TearDown() {
  Platform = saved_;
  if (StopEvent != nullptr) CloseHandle(StopEvent);
  StopEvent = nullptr;
  ServiceStatusHandle = nullptr;
  recorder = nullptr;
}
