// The service status lines of the main screen, without any Windows call.
#pragma once

#include <stddef.h>

// One row per service state: the state code and its text, blank-filled to 15
// characters so that a shorter state never leaves part of a longer one behind.
struct ServiceStateRow {
  unsigned long state;
  char text[16];
};

// The text of a state code, or NULL for a code the table does not hold.
const char* ServiceStateText(unsigned long state);

// What EstadoServicio makes of an interrogation that the service refused with
// `error`: the result (0 when a state is known without the service's answer,
// -1 when none is) and that state. A service that is not running (1062) is
// stopped. One that cannot take a control now (1061) is starting or stopping:
// the Service Control Manager's own record tells which (`queried` true and
// `queriedState` from QueryServiceStatus); without it, stopping is assumed.
struct RefusedInterrogation {
  int result;
  unsigned long state;
};
RefusedInterrogation StateAfterRefusal(unsigned long error, bool queried,
                                       unsigned long queriedState);

// "Service  : %s" with the service name.
void FormatServiceLine(const char* serviceName, char* line, size_t size);

// The status line for a result of EstadoServicio (1 answered, 0 inferred, -1
// unknown) and the state it gave. An unknown result, or a state the table
// does not hold, gives "Status   : (invalid Service)". Every line is padded
// to the width of the longest one, so it covers whatever line stood there.
void FormatStatusLine(int result, unsigned long state, char* line, size_t size);
