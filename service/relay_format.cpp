/*
 * Builds the relay's log and trace texts with snprintf into caller buffers, each result passed
 * through Fitted so that a text cut short reads as -1. FormatTraceRecord chains the header, one
 * FormatTraceDumpLine per 16 bytes and a closing CR LF into one buffer, advancing by each piece's
 * length, and fails as a whole if any piece does not fit. CopyLogDirectory drops one trailing
 * backslash so that BuildLogPath's join adds exactly one.
 */
#include "relay_format.h"

#include <cstdio>
#include <cstring>

namespace {

// snprintf's result turned into ours: the length, or -1 when cut short.
int Fitted(int written, size_t size) {
  // snprintf returns the length it would have written, so a result equal to size means the NUL
  // took the last byte and a character was lost: size 10 with a 10-character text gives -1.
  if (written < 0 || static_cast<size_t>(written) >= size) return -1;
  return written;
}

char PrintableOrDot(unsigned char byte) {
  return (byte >= 0x20 && byte <= 0x7E) ? static_cast<char>(byte) : '.';
}

}  // namespace

int FormatConnectionLogName(char* out, size_t size, const LocalClock& clock) {
  return Fitted(snprintf(out, size, "CO%02d%02d%02d.LOG", clock.year % 100, clock.month, clock.day),
                size);
}

int FormatConnectionLogLine(char* out, size_t size, const LocalClock& clock, const char* text) {
  return Fitted(snprintf(out, size, "%4d/%02d/%02d %02d:%02d:%02d %s\n", clock.year, clock.month,
                         clock.day, clock.hour, clock.minute, clock.second, text),
                size);
}

int FormatConnectionText(char* out, size_t size, const DestinationAddress& peer,
                         const DestinationAddress& destination) {
  return Fitted(
      snprintf(out, size, "Connection from %d.%d.%d.%d:%d to %d.%d.%d.%d:%d", peer.quad[0],
               peer.quad[1], peer.quad[2], peer.quad[3], peer.port, destination.quad[0],
               destination.quad[1], destination.quad[2], destination.quad[3], destination.port),
      size);
}

int FormatTraceFileName(char* out, size_t size, const LocalClock& clock, unsigned sequence) {
  return Fitted(snprintf(out, size, "RL%02d%02d%02d%02d%02d%02u.log", clock.year % 100, clock.month,
                         clock.day, clock.hour, clock.minute, sequence),
                size);
}

int BuildLogPath(char* out, size_t size, const char* directory, const char* name) {
  if (directory[0] == '\0') return Fitted(snprintf(out, size, "%s", name), size);
  return Fitted(snprintf(out, size, "%s\\%s", directory, name), size);
}

int CopyLogDirectory(char* out, size_t size, const char* directory) {
  size_t length = strlen(directory);
  // Rejects before copying, so out never holds part of a directory; with size 0 nothing at all is
  // written.
  if (size == 0 || length >= size) {
    if (size > 0) out[0] = '\0';
    return -1;
  }
  memcpy(out, directory, length + 1);
  // Only one backslash is dropped, so a directory ending in two keeps one; the returned length
  // counts after the drop.
  if (length > 0 && out[length - 1] == '\\') out[--length] = '\0';
  return static_cast<int>(length);
}

int FormatTraceHeader(char* out, size_t size, const LocalClock& clock,
                      const DestinationAddress& from, const DestinationAddress& to) {
  return Fitted(
      snprintf(out, size, "%02d:%02d:%02d Packet from %d.%d.%d.%d:%d to %d.%d.%d.%d:%d\r\n",
               clock.hour, clock.minute, clock.second, from.quad[0], from.quad[1], from.quad[2],
               from.quad[3], from.port, to.quad[0], to.quad[1], to.quad[2], to.quad[3], to.port),
      size);
}

int FormatTraceDumpLine(char* out, size_t size, const unsigned char* bytes, size_t count) {
  if (count == 0 || count > kTraceBytesPerLine) return -1;
  static constexpr char kHex[] = "0123456789ABCDEF";
  char hex[kTraceHexColumn + 1];
  char chars[kTraceBytesPerLine + 1];
  // The whole column is padded first so that a short last line still lines up: byte i fills
  // columns 3i and 3i+1, so 5 bytes use 15 columns and leave 33 spaces.
  memset(hex, ' ', kTraceHexColumn);
  hex[kTraceHexColumn] = '\0';
  for (size_t i = 0; i < count; ++i) {
    hex[3 * i] = kHex[bytes[i] >> 4];
    hex[3 * i + 1] = kHex[bytes[i] & 0x0F];
    chars[i] = PrintableOrDot(bytes[i]);
  }
  chars[count] = '\0';
  return Fitted(snprintf(out, size, "         %s %s\r\n", hex, chars), size);
}

int FormatTraceRecord(char* out, size_t size, const LocalClock& clock,
                      const DestinationAddress& from, const DestinationAddress& to,
                      const unsigned char* bytes, size_t count) {
  if (count == 0 || count > kRelayBlockSize) return -1;
  int used = FormatTraceHeader(out, size, clock, from, to);
  if (used < 0) return -1;
  for (size_t start = 0; start < count; start += kTraceBytesPerLine) {
    // The last line takes the remainder: 40 bytes give lines of 16, 16 and 8.
    size_t inLine = count - start < kTraceBytesPerLine ? count - start : kTraceBytesPerLine;
    int line = FormatTraceDumpLine(out + used, size - used, bytes + start, inLine);
    if (line < 0) return -1;
    used += line;
  }
  // Measured against the room left after the dump lines, so the record fits only if its closing CR
  // LF fits too.
  int end = Fitted(snprintf(out + used, size - used, "\r\n"), size - used);
  if (end < 0) return -1;
  return used + end;
}
