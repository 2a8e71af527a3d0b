// Route start-up: turns the routes of the service's registry key into
// listening route listeners.
#pragma once

#include "conn_table.h"

// The process's one connection table: static storage, zero until the
// start-up initialises it, closed by the stop sequence.
extern ConnectionTable RelayTable;

// Reads "Debug" and "LogDir", prepares the table, checks Windows Sockets 2.0
// and starts every configured route (numbers 0 to 39), waiting for each
// listener to listen or fail and logging every outcome. Returns nonzero if
// at least one route listens. The arguments are the service's start
// arguments; they are not used.
int StartRoutes(int argc, char** argv);
