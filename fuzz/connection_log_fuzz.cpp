// The connection log: its daily file name, its lines, the connection text
// and the log directory and path. Every formatter stays within its buffer
// and reports the length it wrote; with the values a real clock and real
// addresses give, the texts fit the buffers the relay gives them, and the
// connection text reads back as the two addresses.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "relay_fuzz_input.h"
#include "relay_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool real = in.ConsumeBool();
  const LocalClock clock = TakeClock(in, real);
  const DestinationAddress peer = TakeAddress(in, real);
  const DestinationAddress destination = TakeAddress(in, real);
  const size_t cut = in.ConsumeIntegralInRange<size_t>(0, kTextSize + 32);
  const std::string directory = in.ConsumeRandomLengthString(2 * kTextSize);
  const std::string text = in.ConsumeRandomLengthString(2 * kTextSize);

  // The file name.
  {
    OutBuffer small(cut);
    CheckFormatted("FormatConnectionLogName", FormatConnectionLogName(small.data(), cut, clock),
                   small.data(), cut);
    char name[kTextSize];
    const int n = FormatConnectionLogName(name, sizeof name, clock);
    CheckFormatted("FormatConnectionLogName", n, name, sizeof name);
    if (real && n != 12) abort();  // "COyymmdd.LOG"
  }

  // The connection text, and the log line that carries it.
  char connection[kTextSize];
  const int c = FormatConnectionText(connection, sizeof connection, peer, destination);
  CheckFormatted("FormatConnectionText", c, connection, sizeof connection);
  {
    OutBuffer small(cut);
    CheckFormatted("FormatConnectionText",
                   FormatConnectionText(small.data(), cut, peer, destination), small.data(), cut);
  }
  if (real) {
    if (c < 0) abort();
    DestinationAddress p, d;
    if (sscanf(connection, "Connection from %d.%d.%d.%d:%d to %d.%d.%d.%d:%d", &p.quad[0],
               &p.quad[1], &p.quad[2], &p.quad[3], &p.port, &d.quad[0], &d.quad[1], &d.quad[2],
               &d.quad[3], &d.port) != 10 ||
        memcmp(&p, &peer, sizeof p) != 0 || memcmp(&d, &destination, sizeof d) != 0) {
      abort();
    }
    // The relay writes this line from a buffer of kTextSize + 32.
    char line[kTextSize + 32];
    const int l = FormatConnectionLogLine(line, sizeof line, clock, connection);
    CheckFormatted("FormatConnectionLogLine", l, line, sizeof line);
    if (l < 0) abort();
  }
  {
    OutBuffer small(cut);
    const int l = FormatConnectionLogLine(small.data(), cut, clock, text.c_str());
    CheckFormatted("FormatConnectionLogLine", l, small.data(), cut);
    // One record, one line: a text without a line feed gives a line that ends
    // with its only one.
    if (l > 0 && strchr(text.c_str(), '\n') == nullptr &&
        strchr(small.data(), '\n') != small.data() + l - 1) {
      abort();
    }
  }

  // The directory as kept (one trailing backslash dropped), then the path.
  {
    OutBuffer kept(cut);
    const int k = CopyLogDirectory(kept.data(), cut, directory.c_str());
    CheckFormatted("CopyLogDirectory", k, kept.data(), cut);
    if (k >= 0) {
      const size_t given = strlen(directory.c_str());
      const size_t length = static_cast<size_t>(k);
      if (length != given && !(length + 1 == given && directory[length] == '\\')) abort();
      if (strncmp(kept.data(), directory.c_str(), length) != 0) abort();
      char name[kTextSize];
      if (FormatConnectionLogName(name, sizeof name, clock) >= 0) {
        const size_t pathSize = in.ConsumeIntegralInRange<size_t>(0, 2 * kTextSize);
        OutBuffer path(pathSize);
        const int p = BuildLogPath(path.data(), pathSize, kept.data(), name);
        CheckFormatted("BuildLogPath", p, path.data(), pathSize);
      }
    }
  }
  return 0;
}
