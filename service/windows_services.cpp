#include "windows_services.h"

#include <winsock2.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "event_messages.h"
#include "startup_text.h"

static_assert(kEventError == EVENTLOG_ERROR_TYPE, "event types as Windows numbers them");
static_assert(kEventWarning == EVENTLOG_WARNING_TYPE, "event types as Windows numbers them");
static_assert(kEventInformation == EVENTLOG_INFORMATION_TYPE,
              "event types as Windows numbers them");
static_assert(kTextSize == MAX_PATH, "text buffers are MAX_PATH long");

SERVICE_STATUS ServiceStatus;
SERVICE_STATUS_HANDLE ServiceStatusHandle;
HANDLE StopEvent;
DWORD LastStatusError;

ServicePlatform Platform = {RegisterEventSourceA, ReportEventA, DeregisterEventSource,
                            SetServiceStatus, RegisterServiceCtrlHandlerA};

static constexpr char kParametersKey[] =
    "SYSTEM\\CurrentControlSet\\Services\\" QUENDAR_SERVICE_NAME "\\Parameters";

BOOL ReadParameter(const char* name, char* buffer) {
  buffer[0] = '\0';
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return FALSE;
  // Room for 259 bytes, so that the NUL always fits after the data. A value
  // that does not fit is refused by the query and counts as absent.
  DWORD size = kTextSize - 1;
  DWORD type = 0;
  LONG result = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (result != ERROR_SUCCESS || size > kTextSize - 1) return FALSE;
  buffer[size] = '\0';
  return TRUE;
}

BOOL ResolveHost(const char* host, char* dotted) {
  if (IsAddressText(host)) {
    snprintf(dotted, kTextSize, "%s", host);
    return TRUE;
  }
  // Routes are resolved one after another by the one start-up thread, and
  // each result is copied before the next call.
  hostent* entry = gethostbyname(host);  // NOLINT(concurrency-mt-unsafe)
  if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != 4 ||
      entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr)
    return FALSE;
  const unsigned char* a = reinterpret_cast<const unsigned char*>(entry->h_addr_list[0]);
  snprintf(dotted, kTextSize, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  return TRUE;
}

WORD CheckSocketSupport() {
  WSADATA data;
  if (WSAStartup(0x0002, &data) != 0) return 0;
  if (LOBYTE(data.wVersion) == 2 && HIBYTE(data.wVersion) == 0) return data.wVersion;
  WSACleanup();
  return 0;
}

void LogServiceEvent(const char* text, WORD type, DWORD eventId) {
  // Registered afresh for every event: no state to share between threads.
  HANDLE log = Platform.registerEventSource(nullptr, QUENDAR_SERVICE_NAME);
  if (log == nullptr) return;
  LPCSTR strings[1] = {text};
  Platform.reportEvent(log, type, 0, eventId, nullptr, 1, 0, strings, nullptr);
  Platform.deregisterEventSource(log);
}

void ReportEventMessage(int message, ...) {
  if (message < 0 || message >= kEventMessageCount) return;
  char text[kTextSize];
  va_list args;
  va_start(args, message);
  FormatEventMessageV(text, sizeof(text), message, args);
  va_end(args);
  const EventMessage row = static_cast<EventMessage>(message);
  LogServiceEvent(text, static_cast<WORD>(EventMessageType(row)),
                  static_cast<DWORD>(EventMessageId(row)));
}

BOOL UpdateServiceStatus(DWORD state, DWORD exitCode, DWORD checkpoint, DWORD waitHint) {
  // While it starts the service takes no control; after that it takes stop,
  // pause and continue, and the shutdown of the system, which it treats as a
  // stop: without it Windows ends the process at shutdown with whatever the
  // traces and the log still hold unwritten.
  ServiceStatus.dwControlsAccepted =
      state == SERVICE_START_PENDING
          ? 0
          : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
  ServiceStatus.dwCurrentState = state;
  ServiceStatus.dwWin32ExitCode = exitCode;
  ServiceStatus.dwCheckPoint = checkpoint;
  ServiceStatus.dwWaitHint = waitHint;
  BOOL reported = Platform.setServiceStatus(ServiceStatusHandle, &ServiceStatus);
  if (!reported) HandleStatusFailure();
  return reported;
}

void HandleStatusFailure() {
  LastStatusError = GetLastError();
  ReportEventMessage(kMsgStatusRefused, static_cast<long>(LastStatusError));
  HANDLE stop = StopEvent;
  if (stop != nullptr) SetEvent(stop);
}
