/*
 * Support for the relay tests: one global test environment starts Winsock before any test runs,
 * and another removes every folder MakeTempDirectory made once all tests are done. The socket
 * helpers bound each wait with select and GetTickCount deadlines. Stack use is measured by
 * painting stack bytes, running a routine, and finding the deepest byte it overwrote. TestServer
 * binds a free loopback port and, except for kHold, starts an accept thread that hands each
 * connection to its own echo or flood thread. ParseTrace reads trace files back into blocks.
 */
#include "relay_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace {

class WinsockSession : public ::testing::Environment {
 public:
  void SetUp() override {
    WSADATA data;
    // Requests Winsock 2.0; a failed start fails the environment's set-up.
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 0), &data));
  }
  void TearDown() override { WSACleanup(); }
};

// The pointer exists only so the registration runs during static initialisation, before the tests
// start; gtest then owns the environment.
const ::testing::Environment* const kWinsock =
    ::testing::AddGlobalTestEnvironment(new WinsockSession);

// Removes a folder with everything in it, a few levels deep; what cannot be
// removed (a file still open) stays.
void RemoveFolder(const std::string& path, int depth) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((path + "\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = found.cFileName;
      if (name == "." || name == "..") continue;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        // Folders deeper than depth levels are left in place, so the RemoveDirectoryA on their
        // parent then fails because it is not empty.
        if (depth > 0) RemoveFolder(path + "\\" + name, depth - 1);
      } else {
        DeleteFileA((path + "\\" + name).c_str());
      }
    } while (FindNextFileA(search, &found));
    FindClose(search);
  }
  // Fails without notice while anything is still inside.
  RemoveDirectoryA(path.c_str());
}

// The folders that MakeTempDirectory made, removed once every test of the
// process has run.
class TemporaryFolders : public ::testing::Environment {
 public:
  void TearDown() override {
    for (const std::string& folder : made) RemoveFolder(folder, 4);
    made.clear();
  }
  std::vector<std::string> made;
};

// Kept as a pointer so MakeTempDirectory can append to made; the environment registered just below
// owns it.
TemporaryFolders* const kTemporaryFolders = new TemporaryFolders;
const ::testing::Environment* const kTemporaryFoldersAdded =
    ::testing::AddGlobalTestEnvironment(kTemporaryFolders);

// Port 0 lets bind pick any free port.
sockaddr_in LoopbackAddress(int port) {
  sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

constexpr unsigned char kStackPaint = 0xA5;
// Painted below the caller: most of the 64 KiB a task thread reserves on
// Windows, leaving its first frames and its guard pages alone.
constexpr size_t kStackPainted = 48 * 1024;
// Keeps the painting away from PaintStackBelow's own frame and locals, which lie just below the
// caller's marker because the function is never inlined.
constexpr size_t kStackPaintGap = 1024;  // left unpainted under the painting frame

// Fills the stack below `top` with the paint; the lowest address painted.
__attribute__((noinline)) unsigned char* PaintStackBelow(unsigned char* top) {
  volatile unsigned char* at = top - kStackPaintGap;
  volatile unsigned char* bottom = at - kStackPainted;
  // Downwards, page after page, as a growing stack touches it: on Windows
  // each guard page moves down in turn.
  for (; at >= bottom; --at) *at = kStackPaint;
  return const_cast<unsigned char*>(bottom);
}

bool Readable(SOCKET socket, DWORD timeoutMs) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socket, &readable);
  // 2500 ms, for example, becomes 2 s and 500000 µs. Winsock ignores select's first argument; a
  // result of 1 means the one socket has data or has seen a close.
  timeval wait = {static_cast<long>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000};
  return select(0, &readable, nullptr, nullptr, &wait) == 1;
}

}  // namespace

void WineAllows(const char* divergence) { printf("Wine divergence allowed: %s\n", divergence); }

bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  // Only Wine's ntdll exports wine_get_version.
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

