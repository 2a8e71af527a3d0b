#include "startup_routes.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "listener.h"
#include "event_messages.h"
#include "startup_text.h"
#include "windows_services.h"

ConnectionTable RelayTable;

namespace {

constexpr DWORD kListenerPollMs = 500;

// The debug switch: "Debug" holding a non-zero decimal number.
int ReadDebugSwitch() {
  char value[kTextSize];
  return ReadParameter("Debug", value) ? ParseDebugSwitch(value) : 0;
}

// The log directory: "LogDir" as given (created, then trimmed of a trailing
// backslash), or "Pasarellogs" below the system directory when there is no
// such value. Only the last level is created; an existing directory or a
// missing parent is no error here.
void ReadLogDirectory(char* logPath) {
  logPath[0] = '\0';
  char value[kTextSize];
  if (ReadParameter("LogDir", value)) {
    snprintf(logPath, kTextSize, "%s", value);
    CreateDirectoryA(logPath, nullptr);
    TrimLogDirectory(logPath);
    return;
  }
  char system[kTextSize];
  UINT length = GetSystemDirectoryA(system, sizeof(system));
  if (length == 0 || length >= sizeof(system)) return;
  int written = snprintf(logPath, kTextSize, "%s\\Pasarellogs", system);
  if (written < 0 || static_cast<size_t>(written) >= kTextSize) {
    logPath[0] = '\0';
    return;
  }
  CreateDirectoryA(logPath, nullptr);
}

// The route text of one number: "Route N" first, "RouteN" only when the
// former is absent.
int ReadRouteValue(int number, char* text) {
  char name[32];
  FormatRouteValueName(number, 1, name, sizeof(name));
  if (ReadParameter(name, text)) return 1;
  FormatRouteValueName(number, 0, name, sizeof(name));
  return ReadParameter(name, text);
}

// Written by the listener thread without a lock; read as one whole word.
uint32_t ReadTaskState(const vssock* listener) { return listener->state; }

// Waits for a started listener to listen or fail, reporting the route's wait
// checkpoint every poll. A listener always ends up in one of the two, within
// the time a bind takes; no limit of our own.
ListenerProgress WaitForListener(int number, const vssock* listener) {
  ListenerProgress progress;
  while ((progress = ClassifyListenerState(ReadTaskState(listener))) == kListenerStarting) {
    UpdateServiceStatus(SERVICE_START_PENDING, 0, ListenerWaitCheckpoint(number), 3000);
    Sleep(kListenerPollMs);
  }
  return progress;
}

// Starts one route. Returns 1 when its listener listens; otherwise 0, with
// the route's reason in the event log.
int StartRoute(int number, const char* routeValue, int debugSwitch, const char* logPath) {
  RouteText route;
  char dotted[kTextSize];
  DestinationAddress destination;
  if (!ParseRouteText(routeValue, &route)) {
    ReportEventMessage(kMsgCannotReadRoute, number, routeValue);
    return 0;
  }
  if (!ResolveHost(route.host, dotted)) {
    ReportEventMessage(kMsgCannotResolve, route.host);
    return 0;
  }
  if (!ParseDottedQuad(dotted, destination.quad)) {
    ReportEventMessage(kMsgCannotReadRoute, number, routeValue);
    return 0;
  }
  destination.port = route.destinationPort;

  int slot = AllocateServerSlot(&RelayTable);
  if (slot < 0 || slot >= kServerSlotCount) {
    ReportEventMessage(kMsgNoServerSlot, dotted, route.destinationPort);
    return 0;
  }
  // The slot stays taken when the listener fails; close-all releases it.
  vssock* listener = ServerSlotRecord(&RelayTable, slot);
  if (listener == nullptr ||
      !StartListener(listener, route.localPort, &destination, debugSwitch, logPath)) {
    ReportEventMessage(kMsgNoListenerThread, dotted, route.destinationPort);
    return 0;
  }
  const int listening = WaitForListener(number, listener) == kListenerListening;
  ReportEventMessage(listening ? kMsgRouteReady : kMsgCannotBind, route.localPort, dotted,
                     route.destinationPort);
  return listening;
}

}  // namespace

int StartRoutes(int, char**) {
  const int debugSwitch = ReadDebugSwitch();
  char logPath[kTextSize];
  ReadLogDirectory(logPath);
  int listening = 0;

  // Connections are always logged. Without a reaper the table still works.
  InitConnectionTable(&RelayTable, 1, logPath);

  if (CheckSocketSupport() == 0) {
    printf("Fatal Error: No socket support seem to be installed. :-(\n");
    ReportEventMessage(kMsgNoSocketSupport);
    return 0;
  }

  for (int number = 0; number < kRouteCount; ++number) {
    UpdateServiceStatus(SERVICE_START_PENDING, 0, RouteCheckpoint(number), 3000);
    char routeValue[kTextSize];
    if (!ReadRouteValue(number, routeValue)) continue;
    listening += StartRoute(number, routeValue, debugSwitch, logPath);
  }
  return listening > 0;
}
