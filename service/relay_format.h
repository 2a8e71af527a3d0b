// Text formats of the relay: connection-log file names and lines, trace file
// names and trace records. No Windows header here: everything is a function
// of its inputs (the time comes in as a plain record), so it is tested natively.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text_size.h"

// Where a route relays to: the four numbers of the dotted quad, first to last,
// and the TCP port in host byte order. Also used for the peer of a connection
// when its address is printed.
struct DestinationAddress {
  int32_t quad[4];
  int32_t port;
};

// A local date and time, as the clock gave it (month 1-12, hour 0-23).
struct LocalClock {
  int year;
  int month;
  int day;
  int hour;
  int minute;
  int second;
};

// Which side sent a traced block.
enum TraceDirection {
  kSourceToDestination = 0,  // from the accepted peer to the route's destination
  kDestinationToSource = 1,
};

constexpr size_t kRelayBlockSize = 768;  // the most one receive takes
constexpr size_t kTraceBytesPerLine = 16;
constexpr size_t kTraceHexColumn = 48;  // "%02X " for 16 bytes
// A full record: a header (at most 76 characters with CR LF: five-digit ports
// and three-digit address bytes), 48 full dump lines of 76 and the empty line.
constexpr size_t kTraceHeaderMax = 96;
constexpr size_t kTraceLineSize = 9 + kTraceHexColumn + 1 + kTraceBytesPerLine + 2;  // 76
constexpr size_t kTraceRecordMax =
    kTraceHeaderMax + (kRelayBlockSize / kTraceBytesPerLine) * kTraceLineSize + 2 + 1;

// Each formatter writes a NUL-terminated text into out (size bytes) and returns
// its length, or -1 when it does not fit (out then holds no usable text and must
// not be used as a name or path).

// "CO%02d%02d%02d.LOG": year modulo 100, month, day.
int FormatConnectionLogName(char* out, size_t size, const LocalClock& clock);
// "%4d/%02d/%02d %02d:%02d:%02d %s\n".
int FormatConnectionLogLine(char* out, size_t size, const LocalClock& clock, const char* text);
// "Connection from %d.%d.%d.%d:%d to %d.%d.%d.%d:%d".
int FormatConnectionText(char* out, size_t size, const DestinationAddress& peer,
                         const DestinationAddress& destination);
// "RL%02d%02d%02d%02d%02d%02d.log": year modulo 100, month, day, hour, minute,
// sequence (two digits at least, more from 100 on).
int FormatTraceFileName(char* out, size_t size, const LocalClock& clock, unsigned sequence);
// "%s\\%s" with the directory, or the bare name when the directory is empty.
int BuildLogPath(char* out, size_t size, const char* directory, const char* name);
// Copies a log directory (at most size-1 characters, else -1) and drops one
// trailing backslash, so that BuildLogPath never gives two in a row.
int CopyLogDirectory(char* out, size_t size, const char* directory);

// "%02d:%02d:%02d Packet from %d.%d.%d.%d:%d to %d.%d.%d.%d:%d\r\n".
int FormatTraceHeader(char* out, size_t size, const LocalClock& clock,
                      const DestinationAddress& from, const DestinationAddress& to);
// One dump line for 1 to 16 bytes: nine spaces, the hex column padded to 48,
// one space, the character column, CR LF.
int FormatTraceDumpLine(char* out, size_t size, const unsigned char* bytes, size_t count);
// A whole record of 1 to 768 bytes: header, dump lines, empty line.
int FormatTraceRecord(char* out, size_t size, const LocalClock& clock,
                      const DestinationAddress& from, const DestinationAddress& to,
                      const unsigned char* bytes, size_t count);