NT_TIB* ThreadBlockOf(HANDLE thread) {
  // THREAD_BASIC_INFORMATION, which the headers leave out.
  struct ThreadBasics {
    LONG exitStatus;
    NT_TIB* threadBlock;
    ULONG_PTR clientId[2];
    ULONG_PTR affinity;
    LONG priority;
    LONG basePriority;
  };
  typedef LONG(WINAPI * QueryThread)(HANDLE, int, void*, ULONG, ULONG*);
  // FARPROC is converted through a generic function pointer type before the call type is applied.
  QueryThread query = reinterpret_cast<QueryThread>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
  ThreadBasics basics = {};
  constexpr int kThreadBasicInformation = 0;
  // A nonzero NTSTATUS is a failure; class 0 fills ThreadBasics.
  if (!query || query(thread, kThreadBasicInformation, &basics, sizeof(basics), nullptr) != 0)
    return nullptr;
  return basics.threadBlock;
}

DWORD RunOnPaintedStack(LPTHREAD_START_ROUTINE routine, void* argument, size_t* used) {
  unsigned char marker = 0;
  unsigned char* bottom = PaintStackBelow(&marker);
  DWORD code = routine(argument);
  // Scans up from the bottom to the first byte that is no longer paint, which is the deepest byte
  // the routine wrote. If the bottom byte itself changed, the routine went past the painting, and
  // used is 0.
  unsigned char* lowest = bottom;
  while (lowest < &marker && *lowest == kStackPaint) ++lowest;
  NT_TIB* threadBlock = ThreadBlockOf(GetCurrentThread());
  // Measures from the stack's top in the thread block, so used includes the frames above the
  // caller; without a thread block it measures from the marker.
  const unsigned char* top =
      threadBlock ? static_cast<const unsigned char*>(threadBlock->StackBase) : &marker;
  *used = lowest == bottom ? 0 : static_cast<size_t>(top - lowest);
  return code;
}

size_t StackReservationOf(HANDLE thread) {
  NT_TIB* threadBlock = ThreadBlockOf(thread);
  if (!threadBlock) return 0;
  MEMORY_BASIC_INFORMATION region;
  const char* top = static_cast<const char*>(threadBlock->StackBase);
  // StackBase is one past the stack's highest byte, so the byte below it finds the stack's
  // allocation.
  if (!VirtualQuery(top - 1, &region, sizeof(region))) return 0;
  const char* base = static_cast<const char*>(region.AllocationBase);
  size_t reserved = 0;
  // Walks region after region from the allocation's base while they belong to the same allocation,
  // adding up reserved, guard and committed parts alike.
  for (const char* at = base;
       VirtualQuery(at, &region, sizeof(region)) && region.AllocationBase == base;
       at += region.RegionSize) {
    reserved += region.RegionSize;
  }
  return reserved;
}

bool WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs) {
  DWORD start = GetTickCount();
  for (;;) {
    if (condition()) return true;
    // Unsigned subtraction stays right across a GetTickCount wrap. A final check after the
    // deadline counts a condition that became true during the last 5 ms sleep.
    if (GetTickCount() - start >= timeoutMs) return condition();
    Sleep(5);
  }
}

int FreePort() {
  SOCKET probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = LoopbackAddress(0);
  // Binding port 0 makes the system assign a port; getsockname reads it back before the probe is
  // closed.
  EXPECT_EQ(0, bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  int length = sizeof(address);
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  closesocket(probe);
  return ntohs(address.sin_port);
}

SOCKET ConnectLoopback(int port, int receiveBuffer) {
  SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
  if (client == INVALID_SOCKET) return client;
  if (receiveBuffer > 0) {
    // Set before connect, so the size applies from the handshake on.
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer),
               sizeof(receiveBuffer));
  }
  sockaddr_in address = LoopbackAddress(port);
  if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == SOCKET_ERROR) {
    closesocket(client);
    return INVALID_SOCKET;
  }
  return client;
}

