// The connection table: the one process-wide owner of every listener and
// connection record, with its reaper and the daily connection log.
#pragma once

#include "relay.h"

constexpr int kClientSlotCount = 600;
constexpr int kNoClientSlot = 600;
constexpr int kServerSlotCount = 40;
constexpr int kNoServerSlot = 40;
constexpr int kReadyConnections = 5;     // idle records made at initialisation
constexpr DWORD kReaperPeriodMs = 5200;
// The C runtime's stream limit: one trace stream per connection slot, the
// connection log and the standard streams fit with room to spare (2048 is the
// most the runtime allows).
constexpr int kMaxStreams = 2048;
static_assert(kMaxStreams >= kClientSlotCount + 1 + 3, "a stream for every traced connection");

enum ClientSlotState : int32_t {
  kSlotFree = 0,
  kSlotIdle = 1,   // a record with a suspended relay thread waits to be used
  kSlotInUse = 2,  // relaying, or ended and waiting for the reaper
};

struct ClientSlot {
  vcsock* record;
  volatile int32_t state;
};

struct ServerSlot {
  vssock* record;
};

// Zero-initialised static storage is a valid "never initialised" table.
struct ConnectionTable {
  ClientSlot clients[kClientSlotCount];
  ServerSlot servers[kServerSlotCount];
  FILE* logFile;
  HANDLE reaper;
  int32_t logConnections;
  char currentLogName[kRelayTextSize];
  char logDirectory[kRelayTextSize];
  CRITICAL_SECTION clientLock;  // client slots, connection log, a reaper pass
  CRITICAL_SECTION serverLock;  // server slots
  volatile LONG initialised;    // the locks exist; CloseAllTasks has work to do
};

// 0 when the reaper thread could not be created (the table then works without
// reaper, ready records and connection log).
int InitConnectionTable(ConnectionTable* table, int logConnections, const char* logDirectory);
// A server slot index, or kNoServerSlot.
int AllocateServerSlot(ConnectionTable* table);
// The listener record of a server slot, or nullptr.
vssock* ServerSlotRecord(ConnectionTable* table, int index);
// An idle client slot index, or kNoClientSlot.
int AllocateClientSlot(ConnectionTable* table);
// A client slot in use with its record reset, or kNoClientSlot.
int TakeClientSlot(ConnectionTable* table);
// 0 for an index outside 0..599, else 1.
int FreeClientSlot(ConnectionTable* table, int index);
// One reaper pass; returns 1.
int ReapFinishedClients(ConnectionTable* table);
DWORD WINAPI ReaperThread(LPVOID table);
// 0 when connection logging is off, else 1 (also when no file could be opened).
int LogConnection(ConnectionTable* table, const char* text);
// LogConnection at a given local time.
int LogConnectionAt(ConnectionTable* table, const char* text, const LocalClock& clock);
// Closes every connection and listener, stops the reaper, closes the log;
// returns 1. Returns at once on a table that was never initialised.
int CloseAllTasks(ConnectionTable* table);
