// The packet trace: a record (header, dump lines, empty line) for a block of
// 1 to 768 bytes, and the trace file names. A record stays within its
// buffer; with a real clock and real addresses it always fits the record
// buffer the relay gives it (kTraceRecordMax), and its dump gives back the
// very bytes that were relayed. Names of the same minute differ by sequence.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "relay_fuzz_input.h"
#include "relay_format.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a whole record back: the header's fields, then one dump line per 16
// bytes (nine spaces, the hex column of 48, a space, the characters, CR LF),
// then the empty line that ends the record.
void ReadBack(const char* record, size_t length, const LocalClock& clock,
              const DestinationAddress& from, const DestinationAddress& to,
              const std::vector<unsigned char>& bytes) {
  const char* end = record + length;
  const char* eol = strstr(record, "\r\n");
  if (eol == nullptr) abort();
  LocalClock c = clock;
  DestinationAddress f, t;
  int used = 0;
  if (sscanf(record, "%d:%d:%d Packet from %d.%d.%d.%d:%d to %d.%d.%d.%d:%d%n", &c.hour, &c.minute,
             &c.second, &f.quad[0], &f.quad[1], &f.quad[2], &f.quad[3], &f.port, &t.quad[0],
             &t.quad[1], &t.quad[2], &t.quad[3], &t.port, &used) != 13 ||
      record + used != eol) {
    abort();
  }
  if (memcmp(&c, &clock, sizeof c) != 0 || memcmp(&f, &from, sizeof f) != 0 ||
      memcmp(&t, &to, sizeof t) != 0) {
    abort();
  }
  const char* line = eol + 2;
  for (size_t start = 0; start < bytes.size(); start += kTraceBytesPerLine) {
    const size_t count =
        bytes.size() - start < kTraceBytesPerLine ? bytes.size() - start : kTraceBytesPerLine;
    const size_t lineLength = 9 + kTraceHexColumn + 1 + count + 2;
    if (static_cast<size_t>(end - line) < lineLength) abort();
    if (strncmp(line, "         ", 9) != 0) abort();
    const char* hex = line + 9;
    const char* chars = hex + kTraceHexColumn + 1;
    for (size_t i = 0; i < kTraceBytesPerLine; ++i) {
      const char* cell = hex + 3 * i;
      if (i < count) {
        const int high = HexValue(cell[0]);
        const int low = HexValue(cell[1]);
        if (high < 0 || low < 0 || cell[2] != ' ') abort();
        const unsigned char b = bytes[start + i];
        if (static_cast<unsigned>(high * 16 + low) != b) abort();
        const char shown = (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '.';
        if (chars[i] != shown) abort();
      } else if (strncmp(cell, "   ", 3) != 0) {
        abort();
      }
    }
    if (hex[kTraceHexColumn] != ' ' || strncmp(chars + count, "\r\n", 2) != 0) abort();
    line += lineLength;
  }
  if (end - line != 2 || strcmp(line, "\r\n") != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool real = in.ConsumeBool();
  const LocalClock clock = TakeClock(in, real);
  const DestinationAddress from = TakeAddress(in, real);
  const DestinationAddress to = TakeAddress(in, real);
  const unsigned sequenceA = in.ConsumeIntegral<unsigned>();
  const unsigned sequenceB = in.ConsumeIntegral<unsigned>();
  const size_t cut = in.ConsumeIntegralInRange<size_t>(0, kTraceRecordMax);
  std::vector<unsigned char> bytes = in.ConsumeRemainingBytes<unsigned char>();
  if (bytes.size() > kRelayBlockSize + 1) bytes.resize(kRelayBlockSize + 1);

  // The names of two trace files opened in the same minute.
  char nameA[kTextSize];
  char nameB[kTextSize];
  const int a = FormatTraceFileName(nameA, sizeof nameA, clock, sequenceA);
  const int b = FormatTraceFileName(nameB, sizeof nameB, clock, sequenceB);
  CheckFormatted("FormatTraceFileName", a, nameA, sizeof nameA);
  CheckFormatted("FormatTraceFileName", b, nameB, sizeof nameB);
  if (real && (a < 0 || b < 0 || (sequenceA != sequenceB && strcmp(nameA, nameB) == 0))) abort();
  {
    OutBuffer small(cut < 40 ? cut : 40);
    CheckFormatted("FormatTraceFileName",
                   FormatTraceFileName(small.data(), small.size, clock, sequenceA), small.data(),
                   small.size);
  }

  // The dump line of the first bytes, into a buffer of any size.
  {
    const size_t count = bytes.size() < kTraceBytesPerLine ? bytes.size() : kTraceBytesPerLine;
    OutBuffer small(cut < 2 * kTraceLineSize ? cut : 2 * kTraceLineSize);
    const int n = FormatTraceDumpLine(small.data(), small.size, bytes.data(), count);
    CheckFormatted("FormatTraceDumpLine", n, small.data(), small.size);
    if (count == 0 && n != -1) abort();
  }

  // A record into a buffer cut short, then into the relay's own buffer.
  {
    OutBuffer small(cut);
    const int n = FormatTraceRecord(small.data(), cut, clock, from, to, bytes.data(), bytes.size());
    CheckFormatted("FormatTraceRecord", n, small.data(), cut);
  }
  OutBuffer record(kTraceRecordMax);
  const int n = FormatTraceRecord(record.data(), kTraceRecordMax, clock, from, to, bytes.data(),
                                  bytes.size());
  CheckFormatted("FormatTraceRecord", n, record.data(), kTraceRecordMax);
  const bool block = !bytes.empty() && bytes.size() <= kRelayBlockSize;
  if (!block) {
    if (n != -1) abort();  // 1 to 768 bytes only
    return 0;
  }
  if (real && n < 0) {
    fprintf(stderr, "a record of %zu bytes does not fit kTraceRecordMax\n", bytes.size());
    abort();
  }
  if (n >= 0) ReadBack(record.data(), static_cast<size_t>(n), clock, from, to, bytes);
  return 0;
}
