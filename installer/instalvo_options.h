// Instalvo's settings and how they are read: the command-line scan, the
// parameter file and its line splitter. Nothing here calls Windows, so the
// host build tests it under the sanitizers.
#pragma once

#include <cstddef>

enum {
  kTextField = 260,       // every text setting: 259 characters and the NUL
  kDataField = 2048,      // the data of one parameter: 2047 and the NUL
  kLineBuffer = 3000,     // one line of a parameter file, see ReadParamFile
  kMaxLineLength = 2997,  // characters of a file line before its line feed
  kMaxParams = 10,        // entries of the parameter table
  // "SYSTEM\CurrentControlSet\Services\" is 34 characters: the service's key
  // path must fit a text field, so a service that Instalvo creates (and then
  // writes parameters for) has a name of at most 225 characters.
  kServiceKeyPrefixLength = 34,
  kMaxCreatedServiceName = kTextField - 1 - kServiceKeyPrefixLength,
  kRefusalSize = 400,
};

// Everything one run does, as the command line asked for it.
struct InstalvoSettings {
  char srvname[kTextField];         // service name (key name under the SCM)
  char srvdisplay[kTextField];      // display name; the service name by default
  char srvbinary[kTextField];       // executable path, passed on as written
  char srvuser[kTextField];         // account; empty: LocalSystem
  char srvpass[kTextField];         // that account's password
  char srvdescription[kTextField];  // written as "Description" when not empty
  int removeservice;                // 1: remove the service; 0: create it
  int confirmation;                 // 1: ask before removing
  int automatic;                    // 1: automatic start; 0: on demand
  int interact;                     // 1: set the interactive bit in "Type"

  // The parameter table, in arrival order. An entry taken by a blank file
  // line keeps its place in the ten but writes nothing (datblank 1).
  char datkey[kMaxParams][kTextField];
  char datinfo[kMaxParams][kDataField];
  int datblank[kMaxParams];
  int ndat;

  // What did not fit. A service name longer than its field is never stored;
  // its length is kept so that each flow can apply its own bound. Any other
  // value that cannot be taken whole (too long, or a parameter file that
  // cannot be read) is described in `refusal`, the first one only: the
  // creation flow refuses to run with it, the removal flow uses none of them.
  size_t srvnamelength;
  char refusal[kRefusalSize];
};

// Fills `s` from argv[1..argc-1]; argv[1] is the service name. Reads every
// parameter file named by -f on the way. The banner and the usage text for a
// bare command line are the caller's business: argc must be at least 2.
void ScanCommandLine(int argc, char* const* argv, InstalvoSettings* s);

// Whether the run may go on: 1 yes; 0 no, with the message to print (ending
// in a line feed) in msg.
int CheckSettings(const InstalvoSettings* s, char* msg, size_t msgsize);

// Result of ParteLinea.
enum LineSplit {
  kLineEntry = 0,        // key and data hold the line's entry
  kLineBlank = 1,        // nothing but spaces: key and data are empty
  kLineNameTooLong = 2,  // the name does not fit keysize; key and data empty
  kLineDataTooLong = 3,  // the data does not fit datasize; key holds the name
};

// Splits one parameter-file line into its name and data. Trailing spaces are
// cut from `line` itself. The name is a run of characters up to the first
// space, or a text between double quotes; the data is the rest after the
// spaces that follow the name, without a pair of quotes that encloses it
// whole. A name with nothing after it (or a quoted name whose closing quote
// is missing, which then runs to the end of the line) gets empty data.
LineSplit ParteLinea(char* line, char* key, size_t keysize, char* data, size_t datasize);

// Appends the entries of one parameter file to the table until it holds
// kMaxParams. Returns 1 when everything that was read fitted; 0 otherwise,
// with the reason in s->refusal (unless a refusal was already there).
int ReadParamFile(const char* path, InstalvoSettings* s);
