// Thread and handle counts of a running Windows process, for the soak suite.
//
//   procstat IMAGE        e.g. procstat Quendar.exe
//
// Prints one line "pid=N threads=T handles=H counted=C" for the first process
// whose image name is IMAGE (compared without regard to case), or "error=..."
// and exits with 2 when there is none or it cannot be opened. The thread count
// comes from a thread snapshot (each THREADENTRY32 of that process); "counted"
// is GetProcessHandleCount. Wine 8 answers GetProcessHandleCount with 0 for
// every process, so "handles" counts the process's entries in the system
// handle table (NtQuerySystemInformation, SystemHandleInformation), which
// Wine's server fills in; on Windows both agree.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct HandleEntry {
  ULONG ownerPid;
  BYTE objectType;
  BYTE flags;
  USHORT value;
  PVOID object;
  ULONG access;
};

struct HandleTable {
  ULONG count;
  HandleEntry entries[1];
};

typedef LONG(WINAPI* QuerySystemInformation)(ULONG, PVOID, ULONG, PULONG);
constexpr ULONG kSystemHandleInformation = 16;
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);

// Handles that process pid holds, from the system handle table; -1 when the
// table cannot be read.
long CountHandles(DWORD pid) {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (!ntdll) return -1;
  QuerySystemInformation query = reinterpret_cast<QuerySystemInformation>(
      reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "NtQuerySystemInformation")));
  if (!query) return -1;
  // The table grows while it is read; a few doublings always catch up.
  ULONG size = 1 << 16;
  for (int attempt = 0; attempt < 12; ++attempt, size *= 2) {
    HandleTable* table = static_cast<HandleTable*>(std::malloc(size));
    if (!table) return -1;
    ULONG needed = 0;
    LONG status = query(kSystemHandleInformation, table, size, &needed);
    if (status == kInfoLengthMismatch) {
      std::free(table);
      continue;
    }
    long count = -1;
    if (status >= 0) {
      count = 0;
      for (ULONG i = 0; i < table->count; ++i) {
        if (table->entries[i].ownerPid == pid) ++count;
      }
    }
    std::free(table);
    return count;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: procstat IMAGE\n");
    return 2;
  }
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS | TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    std::printf("error=snapshot code=%lu\n", GetLastError());
    return 2;
  }
  DWORD pid = 0;
  PROCESSENTRY32 process;
  process.dwSize = sizeof(process);
  for (BOOL more = Process32First(snapshot, &process); more;
       more = Process32Next(snapshot, &process)) {
    if (_stricmp(process.szExeFile, argv[1]) == 0) {
      pid = process.th32ProcessID;
      break;
    }
  }
  if (pid == 0) {
    CloseHandle(snapshot);
    std::printf("error=noprocess\n");
    return 2;
  }
  int threads = 0;
  THREADENTRY32 thread;
  thread.dwSize = sizeof(thread);
  for (BOOL more = Thread32First(snapshot, &thread); more; more = Thread32Next(snapshot, &thread)) {
    if (thread.th32OwnerProcessID == pid) ++threads;
  }
  CloseHandle(snapshot);

  HANDLE handle = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
  DWORD counted = 0;
  if (!handle || !GetProcessHandleCount(handle, &counted)) {
    std::printf("error=handlecount code=%lu pid=%lu threads=%d\n", GetLastError(), pid, threads);
    if (handle) CloseHandle(handle);
    return 2;
  }
  CloseHandle(handle);
  long handles = CountHandles(pid);
  if (handles < 0) handles = static_cast<long>(counted);
  std::printf("pid=%lu threads=%d handles=%ld counted=%lu\n", pid, threads, handles, counted);
  return 0;
}
