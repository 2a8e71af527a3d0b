#include "startup_routes.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "listener.h"
#include "startup_services.h"
#include "startup_text.h"

ConnectionTable RelayTable;

namespace {

constexpr DWORD kListenerPollMs = 500;

void LogMessage(EventMessage message, const char* text) {
  LogServiceEvent(text, static_cast<WORD>(EventMessageType(message)),
                  static_cast<DWORD>(EventMessageId(message)));
}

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

// Starts one route. Returns 1 when its listener listens.
int StartRoute(int number, const char* routeValue, int debugSwitch, const char* logPath) {
  char text[kTextSize];
  RouteText route;
  if (!ParseRouteText(routeValue, &route)) {
    FormatEventMessage(text, sizeof(text), kMsgCannotReadRoute, number, routeValue);
    LogMessage(kMsgCannotReadRoute, text);
    return 0;
  }
  char dotted[kTextSize];
  if (!ResolveHost(route.host, dotted)) {
    FormatEventMessage(text, sizeof(text), kMsgCannotResolve, route.host);
    LogMessage(kMsgCannotResolve, text);
    return 0;
  }
  DestinationAddress destination;
  if (!ParseDottedQuad(dotted, destination.quad)) {
    FormatEventMessage(text, sizeof(text), kMsgCannotReadRoute, number, routeValue);
    LogMessage(kMsgCannotReadRoute, text);
    return 0;
  }
  destination.port = route.destinationPort;

  int slot = AllocateServerSlot(&RelayTable);
  if (slot < 0 || slot >= kServerSlotCount) {
    FormatEventMessage(text, sizeof(text), kMsgNoServerSlot, dotted, route.destinationPort);
    LogMessage(kMsgNoServerSlot, text);
    return 0;
  }
  // The slot stays taken when the listener fails; close-all releases it.
  vssock* listener = ServerSlotRecord(&RelayTable, slot);
  if (listener == nullptr ||
      !StartListener(listener, route.localPort, &destination, debugSwitch, logPath)) {
    FormatEventMessage(text, sizeof(text), kMsgNoListenerThread, dotted, route.destinationPort);
    LogMessage(kMsgNoListenerThread, text);
    return 0;
  }
  // A listener always ends up listening or failed, within the time a bind
  // takes; no limit of our own.
  ListenerProgress progress;
  while ((progress = ClassifyListenerState(ReadTaskState(listener))) == kListenerStarting) {
    UpdateServiceStatus(SERVICE_START_PENDING, 0, ListenerWaitCheckpoint(number), 3000);
    Sleep(kListenerPollMs);
  }
  if (progress == kListenerFailed) {
    FormatEventMessage(text, sizeof(text), kMsgCannotBind, route.localPort, dotted,
                       route.destinationPort);
    LogMessage(kMsgCannotBind, text);
    return 0;
  }
  FormatEventMessage(text, sizeof(text), kMsgRouteReady, route.localPort, dotted,
                     route.destinationPort);
  LogMessage(kMsgRouteReady, text);
  return 1;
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
    char text[kTextSize];
    FormatEventMessage(text, sizeof(text), kMsgNoSocketSupport);
    LogMessage(kMsgNoSocketSupport, text);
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
