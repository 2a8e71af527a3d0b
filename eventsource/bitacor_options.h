// Bitacor's settings and its command-line scan. Nothing here calls Windows,
// so the host build tests it under the sanitizers.
#pragma once

#include <cstddef>

enum {
  kTextField = 260,  // source name and message file path: 259 and the NUL
  kLogCount = 3,
};

// The classic event logs, by the index that the log options choose.
extern const char EvLog[kLogCount][kTextField];

// Everything one run does, as the command line asked for it.
struct BitacorSettings {
  char srvname[kTextField];    // the event source, the name of its key
  char srvbinary[kTextField];  // the message file, written as "EventMessageFile"
  int eventlog;                // index into EvLog; 0 "Application" by default
  int removeservice;           // 1: remove the registration; 0: register
  int confirmation;            // 1: ask before removing
  // What did not fit: neither text is ever stored cut short. The source name
  // is then left empty and its length kept; a message file path that did not
  // fit is remembered for the registration, the only flow that uses it.
  size_t srvnamelength;
  int srvbinarytoolong;
};

// Fills `s` from argv[1..argc-1]; argv[1] is the source name. The banner and
// the usage text for a bare command line are the caller's business: argc
// must be at least 2.
void ScanCommandLine(int argc, char* const* argv, BitacorSettings* s);

// Whether the run may go on: 1 yes; 0 no, with the message to print (ending
// in a line feed) in msg.
int CheckSettings(const BitacorSettings* s, char* msg, size_t msgsize);
