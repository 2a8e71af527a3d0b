/*
 * Reads the local date and time and returns them as a LocalClock, dropping milliseconds and
 * weekday.
 */
#include "local_clock.h"

#include <windows.h>

LocalClock ReadLocalClock() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return LocalClock{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}
