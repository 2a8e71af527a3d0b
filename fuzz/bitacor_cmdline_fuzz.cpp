// Bitacor's command-line scan and the check that follows it. Both texts stay
// terminated within their fields and are kept whole or not at all; the log
// is the one the last whole log option names (-app, -sec, -sys in any case);
// and a run goes on only with a source name that names exactly one key below
// the log's key: not empty, no backslash.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bitacor_options.h"
#include "fuzz_args.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzArgs cmd("Bitacor.exe", data, size);
  char* const* argv = cmd.Argv();
  const int argc = cmd.Argc();
  std::unique_ptr<BitacorSettings> s(new BitacorSettings());
  ScanCommandLine(argc, argv, s.get());

  if (s->srvnamelength != strlen(argv[1])) abort();
  if (strcmp(s->srvname, s->srvnamelength < kTextField ? argv[1] : "") != 0) abort();
  if (strnlen(s->srvbinary, kTextField) >= kTextField) abort();

  int log = 0;
  for (int i = 2; i < argc; ++i) {
    static constexpr const char* kOptions[kLogCount] = {"-app", "-sec", "-sys"};
    for (int l = 0; l < kLogCount; ++l) {
      if (strcasecmp(argv[i], kOptions[l]) == 0) log = l;
    }
  }
  if (s->eventlog != log) abort();

  const size_t msgSize = 1 + size % 128;
  OutBuffer msg(msgSize);
  msg.data()[0] = '\0';
  const int go = CheckSettings(s.get(), msg.data(), msgSize);
  if (strnlen(msg.data(), msgSize) >= msgSize) abort();
  if (go == 1) {
    const size_t length = strlen(s->srvname);
    if (length == 0 || length >= kTextField || strchr(s->srvname, '\\') != nullptr) abort();
    if (!s->removeservice && s->srvbinarytoolong) abort();
  } else if (go != 0) {
    abort();
  }
  return 0;
}
