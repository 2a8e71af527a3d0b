/*
 * Reads route text, the Debug line and route value names through Mandora's own functions, and
 * hands the results back in types that other code can use without including Mandora's header.
 */
#include "mandora_view.h"

#include <string.h>

#include "config_core.h"

static_assert(sizeof(MandoraRoute{}.host) == kRouteFieldSize, "the route field of the screen");

MandoraRoute MandoraReadsRoute(const char* text) {
  st_ruta route;
  // Zeroed so any field the parse leaves unset reads as zero.
  memset(&route, 0, sizeof route);
  MandoraRoute view;
  view.read = ParseRouteText(text, &route);
  view.localPort = route.portori;
  // The static_assert above ties this copy's size to kRouteFieldSize.
  memcpy(view.host, route.ipadd, sizeof view.host);
  view.destinationPort = route.portdes;
  return view;
}

bool MandoraShowsDebugActive(const char* text) {
  return strcmp(DebugLine(text), "Debug    : Active") == 0;
}

void MandoraRouteName(int number, bool spaced, char* name, size_t size) {
  if (spaced) {
    SpacedRouteName(number, name, size);
  } else {
    JoinedRouteName(number, name, size);
  }
}
