// Helpers for the relay core's tests under Wine: loopback servers that play
// the route's destination, clients, waits with deadlines, files.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "connection.h"
#include "listener.h"

// Every wait in these tests is bounded.
constexpr DWORD kWaitMs = 10000;
// A reaper pass comes every 5.2 s; a slot must be freed within one pass.
constexpr DWORD kReaperWaitMs = 5200 + 3000;

// Marks a place where a test accepts what Wine does in place of Windows,
// and prints the divergence each time it is seen.
void WineAllows(const char* divergence);
bool RunningUnderWine();

// The thread information block of a thread of this process (its stack's
// bounds), or NULL.
NT_TIB* ThreadBlockOf(HANDLE thread);
// The bytes of address space reserved for the stack of a thread of this
// process (the whole allocation its stack lies in), read from its thread
// block; 0 when it cannot be read.
size_t StackReservationOf(HANDLE thread);
// Runs routine(argument) on this thread after painting the 48 KiB of stack
// below the caller, and sets *used to how far below the stack's top the
// routine wrote (0 when the paint was not found). Run on a thread of
// CreateTaskThread, which reserves 64 KiB on Windows; the routine's code.
DWORD RunOnPaintedStack(LPTHREAD_START_ROUTINE routine, void* argument, size_t* used);

bool WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs = kWaitMs);

int FreePort();
// A blocking client connected to 127.0.0.1:port, or INVALID_SOCKET; with
// receiveBuffer > 0, its receive buffer is set to that many bytes first.
SOCKET ConnectLoopback(int port, int receiveBuffer = 0);
int LocalPortOf(SOCKET socket);
bool SendAll(SOCKET socket, const char* data, size_t size);
// Receives exactly size bytes, or fewer when the peer closes or the time runs out.
std::string ReceiveExactly(SOCKET socket, size_t size, DWORD timeoutMs = kWaitMs);
// True when the peer has closed (recv gives 0 or an error) within timeoutMs.
bool SeesClose(SOCKET socket, DWORD timeoutMs);

DestinationAddress Loopback(int port);
// A unique new folder under the temporary directory, without trailing backslash.
std::string MakeTempDirectory(const char* tag);
std::string ReadWholeFile(const std::string& path);
bool FileExists(const std::string& path);
std::vector<std::string> FilesIn(const std::string& directory, const char* pattern);

// A process-local copy of a thread handle that stays valid after the owner
// closes its own, to read the exit code later.
HANDLE KeepHandle(HANDLE thread);
DWORD ExitCodeOf(HANDLE thread);

// A destination on 127.0.0.1 run by a thread of the test.
class TestServer {
 public:
  enum Kind {
    kEcho,         // sends back whatever it receives, until the peer closes
    kCloseAtOnce,  // accepts and closes at once
    kHold,         // listens with a big backlog and never accepts
    kFlood,        // sends FloodByte(0), FloodByte(1), ... until the peer goes
  };
  explicit TestServer(Kind kind);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  static DWORD WINAPI AcceptLoop(LPVOID argument);
  static DWORD WINAPI Echo(LPVOID argument);
  static DWORD WINAPI Flood(LPVOID argument);
  Kind kind_;
  SOCKET listening_ = INVALID_SOCKET;
  int port_ = 0;
  HANDLE thread_ = nullptr;
  std::atomic<int> accepted_{0};
  CRITICAL_SECTION lock_;
  std::vector<SOCKET> open_;
  std::vector<HANDLE> echoes_;
};

// The byte at `offset` of a flood: a sequence that shows a lost, doubled or
// reordered block wherever it happens.
char FloodByte(size_t offset);

// One trace record as read back from a trace file.
struct TracedBlock {
  std::string from;  // "a.b.c.d:port"
  std::string to;
  std::string bytes;
};
// Parses a whole trace file; false when a line is not in the trace format.
bool ParseTrace(const std::string& text, std::vector<TracedBlock>* blocks);
