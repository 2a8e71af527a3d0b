// Quendar's other start-up values: the "Debug" switch (read the way strtol
// reads a number, and shown the same way by Mandora), the "LogDir" trim, the
// route value names (the ones Mandora writes), and the event texts cut to
// their buffer.
#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "event_messages.h"
#include "mandora_view.h"
#include "startup_text.h"

namespace {

void CheckDebugSwitch(const std::string& text) {
  const int on = ParseDebugSwitch(text.c_str());
  if (on != 0 && on != 1) abort();
  // Any non-zero number switches the trace on, one too large for a long too.
  errno = 0;
  const bool nonZero = strtol(text.c_str(), nullptr, 10) != 0;
  if (on != (nonZero ? 1 : 0)) {
    fprintf(stderr, "Debug \"%s\": %d\n", text.c_str(), on);
    abort();
  }
  if (MandoraShowsDebugActive(text.c_str()) != (on == 1)) {
    fprintf(stderr, "Debug \"%s\": Quendar %d, Mandora shows the other\n", text.c_str(), on);
    abort();
  }
}

void CheckLogDirectory(const std::string& path) {
  // Trimmed in place, in a buffer of exactly its own size.
  std::vector<char> buffer(path.c_str(), path.c_str() + strlen(path.c_str()) + 1);
  const size_t before = buffer.size() - 1;
  TrimLogDirectory(buffer.data());
  const size_t after = strnlen(buffer.data(), buffer.size());
  if (after >= buffer.size()) abort();
  if (after != before && !(after + 1 == before && path[after] == '\\')) abort();
  if (memcmp(buffer.data(), path.c_str(), after) != 0) abort();
  // A drive root such as "C:\" keeps its backslash.
  if (before <= 3 && after != before) abort();
}

void CheckRouteValueName(int number, bool spaced, size_t size) {
  std::vector<char> name(size);
  FormatRouteValueName(number, spaced ? 1 : 0, name.data(), name.size());
  if (strnlen(name.data(), size) >= size) abort();
  // Quendar reads the very names that Mandora writes and reads.
  char full[32];
  char mandora[32];
  FormatRouteValueName(number, spaced ? 1 : 0, full, sizeof full);
  MandoraRouteName(number, spaced, mandora, sizeof mandora);
  if (strcmp(full, mandora) != 0) abort();
  if (strncmp(name.data(), full, size - 1) != 0) abort();
}

// Renders one message with the arguments its row names.
void Render(char* out, size_t size, EventMessage message, long error, int local, const char* host,
            int port) {
  switch (message) {
    case kMsgStatusRefused:
      FormatEventMessage(out, size, message, error);
      break;
    case kMsgCannotResolve:
      FormatEventMessage(out, size, message, host);
      break;
    case kMsgNoServerSlot:
    case kMsgNoListenerThread:
      FormatEventMessage(out, size, message, host, port);
      break;
    case kMsgCannotBind:
    case kMsgRouteReady:
      FormatEventMessage(out, size, message, local, host, port);
      break;
    case kMsgCannotReadRoute:
      FormatEventMessage(out, size, message, local, host);
      break;
    default:
      FormatEventMessage(out, size, message);
      break;
  }
}

void CheckEventMessage(FuzzedDataProvider& in) {
  const auto message =
      static_cast<EventMessage>(in.ConsumeIntegralInRange<int>(0, kEventMessageCount - 1));
  const size_t size = in.ConsumeIntegralInRange<size_t>(1, 2 * kTextSize);
  const long error = in.ConsumeIntegral<long>();
  const int local = in.ConsumeIntegral<int>();
  const int port = in.ConsumeIntegral<int>();
  const std::string host = in.ConsumeRandomLengthString(kTextSize);
  const int type = EventMessageType(message);
  const int id = EventMessageId(message);
  if (type != kEventError && type != kEventWarning && type != kEventInformation) abort();
  if (id != kEventService && id != kEventRoute) abort();

  char full[4 * kTextSize];
  Render(full, sizeof full, message, error, local, host.c_str(), port);
  const size_t fullLength = strnlen(full, sizeof full);
  if (fullLength == 0 || fullLength >= sizeof full) abort();
  // Exactly `size` bytes, so that a write past them is caught.
  std::vector<char> cut(size);
  Render(cut.data(), cut.size(), message, error, local, host.c_str(), port);
  const size_t cutLength = strnlen(cut.data(), size);
  const size_t expected = fullLength < size - 1 ? fullLength : size - 1;
  if (cutLength != expected || memcmp(cut.data(), full, cutLength) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  CheckDebugSwitch(in.ConsumeRandomLengthString(kTextSize));
  CheckLogDirectory(in.ConsumeRandomLengthString(kTextSize));
  const int number = in.ConsumeIntegral<int>();
  const bool spaced = in.ConsumeBool();
  CheckRouteValueName(number, spaced, in.ConsumeIntegralInRange<size_t>(1, 24));
  CheckEventMessage(in);
  return 0;
}
