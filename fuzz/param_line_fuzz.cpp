// Instalvo's parameter-file line splitter. Name and data stay within the
// buffers they are given, whatever their sizes; the line only loses its
// trailing spaces; and every entry it reads can be written back as a line
// ('"name" "data"') that reads as the same entry.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "instalvo_options.h"

namespace {

bool OnlySpaces(const char* text) { return text[strspn(text, " ")] == '\0'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Mostly the fields Instalvo reads into; sometimes any size at all.
  const size_t keySize =
      in.ConsumeBool() ? kTextField : in.ConsumeIntegralInRange<size_t>(1, kTextField + 8);
  const size_t dataSize =
      in.ConsumeBool() ? kDataField : in.ConsumeIntegralInRange<size_t>(1, kDataField + 8);
  const std::string given = in.ConsumeRemainingBytesAsString();
  const std::string original =
      given.c_str();  // a file line ends at its first NUL, as Instalvo reads it

  OutBuffer line(original.size() + 1);
  memcpy(line.data(), original.c_str(), original.size() + 1);
  OutBuffer key(keySize);
  OutBuffer value(dataSize);
  const LineSplit r = ParteLinea(line.data(), key.data(), keySize, value.data(), dataSize);

  const size_t keyLength = strnlen(key.data(), keySize);
  const size_t valueLength = strnlen(value.data(), dataSize);
  if (keyLength >= keySize || valueLength >= dataSize) abort();
  const size_t lineLength = strnlen(line.data(), line.size);
  if (lineLength >= line.size) abort();
  if (memcmp(line.data(), original.c_str(), lineLength) != 0 ||
      !OnlySpaces(original.c_str() + lineLength))
    abort();
  if (lineLength > 0 && line.data()[lineLength - 1] == ' ') abort();

  switch (r) {
    case kLineBlank:
      if (!OnlySpaces(original.c_str()) || keyLength != 0 || valueLength != 0) abort();
      return 0;
    case kLineNameTooLong:
      if (keyLength != 0 || valueLength != 0) abort();
      return 0;
    case kLineDataTooLong:
      if (valueLength != 0) abort();
      return 0;
    case kLineEntry:
      break;
    default:
      abort();
  }
  if (OnlySpaces(original.c_str())) abort();
  if (strstr(line.data(), key.data()) == nullptr || strstr(line.data(), value.data()) == nullptr)
    abort();

  // Written back with both parts quoted, the entry reads the same. (A name
  // with a quote in it cannot be written that way; it came unquoted.)
  if (strchr(key.data(), '"') != nullptr) return 0;
  std::string written = "\"" + std::string(key.data()) + "\" \"" + value.data() + "\"";
  char again[kLineBuffer + 8];
  if (written.size() >= sizeof again) return 0;
  memcpy(again, written.c_str(), written.size() + 1);
  OutBuffer key2(keySize);
  OutBuffer value2(dataSize);
  if (ParteLinea(again, key2.data(), keySize, value2.data(), dataSize) != kLineEntry ||
      strcmp(key2.data(), key.data()) != 0 || strcmp(value2.data(), value.data()) != 0) {
    abort();
  }
  return 0;
}
