// Instalvo's command-line scan and the check that follows it. Whatever the
// arguments, every text setting stays terminated within its field, the table
// holds at most ten entries, the name is kept whole or not at all, an
// account is always qualified by a domain, and a refusal or check message
// ends its line.
//
// The value of every -f option is replaced by a parameter file of this run's
// own (or one that does not exist), so that no input makes Instalvo read a
// file of this machine; a value beginning with "-" is an option too, and is
// left as it is: it names no file that exists here.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_args.h"
#include "fuzz_util.h"
#include "instalvo_options.h"

namespace {

std::string ParamFile() {
  static std::string path;
  if (path.empty()) {
    const char* dir = getenv("TMPDIR");
    std::string pattern =
        std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/instalvo_argsXXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) abort();
    constexpr char kEntries[] = "Route0 \"8080 127.0.0.1 80\"\r\n\r\n\"Debug\" 1\n";
    if (write(fd, kEntries, sizeof kEntries - 1) != static_cast<ssize_t>(sizeof kEntries - 1))
      abort();
    close(fd);
    path = name.data();
    atexit([] { remove(ParamFile().c_str()); });
  }
  return path;
}

bool Terminated(const char* field, size_t size) { return strnlen(field, size) < size; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzArgs cmd("Instalvo.exe", data, size);
  for (size_t i = 2; i + 1 < cmd.args.size(); ++i) {
    const std::string& option = cmd.args[i];
    std::string& value = cmd.args[i + 1];
    if (option.size() >= 2 && option[0] == '-' && (option[1] | 0x20) == 'f' && value[0] != '-') {
      value = value.size() % 2 == 0 ? ParamFile() : ParamFile() + ".none";
    }
  }
  char* const* argv = cmd.Argv();
  std::unique_ptr<InstalvoSettings> s(new InstalvoSettings());
  ScanCommandLine(cmd.Argc(), argv, s.get());

  if (s->srvnamelength != strlen(argv[1])) abort();
  const bool nameFits = s->srvnamelength < kTextField;
  if (strcmp(s->srvname, nameFits ? argv[1] : "") != 0) abort();
  const char* texts[] = {s->srvname, s->srvdisplay, s->srvbinary,
                         s->srvuser, s->srvpass,    s->srvdescription};
  for (const char* t : texts) {
    if (!Terminated(t, kTextField)) abort();
  }
  if (s->ndat < 0 || s->ndat > kMaxParams) abort();
  for (int i = 0; i < kMaxParams; ++i) {
    if (!Terminated(s->datkey[i], kTextField) || !Terminated(s->datinfo[i], kDataField)) abort();
  }
  // ".\name" for an account of this machine, "domain\name" as given.
  if (s->srvuser[0] != '\0' && strchr(s->srvuser, '\\') == nullptr) abort();
  if (!Terminated(s->refusal, kRefusalSize)) abort();
  const size_t refusal = strlen(s->refusal);
  if (refusal > 0 && s->refusal[refusal - 1] != '\n') abort();

  // The check writes into the caller's buffer of any size.
  const size_t msgSize = 1 + size % (kRefusalSize + 64);
  OutBuffer msg(msgSize);
  msg.data()[0] = '\0';
  const int go = CheckSettings(s.get(), msg.data(), msgSize);
  if (go != 0 && go != 1) abort();
  if (!Terminated(msg.data(), msgSize)) abort();
  char full[kRefusalSize + 64];
  if (CheckSettings(s.get(), full, sizeof full) != go) abort();
  if (!go) {
    const size_t length = strlen(full);
    if (length == 0 || full[length - 1] != '\n') abort();
  } else if (s->srvnamelength >
             static_cast<size_t>(s->removeservice ? kTextField - 1 : kMaxCreatedServiceName)) {
    abort();  // no service key path is ever built from a name that does not fit
  }
  return 0;
}
