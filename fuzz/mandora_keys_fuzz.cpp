// Mandora's keys: a key record decoded into getch() results, and the answers
// of the route editor read from the keys with the conversions the console
// uses ("%d", "%259s", and "%d %259s %d" for a stored route), each followed by
// the skip of an untaken answer's rest. The console holds one handed-back
// key: the scan may hand back only the key it has just read, once. A word
// never passes its width and never holds white space.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "console_core.h"
#include "fuzz_util.h"

namespace {

// The keys of the fuzz input, one byte each (0 is the first half of a
// function key), then the end of input.
class FuzzKeys : public KeySource {
 public:
  explicit FuzzKeys(const std::vector<uint8_t>& keys) : keys_(keys) {}
  int Next() override {
    if (pending_ >= 0) {
      last_ = pending_;
      pending_ = -1;
    } else if (position_ < keys_.size()) {
      last_ = keys_[position_++];
    } else {
      last_ = -1;
    }
    return last_;
  }
  void HandBack(int key) override {
    if (pending_ >= 0 || last_ < 0 || key != last_) {
      fprintf(stderr, "handed back %d; last read %d, slot holds %d\n", key, last_, pending_);
      abort();
    }
    pending_ = key;
    last_ = -1;
  }
  bool Ended() const { return pending_ < 0 && position_ >= keys_.size(); }

 private:
  const std::vector<uint8_t>& keys_;
  size_t position_ = 0;
  int pending_ = -1;
  int last_ = -1;
};

int Scan(FuzzKeys* keys, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int items = ScanKeys(keys, format, args);
  va_end(args);
  return items;
}

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void CheckWord(const char* word, size_t size) {
  const size_t length = strnlen(word, size);
  if (length == 0 || length >= size) abort();
  for (size_t i = 0; i < length; ++i) {
    if (IsBlank(word[i])) abort();
  }
}

void CheckKeyPress(FuzzedDataProvider& in) {
  KeyPress key;
  key.down = in.ConsumeBool();
  key.virtualKey = in.ConsumeIntegral<unsigned short>();
  key.scanCode = in.ConsumeIntegral<unsigned short>();
  key.ascii = in.ConsumeIntegral<unsigned char>();
  key.controlKeys = in.ConsumeIntegral<uint32_t>();
  int results[2] = {-1, -1};
  const int n = DecodeKeyPress(key, results);
  if (n < 0 || n > 2) abort();
  if (!key.down && n != 0) abort();  // a release yields nothing
  // A character is never 0 (that starts an extended code), and an extended
  // code is a key's own scan code.
  if (n == 1 && (results[0] <= 0 || results[0] > 255)) abort();
  if (n == 2 && (results[0] != 0 || results[1] != key.scanCode || results[1] == 0)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  CheckKeyPress(in);  // from the end of the input
  const uint8_t plan = in.ConsumeIntegral<uint8_t>();
  const std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();
  FuzzKeys keys(bytes);

  // Answers one after another, as the editor asks them, until the keys end.
  for (int round = 0; !keys.Ended(); ++round) {
    int items = 0;
    bool taken = false;
    OutBuffer word(260);
    memset(word.data(), 0x7F, word.size);
    switch ((plan >> (2 * (round % 4))) & 3) {
      case 0:
      case 1: {
        int number = 0;
        items = Scan(&keys, "%d", &number);
        taken = items == 1;
        if (items < -1 || items > 1) abort();
        break;
      }
      case 2:
        items = Scan(&keys, "%259s", word.data());
        taken = items == 1;
        if (items < -1 || items > 1) abort();
        if (taken) CheckWord(word.data(), word.size);
        break;
      default: {
        int local = 0, port = 0;
        items = Scan(&keys, "%d %259s %d", &local, word.data(), &port);
        if (items < -1 || items > 3) abort();
        if (items >= 2) CheckWord(word.data(), word.size);
        break;
      }
    }
    if (!taken) SkipWordRest(&keys);
    // The key that ended the answer (Enter, or a function key's 0 that the
    // menu's getch() takes), so that every round moves on.
    keys.Next();
  }
  return 0;
}
