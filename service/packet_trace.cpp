#include "packet_trace.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <windows.h>

#include <cstring>

#include "local_clock.h"

namespace {

// A bound on the search for a free name, so that a directory full of names
// (or one that reports every name as taken) cannot hold a listener for ever.
constexpr unsigned kMaxTraceSequence = 100000;
// A 768-byte block makes a record of about 3.6 KB, so the runtime's default
// 4 KB stream buffer would write to the file for nearly every block. With
// 64 KB a write carries about 17 blocks' records.
constexpr size_t kTraceStreamBuffer = 64 * 1024;

// Where the last search for a free name ended, for one minute and folder.
// Every number below `next` was taken then, so the next search in the same
// minute and folder starts there: a hand-over costs the same however many
// connections the minute has seen, where a search from 00 would probe every
// earlier file. A number that is taken is still skipped, so the names are
// those of the search from 00 (unless a file of this minute is deleted
// meanwhile: its number is not handed out again).
struct TraceNameHint {
  LocalClock minute;  // seconds unused
  char directory[kTextSize];
  unsigned next;
};
TraceNameHint nameHint;  // empty directory and minute 0: matches no real clock
// Guards nameHint. Held only to read or update it, never across a file call.
SRWLOCK nameHintLock = SRWLOCK_INIT;

bool SameMinute(const LocalClock& a, const LocalClock& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute;
}

unsigned FirstSequenceToTry(const char* directory, const LocalClock& clock) {
  AcquireSRWLockShared(&nameHintLock);
  unsigned first = 0;
  if (nameHint.minute.year != 0 && SameMinute(nameHint.minute, clock) &&
      strcmp(nameHint.directory, directory) == 0) {
    first = nameHint.next;
  }
  ReleaseSRWLockShared(&nameHintLock);
  return first;
}

void RememberSequenceTaken(const char* directory, const LocalClock& clock, unsigned sequence) {
  if (strlen(directory) >= sizeof(nameHint.directory)) return;
  AcquireSRWLockExclusive(&nameHintLock);
  if (nameHint.minute.year != 0 && SameMinute(nameHint.minute, clock) &&
      strcmp(nameHint.directory, directory) == 0) {
    // Two listeners may finish out of order: the hint never moves back.
    if (sequence + 1 > nameHint.next) nameHint.next = sequence + 1;
  } else {
    nameHint.minute = clock;
    snprintf(nameHint.directory, sizeof(nameHint.directory), "%s", directory);
    nameHint.next = sequence + 1;
  }
  ReleaseSRWLockExclusive(&nameHintLock);
}

}  // namespace

FILE* OpenPacketTrace(const char* logDirectory) {
  return OpenPacketTraceAt(logDirectory, ReadLocalClock());
}

// Listeners of different routes pick names without a common lock: the file is
// created exclusively, and a name that another listener took in the meantime
// moves the search on to the next number.
FILE* OpenPacketTraceAt(const char* logDirectory, const LocalClock& clock) {
  if (!logDirectory) logDirectory = "";
  for (unsigned sequence = FirstSequenceToTry(logDirectory, clock); sequence < kMaxTraceSequence;
       ++sequence) {
    char name[kTextSize];
    char path[kTextSize];
    if (FormatTraceFileName(name, sizeof(name), clock, sequence) < 0 ||
        BuildLogPath(path, sizeof(path), logDirectory, name) < 0) {
      return nullptr;  // the path does not fit: no trace rather than a file elsewhere
    }
    if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) continue;  // a file or directory
    int descriptor = _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (descriptor < 0) {
      if (errno == EEXIST) continue;
      return nullptr;  // no such directory, no rights: the connection goes untraced
    }
    FILE* stream = _fdopen(descriptor, "wb");
    if (!stream) {
      _close(descriptor);
      return nullptr;
    }
    setvbuf(stream, nullptr, _IOFBF, kTraceStreamBuffer);
    RememberSequenceTaken(logDirectory, clock, sequence);
    return stream;
  }
  return nullptr;
}

void WritePacketTrace(FILE* stream, const DestinationAddress& source,
                      const DestinationAddress& destination, TraceDirection direction,
                      const char* bytes, size_t count) {
  if (!stream || count == 0 || count > kRelayBlockSize) return;
  const DestinationAddress& from = direction == kSourceToDestination ? source : destination;
  const DestinationAddress& to = direction == kSourceToDestination ? destination : source;
  char record[kTraceRecordMax];
  int length = FormatTraceRecord(record, sizeof(record), ReadLocalClock(), from, to,
                                 reinterpret_cast<const unsigned char*>(bytes), count);
  // Write errors are ignored: the relay goes on without a complete trace.
  if (length > 0) fwrite(record, 1, static_cast<size_t>(length), stream);
}
