// The packet trace: one file per traced connection, a hex dump of every block
// the relay receives.
#pragma once

#include <cstddef>
#include <cstdio>

#include "relay_format.h"

// Creates a new trace file in logDirectory (or the current directory when it
// is empty); NULL when none can be created.
FILE* OpenPacketTrace(const char* logDirectory);
FILE* OpenPacketTraceAt(const char* logDirectory, const LocalClock& clock);
// Writes the record of one block of 1 to kRelayBlockSize bytes that went in
// `direction` between the connection's source and its destination. Does
// nothing without a stream. The caller keeps the stream open meanwhile.
void WritePacketTrace(FILE* stream, const DestinationAddress& source,
                      const DestinationAddress& destination, TraceDirection direction,
                      const char* bytes, size_t count);
