// The one size of Quendar's text buffers. No Windows header here, so the
// Windows-free code uses it too.
#pragma once

#include <cstddef>

// Paths, registry values, names and messages are held in 260 characters:
// 259 and the terminating NUL (the Windows path limit, MAX_PATH). Longer
// data is not supported.
constexpr size_t kTextSize = 260;
