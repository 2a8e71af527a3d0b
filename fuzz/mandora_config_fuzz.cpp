// Mandora's configuration and status lines. A stored route text is read into
// the route field (49 characters) and, when read whole, written back as a
// text that reads as the same route; every line is cut within its buffer;
// the "Debug" text and other numbers read as atol reads them, held at the int
// limits; every status line has the same width, so one always covers the
// last; and the route to delete is the one stored under the name it gives.
#include <fuzzer/FuzzedDataProvider.h>

#include <strings.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config_core.h"
#include "console_core.h"
#include "fuzz_util.h"
#include "service_state.h"

namespace {

bool Terminated(const char* text, size_t size) { return strnlen(text, size) < size; }

void CheckRoute(const std::string& text, int number, size_t cut) {
  st_ruta route;
  memset(&route, 0x5A, sizeof route);
  const bool read = ParseRouteText(text.c_str(), &route);
  if (!Terminated(route.ipadd, sizeof route.ipadd)) abort();
  if (read) {
    if (!RouteHostFits(route.ipadd)) abort();
    char stored[kValueSize];
    FormatRouteText(route.portori, route.ipadd, route.portdes, stored, sizeof stored);
    st_ruta again;
    if (!ParseRouteText(stored, &again) || again.portori != route.portori ||
        again.portdes != route.portdes || strcmp(again.ipadd, route.ipadd) != 0) {
      abort();
    }
  }
  OutBuffer line(cut);
  FormatRouteLine(number, route, line.data(), cut);
  if (cut > 0 && !Terminated(line.data(), cut)) abort();
}

void CheckTextLines(const std::string& text, size_t cut) {
  {
    OutBuffer line(cut);
    FormatLogDirLine(text.c_str(), line.data(), cut);
    if (cut > 0 && !Terminated(line.data(), cut)) abort();
  }
  {
    OutBuffer line(cut);
    FormatDefaultLogDirLine(text.c_str(), line.data(), cut);
    if (cut > 0 && !Terminated(line.data(), cut)) abort();
  }
  {
    OutBuffer line(cut);
    FormatServiceLine(text.c_str(), line.data(), cut);
    if (cut > 0 && !Terminated(line.data(), cut)) abort();
  }
  {
    OutBuffer copy(cut);
    CopyText(copy.data(), cut, text.c_str());
    if (cut > 0 &&
        (!Terminated(copy.data(), cut) || strncmp(copy.data(), text.c_str(), cut - 1) != 0))
      abort();
  }
}

void CheckNumber(const std::string& text) {
  long long expected = strtoll(text.c_str(), nullptr, 10);
  if (expected > INT_MAX) expected = INT_MAX;
  if (expected < INT_MIN) expected = INT_MIN;
  if (TextToInt(text.c_str()) != expected) abort();
  const char* debug = DebugLine(text.c_str());
  if (strcmp(debug, expected != 0 ? "Debug    : Active" : "Debug    : Inactive") != 0) abort();
}

void CheckStatusLine(int result, unsigned long state, size_t cut) {
  char line[128];
  FormatStatusLine(result, state, line, sizeof line);
  if (strlen(line) != strlen("Status   : (invalid Service)")) abort();
  OutBuffer small(cut);
  FormatStatusLine(result, state, small.data(), cut);
  if (cut > 0 && (!Terminated(small.data(), cut) || strncmp(small.data(), line, cut - 1) != 0))
    abort();
}

void CheckDelete(FuzzedDataProvider& in, int number) {
  st_ruta table[kRouteCount];
  ClearRoutes(table);
  for (int i = 0; i < kRouteCount; ++i) {
    const std::string name = in.ConsumeRandomLengthString(12);
    CopyText(table[i].rutaid, sizeof table[i].rutaid, name.c_str());
  }
  char name[kRouteFieldSize];
  const int slot = FindRouteToDelete(table, number, name, sizeof name);
  if (!Terminated(name, sizeof name)) abort();
  if (slot == kRouteCount) return;
  if (slot < 0 || slot > kRouteCount || strcasecmp(table[slot].rutaid, name) != 0) abort();
  const int free = LowestFreeRoute(table);
  if (free < 0 || free > kRouteCount || (free < kRouteCount && table[free].rutaid[0] != '\0'))
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int number = in.ConsumeIntegral<int>();
  const size_t cut = in.ConsumeIntegralInRange<size_t>(0, 2 * kValueSize);
  const int result = in.ConsumeIntegralInRange(-2, 2);
  const unsigned long state = in.ConsumeIntegralInRange<unsigned long>(0, 9);
  const std::string text = in.ConsumeRandomLengthString(2 * kValueSize);
  CheckRoute(text, number, cut);
  CheckTextLines(text, cut);
  CheckNumber(text);
  CheckStatusLine(result, state, cut);
  CheckDelete(in, number);
  return 0;
}
