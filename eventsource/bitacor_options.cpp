#include "bitacor_options.h"

#include <cstdio>
#include <cstring>

constexpr char EvLog[kLogCount][kTextField] = {"Application", "Security", "System"};

namespace {

int SameText(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if ((*a | 0x20) != (*b | 0x20)) return 0;
  }
  return *a == *b;
}

// A log option must be spelled out whole (in any case): -a or -system
// choose nothing.
void ChooseLog(BitacorSettings* s, const char* option) {
  for (int i = 0; i < kLogCount; ++i) {
    static constexpr const char* kOptions[kLogCount] = {"app", "sec", "sys"};
    if (SameText(option, kOptions[i])) s->eventlog = i;
  }
}

}  // namespace

void ScanCommandLine(int argc, char* const* argv, BitacorSettings* s) {
  memset(s, 0, sizeof *s);
  s->confirmation = 1;
  s->srvnamelength = strlen(argv[1]);
  if (s->srvnamelength < sizeof s->srvname) memcpy(s->srvname, argv[1], s->srvnamelength + 1);

  // Values are not consumed: the argument after -e is looked at as an
  // option too when it begins with "-".
  for (int i = 2; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-') continue;
    switch (arg[1] | 0x20) {
      case 'a':
      case 's':
        ChooseLog(s, arg + 1);
        break;
      case 'r':
        s->removeservice = 1;
        break;
      case 'y':
        s->confirmation = 0;
        break;
      case 'e':
        if (i + 1 < argc) {
          // A path that did not fit stays a fault even when a later -e
          // fits: the command line was not what the user meant.
          size_t len = strlen(argv[i + 1]);
          if (len >= sizeof s->srvbinary) {
            s->srvbinary[0] = '\0';
            s->srvbinarytoolong = 1;
          } else {
            memcpy(s->srvbinary, argv[i + 1], len + 1);
          }
        }
        break;
      default:
        break;  // a hyphen alone or an unknown letter: ignored
    }
  }
}

int CheckSettings(const BitacorSettings* s, char* msg, size_t msgsize) {
  if (s->srvnamelength >= kTextField) {
    snprintf(msg, msgsize, "The source name is too long: at most %d characters\n", kTextField - 1);
    return 0;
  }
  // The source is one key below the log's key. An empty name would name
  // the log's key itself (a removal would delete the whole log's key), and
  // a backslash would reach into other keys.
  if (s->srvname[0] == '\0' || strchr(s->srvname, '\\') != nullptr) {
    snprintf(msg, msgsize, "The source name is not correct\n");
    return 0;
  }
  if (!s->removeservice && s->srvbinarytoolong) {
    snprintf(msg, msgsize, "The message file path is too long: at most %d characters\n",
             kTextField - 1);
    return 0;
  }
  return 1;
}
