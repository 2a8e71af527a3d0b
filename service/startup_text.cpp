#include "startup_text.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "task_state.h"

namespace {

// Reads one decimal integer as "%d" would (leading white space, an optional
// sign, digits), but reports a number that does not fit instead of leaving
// an undefined value. Returns 1 and sets *end past the digits on success.
int ReadDecimal(const char* text, long* value, const char** end) {
  char* stop = nullptr;
  errno = 0;
  long v = strtol(text, &stop, 10);
  if (stop == text || errno == ERANGE) return 0;
  *value = v;
  *end = stop;
  return 1;
}

int IsPort(long value) { return value >= 0 && value <= 65535; }

const char* SkipSpace(const char* p) {
  while (*p != '\0' && isspace(static_cast<unsigned char>(*p))) ++p;
  return p;
}

}  // namespace

int ParseRouteText(const char* text, RouteText* route) {
  long localPort = 0;
  long destinationPort = 0;
  const char* p = text;
  if (!ReadDecimal(p, &localPort, &p)) return 0;
  // The host is the next word; like "%s" it may follow the number directly.
  p = SkipSpace(p);
  size_t length = 0;
  while (p[length] != '\0' && !isspace(static_cast<unsigned char>(p[length]))) ++length;
  if (length == 0 || length >= sizeof(route->host)) return 0;
  const char* host = p;
  p += length;
  if (!ReadDecimal(p, &destinationPort, &p)) return 0;
  if (!IsPort(localPort) || !IsPort(destinationPort)) return 0;
  route->localPort = static_cast<int32_t>(localPort);
  memcpy(route->host, host, length);
  route->host[length] = '\0';
  route->destinationPort = static_cast<int32_t>(destinationPort);
  return 1;
}

int ParseDottedQuad(const char* text, int32_t quad[4]) {
  const char* p = text;
  int32_t numbers[4];
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (*p != '.') return 0;
      ++p;
    }
    // Digits only: no blanks or signs inside an address.
    if (!isdigit(static_cast<unsigned char>(*p))) return 0;
    long value = 0;
    if (!ReadDecimal(p, &value, &p) || value > 255) return 0;
    numbers[i] = static_cast<int32_t>(value);
  }
  if (*p != '\0') return 0;
  memcpy(quad, numbers, sizeof(numbers));
  return 1;
}

int IsAddressText(const char* host) { return strspn(host, "0123456789.") == strlen(host); }

int ParseDebugSwitch(const char* text) {
  // Leading blanks and a sign, then digits; anything after them is ignored.
  // A number too large to hold is still a non-zero number.
  const char* p = SkipSpace(text);
  if (*p == '+' || *p == '-') ++p;
  while (*p == '0') ++p;
  return isdigit(static_cast<unsigned char>(*p)) ? 1 : 0;
}

void TrimLogDirectory(char* path) {
  size_t length = strlen(path);
  if (length > 3 && path[length - 1] == '\\') path[length - 1] = '\0';
}

void FormatRouteValueName(int routeNumber, int spaced, char* name, size_t size) {
  snprintf(name, size, spaced ? "Route %d" : "Route%d", routeNumber);
}

uint32_t RouteCheckpoint(int routeNumber) { return static_cast<uint32_t>(2 * routeNumber + 2); }

uint32_t ListenerWaitCheckpoint(int routeNumber) {
  return static_cast<uint32_t>(2 * routeNumber + 3);
}

ListenerProgress ClassifyListenerState(uint32_t state) {
  if (state & kTaskEnded) return kListenerFailed;
  if ((state & kTaskCodeMask) == kCodeListening) return kListenerListening;
  return kListenerStarting;
}
