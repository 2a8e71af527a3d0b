// Thread and handle counts of a running Windows process, for the soak suite.
//
//   procstat IMAGE [--memory]        e.g. procstat Quendar.exe
//
// Prints one line "pid=N threads=T handles=H counted=C" for the first process
// whose image name is IMAGE (compared without regard to case), or "error=..."
// and exits with 2 when there is none or it cannot be opened. The thread count
// comes from a thread snapshot (each THREADENTRY32 of that process); "counted"
// is GetProcessHandleCount. Wine 8 answers GetProcessHandleCount with 0 for
// every process, so "handles" counts the process's entries in the system
// handle table (NtQuerySystemInformation, SystemHandleInformation), which
// Wine's server fills in; on Windows both agree. --memory adds
// "reserved_kib=R committed_kib=M stacks_kib=S" (slower: a query of each
// thread, which the soak's bounded calls leave out): "reserved_kib" is the
// process's address space in use (every region not free, committed or only
// reserved, as VirtualQueryEx walks it), "committed_kib" the committed part,
// "stacks_kib" the address space the stacks of its threads reserve (each
// thread's stack allocation, found from the StackBase in its thread block).
// Under Wine "reserved_kib" also counts the areas Wine keeps for itself and
// hands out on demand, so only the other two tell one build from another.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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

typedef LONG(WINAPI* QueryThread)(HANDLE, ULONG, PVOID, ULONG, PULONG);
constexpr ULONG kThreadBasicInformation = 0;

// THREAD_BASIC_INFORMATION, which the headers leave out.
struct ThreadBasics {
  LONG exitStatus;
  PVOID threadBlock;
  ULONG_PTR clientId[2];
  ULONG_PTR affinity;
  LONG priority;
  LONG basePriority;
};

// The bytes of the allocation that holds `address` in the process.
unsigned long long AllocationSize(HANDLE process, const char* address) {
  MEMORY_BASIC_INFORMATION region;
  if (VirtualQueryEx(process, address, &region, sizeof(region)) != sizeof(region)) return 0;
  const char* base = static_cast<const char*>(region.AllocationBase);
  unsigned long long size = 0;
  for (const char* at = base;
       VirtualQueryEx(process, at, &region, sizeof(region)) == sizeof(region) &&
       region.AllocationBase == base && region.State != MEM_FREE;
       at += region.RegionSize) {
    size += region.RegionSize;
  }
  return size;
}

// The stack reservation of one thread of the process, in bytes; 0 when it
// cannot be read.
unsigned long long StackReservation(HANDLE process, DWORD threadId) {
  static QueryThread query = reinterpret_cast<QueryThread>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
  HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, threadId);
  if (!thread) return 0;
  ThreadBasics basics = {};
  LONG status =
      query ? query(thread, kThreadBasicInformation, &basics, sizeof(basics), nullptr) : -1;
  CloseHandle(thread);
  NT_TIB block;
  SIZE_T read = 0;
  if (status != 0 || !basics.threadBlock ||
      !ReadProcessMemory(process, basics.threadBlock, &block, sizeof(block), &read) ||
      read != sizeof(block) || !block.StackBase) {
    return 0;
  }
  return AllocationSize(process, static_cast<const char*>(block.StackBase) - 1);
}

// The process's address space in use and its committed part, in KiB; false
// when it cannot be walked.
bool AddressSpace(HANDLE process, unsigned long long* reservedKib,
                  unsigned long long* committedKib) {
  unsigned long long reserved = 0, committed = 0;
  MEMORY_BASIC_INFORMATION region;
  const char* at = nullptr;
  bool any = false;
  while (VirtualQueryEx(process, at, &region, sizeof(region)) == sizeof(region)) {
    any = true;
    if (region.State != MEM_FREE) reserved += region.RegionSize;
    if (region.State == MEM_COMMIT) committed += region.RegionSize;
    const char* next = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
    if (next <= at) break;  // the top of the address space
    at = next;
  }
  *reservedKib = reserved / 1024;
  *committedKib = committed / 1024;
  return any;
}

}  // namespace

int main(int argc, char** argv) {
  bool memory = argc == 3 && std::strcmp(argv[2], "--memory") == 0;
  if (argc != 2 && !memory) {
    std::fprintf(stderr, "usage: procstat IMAGE [--memory]\n");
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
  std::vector<DWORD> threadIds;
  THREADENTRY32 thread;
  thread.dwSize = sizeof(thread);
  for (BOOL more = Thread32First(snapshot, &thread); more; more = Thread32Next(snapshot, &thread)) {
    if (thread.th32OwnerProcessID != pid) continue;
    ++threads;
    threadIds.push_back(thread.th32ThreadID);
  }
  CloseHandle(snapshot);

  HANDLE handle =
      OpenProcess(PROCESS_QUERY_INFORMATION | (memory ? PROCESS_VM_READ : 0), FALSE, pid);
  DWORD counted = 0;
  if (!handle || !GetProcessHandleCount(handle, &counted)) {
    std::printf("error=handlecount code=%lu pid=%lu threads=%d\n", GetLastError(), pid, threads);
    if (handle) CloseHandle(handle);
    return 2;
  }
  long handles = CountHandles(pid);
  if (handles < 0) handles = static_cast<long>(counted);
  std::printf("pid=%lu threads=%d handles=%ld counted=%lu", pid, threads, handles, counted);
  if (memory) {
    unsigned long long reservedKib = 0, committedKib = 0, stacks = 0;
    AddressSpace(handle, &reservedKib, &committedKib);
    for (DWORD id : threadIds) stacks += StackReservation(handle, id);
    std::printf(" reserved_kib=%llu committed_kib=%llu stacks_kib=%llu", reservedKib, committedKib,
                stacks / 1024);
  }
  CloseHandle(handle);
  std::printf("\n");
  return 0;
}
