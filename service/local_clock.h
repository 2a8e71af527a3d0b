// The local date and time, read from the system clock.
#pragma once

#include "relay_format.h"

LocalClock ReadLocalClock();
