// Quendar's route text ("%d %s %d") as the registry gives it: an accepted
// route must be one that its own text form gives back, and Mandora's route
// screen must show the same three fields for it.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mandora_view.h"
#include "startup_text.h"

namespace {

bool SameRoute(const RouteText& a, const RouteText& b) {
  return a.localPort == b.localPort && a.destinationPort == b.destinationPort &&
         strcmp(a.host, b.host) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // cut at a NUL by c_str()
  RouteText route;
  memset(&route, 0x5A, sizeof route);
  const int accepted = ParseRouteText(text.c_str(), &route);
  const MandoraRoute shown = MandoraReadsRoute(text.c_str());

  if (!accepted) {
    // What Mandora reads in full, with both ports in range, the service
    // would relay too.
    if (shown.read && shown.localPort >= 0 && shown.localPort <= 65535 &&
        shown.destinationPort >= 0 && shown.destinationPort <= 65535) {
      fprintf(stderr, "Mandora shows route %d %s %d that Quendar refuses\n", shown.localPort,
              shown.host, shown.destinationPort);
      abort();
    }
    return 0;
  }

  const size_t hostLength = strnlen(route.host, sizeof route.host);
  if (hostLength == 0 || hostLength >= sizeof route.host) abort();
  for (size_t i = 0; i < hostLength; ++i) {
    if (isspace(static_cast<unsigned char>(route.host[i]))) abort();  // one word
  }
  if (strstr(text.c_str(), route.host) == nullptr) abort();
  if (route.localPort < 0 || route.localPort > 65535) abort();
  if (route.destinationPort < 0 || route.destinationPort > 65535) abort();

  // The text Mandora writes for a route reads back as the same route.
  char again[3 * kTextSize];
  snprintf(again, sizeof again, "%d %s %d", route.localPort, route.host, route.destinationPort);
  RouteText reread;
  if (!ParseRouteText(again, &reread) || !SameRoute(route, reread)) abort();

  // Mandora shows the same numbers and host; a host longer than its route
  // field (49 characters) is shown cut and marked as not read.
  if (shown.localPort != route.localPort || shown.destinationPort != route.destinationPort) {
    fprintf(stderr, "Mandora shows ports %d %d, Quendar uses %d %d\n", shown.localPort,
            shown.destinationPort, route.localPort, route.destinationPort);
    abort();
  }
  const bool fits = hostLength < sizeof shown.host;
  if (shown.read != fits || strncmp(shown.host, route.host, sizeof shown.host - 1) != 0) abort();
  return 0;
}
