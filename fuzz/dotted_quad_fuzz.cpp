// The destination address of a route as four decimal numbers: whatever is
// accepted is digits and three points only, each number 0..255, it is taken
// as an address (never looked up as a name), and its plain form reads back
// the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "startup_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* c = text.c_str();
  int32_t quad[4] = {-1, -1, -1, -1};
  const int isAddress = IsAddressText(c);
  if (!ParseDottedQuad(c, quad)) return 0;

  if (!isAddress) abort();
  int points = 0;
  for (const char* p = c; *p != '\0'; ++p) {
    if (*p == '.') {
      ++points;
    } else if (*p < '0' || *p > '9') {
      abort();
    }
  }
  if (points != 3) abort();
  for (int32_t n : quad) {
    if (n < 0 || n > 255) abort();
  }

  char plain[16];
  const int length =
      snprintf(plain, sizeof plain, "%d.%d.%d.%d", quad[0], quad[1], quad[2], quad[3]);
  if (length < 7 || length > 15) abort();
  int32_t again[4];
  if (!ParseDottedQuad(plain, again) || memcmp(again, quad, sizeof quad) != 0) abort();
  return 0;
}