int LocalPortOf(SOCKET socket) {
  sockaddr_in address;
  int length = sizeof(address);
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

bool SendAll(SOCKET socket, const char* data, size_t size) {
  while (size > 0) {
    // Each send is capped at 64 KiB, which keeps the length within int. A short send moves on by
    // what was sent, and 0 or an error gives false.
    int chunk = size > 65536 ? 65536 : static_cast<int>(size);
    int sent = send(socket, data, chunk, 0);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

std::string ReceiveExactly(SOCKET socket, size_t size, DWORD timeoutMs) {
  std::string received;
  std::vector<char> buffer(65536);
  DWORD start = GetTickCount();
  while (received.size() < size) {
    DWORD elapsed = GetTickCount() - start;
    // Each select waits only for the time that is left; when time runs out, the bytes received so
    // far are returned.
    if (elapsed >= timeoutMs || !Readable(socket, timeoutMs - elapsed)) break;
    size_t want = size - received.size();
    // Asks for no more than is still missing, so bytes beyond size stay in the socket.
    int n = recv(socket, buffer.data(),
                 static_cast<int>(want < buffer.size() ? want : buffer.size()), 0);
    if (n <= 0) break;
    received.append(buffer.data(), static_cast<size_t>(n));
  }
  return received;
}

bool SeesClose(SOCKET socket, DWORD timeoutMs) {
  DWORD start = GetTickCount();
  char buffer[4096];
  for (;;) {
    DWORD elapsed = GetTickCount() - start;
    if (elapsed >= timeoutMs || !Readable(socket, timeoutMs - elapsed)) return false;
    int n = recv(socket, buffer, sizeof(buffer), 0);
    // Data that arrives is discarded; 0 (an orderly close) and SOCKET_ERROR (a reset) both count
    // as closed.
    if (n <= 0) return true;
  }
}

DestinationAddress Loopback(int port) { return DestinationAddress{{127, 0, 0, 1}, port}; }

std::string MakeTempDirectory(const char* tag) {
  // Shared by all calls; InterlockedIncrement gives concurrent callers distinct numbers.
  static LONG counter = 0;
  char base[MAX_PATH];
  GetTempPathA(sizeof(base), base);
  size_t length = strlen(base);
  // Stripped so the format's own backslash is not doubled.
  if (length > 0 && base[length - 1] == '\\') base[length - 1] = '\0';
  char path[MAX_PATH];
  // Wine gives a process id out again within one run of the tests, so a
  // folder named by it may be left from an earlier test, with its files: a
  // name already taken is passed over, and every folder given out is new.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    snprintf(path, sizeof(path), "%s\\relay-%s-%lu-%ld", base, tag, GetCurrentProcessId(),
             InterlockedIncrement(&counter));
    if (CreateDirectoryA(path, nullptr)) {
      // Registered so it is removed after the last test.
      kTemporaryFolders->made.push_back(path);
      return path;
    }
    // Any error other than a taken name stops the retries. The last path tried is then returned,
    // though it was never created, and a failure is recorded.
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  ADD_FAILURE() << "no new temporary folder: " << path << " error " << GetLastError();
  return path;
}

std::string ReadWholeFile(const std::string& path) {
  std::string text;
  // Binary mode keeps the CRLF line ends that ParseTrace requires.
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, n);
  fclose(file);
  return text;
}

bool FileExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::string> FilesIn(const std::string& directory, const char* pattern) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((directory + "\\" + pattern).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    // Directories that match the pattern are skipped; names are returned without the folder.
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(found.cFileName);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

HANDLE KeepHandle(HANDLE thread) {
  HANDLE copy = nullptr;
  // If duplication fails, copy stays null.
  DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &copy, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  return copy;
}

DWORD ExitCodeOf(HANDLE thread) {
  DWORD code = 0;
  // A thread that is still running reports STILL_ACTIVE.
  if (!GetExitCodeThread(thread, &code)) return 0xFFFFFFFF;
  return code;
}

TestServer::TestServer(Kind kind) : kind_(kind) {
  InitializeCriticalSection(&lock_);
  listening_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = LoopbackAddress(0);
  EXPECT_EQ(0, bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  // The large backlog lets a kHold server queue connections in the kernel, since no thread ever
  // accepts them.
  listen(listening_, kind == kHold ? 1000 : SOMAXCONN);
  port_ = LocalPortOf(listening_);
  if (kind != kHold) thread_ = CreateThread(nullptr, 0, AcceptLoop, this, 0, nullptr);
}

TestServer::~TestServer() {
  // Closing the listening socket makes accept fail, which ends AcceptLoop. The destructor waits
  // for that thread before reading open_ and echoes_, so no entries are added afterwards. Closing
  // the accepted sockets then ends each Echo's recv and each Flood's send.
  closesocket(listening_);
  if (thread_) {
    WaitForSingleObject(thread_, kWaitMs);
    CloseHandle(thread_);
  }
  EnterCriticalSection(&lock_);
  for (SOCKET s : open_) closesocket(s);
  // The handles are copied so the waits happen outside the lock.
  std::vector<HANDLE> echoes = echoes_;
  LeaveCriticalSection(&lock_);
  for (HANDLE echo : echoes) {
    WaitForSingleObject(echo, kWaitMs);
    CloseHandle(echo);
  }
  DeleteCriticalSection(&lock_);
}

DWORD WINAPI TestServer::AcceptLoop(LPVOID argument) {
  TestServer* self = static_cast<TestServer*>(argument);
  for (;;) {
    SOCKET accepted = accept(self->listening_, nullptr, nullptr);
    if (accepted == INVALID_SOCKET) return 0;  // closed by the destructor
    // Counts every accepted connection, including those a kCloseAtOnce server closes at once.
    ++self->accepted_;
    if (self->kind_ == kCloseAtOnce) {
      closesocket(accepted);
      continue;
    }
    // The lock guards open_ and echoes_ against the destructor.
    EnterCriticalSection(&self->lock_);
    self->open_.push_back(accepted);
    // The socket is the thread's one argument.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    LPVOID argument = reinterpret_cast<LPVOID>(accepted);
    self->echoes_.push_back(
        CreateThread(nullptr, 0, self->kind_ == kFlood ? Flood : Echo, argument, 0, nullptr));
    LeaveCriticalSection(&self->lock_);
  }
}

DWORD WINAPI TestServer::Echo(LPVOID argument) {
  SOCKET s = reinterpret_cast<SOCKET>(argument);
  char buffer[16384];
  for (;;) {
    int n = recv(s, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    if (!SendAll(s, buffer, static_cast<size_t>(n))) break;
  }
  // Tells the peer no more data will come; the socket itself is closed by the destructor, since it
  // is in open_.
  shutdown(s, SD_SEND);
  return 0;
}

// offset * 131 alone would repeat every 256 bytes; offset / 7919 shifts it further along. For
// example, offsets 1 and 2 give 131 and 6, and offset 7919 gives 78.
char FloodByte(size_t offset) { return static_cast<char>((offset * 131 + offset / 7919) & 0xFF); }

DWORD WINAPI TestServer::Flood(LPVOID argument) {
  SOCKET s = reinterpret_cast<SOCKET>(argument);
  char buffer[16384];
  // Offsets run on across buffers, so the stream has no seams; it ends once a send fails.
  for (size_t offset = 0;; offset += sizeof(buffer)) {
    for (size_t i = 0; i < sizeof(buffer); ++i) buffer[i] = FloodByte(offset + i);
    if (!SendAll(s, buffer, sizeof(buffer))) break;
  }
  return 0;
}

bool ParseTrace(const std::string& text, std::vector<TracedBlock>* blocks) {
  size_t at = 0;
  TracedBlock* current = nullptr;
  // Every line, including the last, must end in CRLF. A record is a header line, then hex lines,
  // then a blank line, and the text must end right after a blank line.
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) return false;
    std::string line = text.substr(at, end - at);
    at = end + 2;
    if (line.empty()) {
      if (!current) return false;
      current = nullptr;
      continue;
    }
    if (!current) {
      int h, m, s;
      char from[64], to[64];
      // The widths keep both addresses within their 64-byte buffers; all five fields must be read.
      if (sscanf(line.c_str(), "%2d:%2d:%2d Packet from %63s to %63s", &h, &m, &s, from, to) != 5) {
        return false;
      }
      blocks->push_back(TracedBlock{from, to, std::string()});
      current = &blocks->back();
      continue;
    }
    // Hex lines start with 9 spaces and a 48-character field of up to 16 "XX " groups; the minimum
    // length allows at least one byte.
    if (line.size() < 9 + 48 + 2 || line.compare(0, 9, "         ") != 0) return false;
    std::string hex = line.substr(9, 48);
    size_t count = 0;
    // Stops at the first blank group, which is where a short last line ends.
    for (size_t i = 0; i + 1 < hex.size(); i += 3) {
      if (hex[i] == ' ') break;
      unsigned value;
      if (sscanf(hex.c_str() + i, "%2X", &value) != 1) return false;
      current->bytes.push_back(static_cast<char>(value));
      ++count;
    }
    // After the hex field come one separator and one character per byte: a line with 3 bytes is 61
    // characters long.
    if (count == 0 || line.size() != 9 + 48 + 1 + count) return false;
  }
  return current == nullptr;
}
