// Clock and address values for the relay's formatters, taken from the fuzz
// bytes: any values, or (real) only those a clock and a socket address give.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>

#include "relay_format.h"

inline LocalClock TakeClock(FuzzedDataProvider& in, bool real) {
  LocalClock c;
  c.year = real ? in.ConsumeIntegralInRange(1601, 30827)
                : in.ConsumeIntegral<int>();  // what the system clock can hold
  c.month = real ? in.ConsumeIntegralInRange(1, 12) : in.ConsumeIntegral<int>();
  c.day = real ? in.ConsumeIntegralInRange(1, 31) : in.ConsumeIntegral<int>();
  c.hour = real ? in.ConsumeIntegralInRange(0, 23) : in.ConsumeIntegral<int>();
  c.minute = real ? in.ConsumeIntegralInRange(0, 59) : in.ConsumeIntegral<int>();
  c.second = real ? in.ConsumeIntegralInRange(0, 59) : in.ConsumeIntegral<int>();
  return c;
}

inline DestinationAddress TakeAddress(FuzzedDataProvider& in, bool real) {
  DestinationAddress a;
  for (int32_t& n : a.quad)
    n = real ? in.ConsumeIntegralInRange(0, 255) : in.ConsumeIntegral<int32_t>();
  a.port = real ? in.ConsumeIntegralInRange(0, 65535) : in.ConsumeIntegral<int32_t>();
  return a;
}
