// Where cprintf's text lands on Mandora's screen. Every run of characters
// lies inside the screen (never past the right edge), comes from the text in
// order, and together the runs carry each printed character exactly once;
// the cursor ends inside the screen.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "console_core.h"

namespace {

class CheckingSink : public TextSink {
 public:
  CheckingSink(int width, int height, const char* text, size_t length)
      : width_(width), height_(height), text_(text), length_(length) {}
  void Put(int column, int row, const char* text, int count) override {
    if (count <= 0 || column < 0 || row < 0 || row >= height_ || column + count > width_) abort();
    if (text < next_ || text + count > text_ + length_) abort();  // in order, within the text
    for (int i = 0; i < count; ++i) {
      if (text[i] == '\b' || text[i] == '\r' || text[i] == '\n') abort();
    }
    next_ = text + count;
    put_ += static_cast<size_t>(count);
  }
  void ScrollUp() override {}
  size_t Put() const { return put_; }

 private:
  int width_;
  int height_;
  const char* text_;
  size_t length_;
  const char* next_ = text_;
  size_t put_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Screens of real sizes mostly, sometimes none or odd ones.
  const int width =
      in.ConsumeBool() ? in.ConsumeIntegralInRange(-1, 300) : in.ConsumeIntegral<int>();
  const int height =
      in.ConsumeBool() ? in.ConsumeIntegralInRange(-1, 100) : in.ConsumeIntegral<int>();
  TextCursor cursor;
  cursor.column = in.ConsumeIntegral<int>();
  cursor.row = in.ConsumeIntegral<int>();
  const std::string text = in.ConsumeRemainingBytesAsString();

  CheckingSink sink(width, height, text.data(), text.size());
  const TextCursor before = cursor;
  LayOutText(width, height, &cursor, text.data(), text.size(), &sink);
  if (width <= 0 || height <= 0) {
    if (sink.Put() != 0 || cursor.column != before.column || cursor.row != before.row) abort();
    return 0;
  }
  size_t printable = 0;
  for (char c : text) printable += (c != '\b' && c != '\r' && c != '\n') ? 1 : 0;
  if (sink.Put() != printable) abort();
  if (cursor.column < 0 || cursor.column >= width || cursor.row < 0 || cursor.row >= height)
    abort();
  return 0;
}
