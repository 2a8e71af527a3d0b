// The packet trace: one file per traced connection, a hex dump of every block
// the relay receives.
#pragma once

#include "relay.h"

// Opens a new trace file for the connection in logDirectory (or the current
// directory when it is empty); leaves traceFile NULL when none can be created.
void OpenPacketTrace(vcsock* connection, const char* logDirectory);
void OpenPacketTraceAt(vcsock* connection, const char* logDirectory, const LocalClock& clock);
// Writes the record of the first count bytes of the connection's buffer.
// Caller holds the connection's guard. Does nothing without a trace file.
void WritePacketTrace(vcsock* connection, TraceDirection direction, size_t count);
LocalClock ReadLocalClock();
