// Small helpers shared by the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// A formatter's result (its length, or -1 when it does not fit) checked
// against the buffer of `size` bytes it wrote: a length is the text's own
// and leaves room for the NUL. Ends the run with the formatter's name
// otherwise.
inline void CheckFormatted(const char* what, int result, const char* out, size_t size) {
  if (result == -1) return;
  if (result < 0 || static_cast<size_t>(result) >= size ||
      strnlen(out, size) != static_cast<size_t>(result)) {
    fprintf(stderr, "%s: result %d for a buffer of %zu bytes\n", what, result, size);
    abort();
  }
}

// An output buffer of exactly `size` bytes on the heap, so that AddressSanitizer
// catches a write past it (for size 0, any write).
struct OutBuffer {
  explicit OutBuffer(size_t n) : bytes(new char[n]), size(n) {}
  char* data() { return bytes.get(); }
  std::unique_ptr<char[]> bytes;
  size_t size;
};
