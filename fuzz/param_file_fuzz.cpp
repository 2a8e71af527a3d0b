// Instalvo's parameter file: the bytes of a file, read after the command line
// has taken some of the ten places. The table never passes ten entries and
// every field stays terminated within its size; the file is read line by
// line (LF or CR LF, up to a Ctrl-Z) with every line split as ParteLinea
// splits it; and the file is refused exactly when a line it reads does not
// fit, with a refusal that ends its line.
#include <fuzzer/FuzzedDataProvider.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "instalvo_options.h"

namespace {

// One file for the whole run, rewritten for each input.
std::string FilePath() {
  static std::string path;
  if (path.empty()) {
    const char* dir = getenv("TMPDIR");
    std::string pattern =
        std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/instalvo_paramXXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) abort();
    close(fd);
    path = name.data();
    atexit([] { remove(FilePath().c_str()); });
  }
  return path;
}

void Write(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
  fclose(f);
}

// The file's lines as a text editor shows them, up to a Ctrl-Z.
std::vector<std::string> Lines(const std::vector<uint8_t>& bytes) {
  std::string text(bytes.begin(), bytes.end());
  text = text.substr(0, text.find('\x1A'));
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool Terminated(const char* field, size_t size) { return strnlen(field, size) < size; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int taken = in.ConsumeIntegralInRange(0, static_cast<int>(kMaxParams));
  const std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();
  const std::string path = FilePath();
  Write(path, bytes);

  std::unique_ptr<InstalvoSettings> s(new InstalvoSettings());
  memset(s.get(), 0, sizeof *s);
  s->ndat = taken;
  const int ok = ReadParamFile(path.c_str(), s.get());

  if (s->ndat < taken || s->ndat > kMaxParams) abort();
  for (int i = 0; i < kMaxParams; ++i) {
    if (!Terminated(s->datkey[i], kTextField) || !Terminated(s->datinfo[i], kDataField)) abort();
  }
  if (!Terminated(s->refusal, kRefusalSize)) abort();
  const size_t refusalLength = strlen(s->refusal);
  if ((ok == 1) != (refusalLength == 0)) abort();
  if (refusalLength > 0 && s->refusal[refusalLength - 1] != '\n') abort();

  // The lines that fit the table, read the same way here.
  const std::vector<std::string> lines = Lines(bytes);
  int entry = taken;
  bool fits = true;
  for (const std::string& line : lines) {
    if (entry >= kMaxParams) break;
    if (line.size() > kMaxLineLength) {
      fits = false;
      break;
    }
    char copy[kLineBuffer];
    memcpy(copy, line.data(), line.size());
    copy[line.size()] = '\0';
    char key[kTextField];
    char value[kDataField];
    const LineSplit r = ParteLinea(copy, key, sizeof key, value, sizeof value);
    if (r == kLineNameTooLong || r == kLineDataTooLong) {
      fits = false;
      break;
    }
    if (s->datblank[entry] != (r == kLineBlank ? 1 : 0) || strcmp(s->datkey[entry], key) != 0 ||
        strcmp(s->datinfo[entry], value) != 0) {
      fprintf(stderr, "entry %d differs from line \"%s\"\n", entry, copy);
      abort();
    }
    ++entry;
  }
  if (ok != (fits ? 1 : 0)) {
    fprintf(stderr, "file read %s, lines %s\n", ok ? "whole" : "refused",
            fits ? "fit" : "do not fit");
    abort();
  }
  if (ok && s->ndat != entry) abort();
  return 0;
}
