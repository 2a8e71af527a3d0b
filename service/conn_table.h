// The connection table: the one process-wide owner of every listener and
// connection record, with its reaper and the daily connection log.
//
// Threads and locks of the relay core
// -----------------------------------
// Threads: the service's own (start-up, CloseAllTasks), one per listener, one
// relay thread per connection record, and the table's reaper.
//
// Locks, in the order they are taken: a thread that holds one takes only
// those below it.
//  1. serverLock: the server slots. CloseAllTasks holds it throughout.
//  2. a listener's guard: its listening socket. The listener thread holds it
//     for its set-up and for each hand-over of an accepted connection;
//     RequestListenerStop takes it to close the socket.
//  3. clientLock: the client slots, the connection log, a reaper pass. A
//     hand-over takes it (under the listener's guard), the reaper for each
//     pass, CloseAllTasks once every listener has ended: so StopListener is
//     never called with it held, or a listener inside a hand-over could not
//     finish.
//  4. a connection's guard: its two sockets, its trace file and `released`.
//     The relay thread holds it for everything it does with them except the
//     wait for data (the select in WaitReadable) and the connect;
//     CloseConnection takes it to release them. So no relay thread writes to
//     a closed trace file or a released socket.
//  The trace's name lock and the C runtime's stream and heap locks come last:
//  task threads take them only under their guard.
//
// Ending a thread by force: only a thread that did not end by itself within
// kStopWaitMs of being asked, and only while the caller holds that thread's
// guard (StopTaskThread). A thread that is not in its guard holds no lock (see
// above), and a lock owned by a terminated thread would block every later
// caller for good. The reaper is the one exception: CloseAllTasks ends it by
// force while holding the client lock, when the reaper is either sleeping
// between passes or waiting for that lock, and so owns none.
//
// Nothing outside this table takes serverLock or clientLock or reads the
// slots: the functions below hand out what callers need.
#pragma once

#include <functional>

#include "connection.h"
#include "listener.h"

constexpr int kClientSlotCount = 600;
constexpr int kNoClientSlot = 600;
constexpr int kServerSlotCount = 40;
constexpr int kNoServerSlot = 40;
constexpr int kReadyConnections = 5;  // idle records made at initialisation
constexpr DWORD kReaperPeriodMs = 5200;
// The C runtime's stream limit: one trace stream per connection slot, the
// connection log and the standard streams fit with room to spare (2048 is the
// most the runtime allows).
constexpr int kMaxStreams = 2048;
static_assert(kMaxStreams >= kClientSlotCount + 1 + 3, "a stream for every traced connection");

// The states of a client slot, as ClientSlotState reads them.
enum : int32_t {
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
  char currentLogName[kTextSize];
  char logDirectory[kTextSize];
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
// The record of a client slot (nullptr for a free slot or an index outside
// 0..599). The record stays valid until the slot is freed.
vcsock* ClientSlotRecord(ConnectionTable* table, int index);
// The state of a client slot (kSlotFree for an index outside 0..599).
int32_t ClientSlotState(ConnectionTable* table, int index);
// How many client slots are in use.
int CountClientSlotsInUse(ConnectionTable* table);
// Calls visit for every client slot in turn, under the client lock: a record
// seen there is not freed before visit returns.
void VisitClientSlots(ConnectionTable* table,
                      const std::function<void(int index, ClientSlot& slot)>& visit);
// The listener's hand-over of an accepted connection (its ConnectionHandOver):
// a client slot, the connection log's line, the connection prepared and its
// relay thread woken. 1: handed over; 0: refused (no slot), socket closed.
int HandOverConnection(vssock* listener, SOCKET acceptedSocket, const sockaddr_in* peerAddress);
// 0 for an index outside 0..599, else 1.
int FreeClientSlot(ConnectionTable* table, int index);
// One reaper pass; returns 1.
int ReapFinishedClients(ConnectionTable* table);
DWORD WINAPI ReaperThread(LPVOID argument);
// 0 when connection logging is off, else 1 (also when no file could be opened).
int LogConnection(ConnectionTable* table, const char* text);
// LogConnection at a given local time.
int LogConnectionAt(ConnectionTable* table, const char* text, const LocalClock& clock);
// Closes every connection and listener, stops the reaper, closes the log;
// returns 1. Returns at once on a table that was never initialised.
int CloseAllTasks(ConnectionTable* table);
