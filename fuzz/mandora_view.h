// What Mandora's console makes of the texts that Quendar reads at start-up,
// for the targets that compare the two. Mandora's header (config_core.h) and
// Quendar's (startup_text.h) share names, so only mandora_view.cpp includes
// the former.
#pragma once

#include <stddef.h>

struct MandoraRoute {
  bool read;  // all three fields read and the host fits the route field
  int localPort;
  char host[50];
  int destinationPort;
};

MandoraRoute MandoraReadsRoute(const char* text);

// True when the configuration screen shows "Debug    : Active".
bool MandoraShowsDebugActive(const char* text);

// The value name Mandora writes ("Route %d") or also reads ("Route%d").
void MandoraRouteName(int number, bool spaced, char* name, size_t size);
