/*
 * Holds the screen and key rules that the Windows side calls. It converts between window-relative
 * screen positions and buffer cells, and builds colour attributes. It also lays cprintf text into
 * runs for a TextSink and turns a key record into getch results. ScanKeys runs scanf-like
 * conversions over any KeySource; each item reads one key past its end and hands that key back
 * before the next Next(), so a source needs room for only one handed-back key. ScanText and
 * TextToInt apply the same conversions to a string through TextKeys.
 */
#include "console_core.h"

#include <limits.h>

bool InsideScreen(int width, int height, int column, int row) {
  return column >= 0 && row >= 0 && column < width && row < height;
}

ScreenWindow WindowFromEdges(int left, int top, int right, int bottom) {
  // Inverted edges keep left and top but give zero size, so callers that check the width and
  // height draw nothing.
  if (right < left || bottom < top) return ScreenWindow{left, top, 0, 0};
  return ScreenWindow{left, top, right - left + 1, bottom - top + 1};
}

BufferCell BufferCellOf(const ScreenWindow& window, int column, int row) {
  return BufferCell{window.left + column, window.top + row};
}

TextCursor ScreenPositionOf(const ScreenWindow& window, int x, int y) {
  // With a window at left 0 and top 100, buffer cell (5, 102) becomes screen position (5, 2).
  return TextCursor{x - window.left, y - window.top};
}

int CellsToRowEnd(const ScreenWindow& window, int x, int y) {
  const TextCursor at = ScreenPositionOf(window, x, y);
  if (!InsideScreen(window.width, window.height, at.column, at.row)) return 0;
  // With width 80 and the cursor at screen column 70, the result is 10 cells, column 70 included.
  return window.width - at.column;
}

bool ScreenIsOneRun(const ScreenWindow& window, int bufferWidth) {
  // Only then do consecutive screen rows touch in the buffer, so a single fill can cover the whole
  // screen.
  return window.left == 0 && window.width == bufferWidth;
}

unsigned char AttributeWithForeground(unsigned char attribute, int colour) {
  // Background bits 4-6 are kept, and bits 0-3 and the blink bit 7 come from the colour. For
  // example, attribute 0x1F with colour 10 gives 0x1A.
  return static_cast<unsigned char>((attribute & 0x70) | (colour & 0x8F));
}

unsigned char AttributeWithBackground(unsigned char attribute, int colour) {
  // Foreground and blink are kept, and the colour's low three bits move to bits 4-6. For example,
  // 0x07 with colour 1 gives 0x17.
  return static_cast<unsigned char>((attribute & 0x8F) | ((colour & 0x07) << 4));
}

namespace {

// A row of text waiting to be handed to the sink in one piece.
struct PendingRun {
  int column;
  int row;
  const char* start;
  int count;
};

void Flush(PendingRun* run, TextSink* sink) {
  if (run->count > 0) sink->Put(run->column, run->row, run->start, run->count);
  // Resetting the count makes the next character start a new run at the cursor.
  run->count = 0;
}

void NextRow(int height, TextCursor* cursor, TextSink* sink) {
  cursor->row++;
  // On the bottom row the screen scrolls instead, and the cursor stays on the last row.
  if (cursor->row >= height) {
    sink->ScrollUp();
    cursor->row = height - 1;
  }
}

}  // namespace

void LayOutText(int width, int height, TextCursor* cursor, const char* text, size_t length,
                TextSink* sink) {
  if (width <= 0 || height <= 0) return;
  // A cursor that the console reports outside the screen would put text
  // nowhere; bring it to the nearest cell.
  if (cursor->column < 0) cursor->column = 0;
  if (cursor->column >= width) cursor->column = width - 1;
  if (cursor->row < 0) cursor->row = 0;
  if (cursor->row >= height) cursor->row = height - 1;

  PendingRun run = {0, 0, text, 0};
  for (size_t i = 0; i < length; i++) {
    const char c = text[i];
    if (c == '\b') {
      Flush(&run, sink);
      if (cursor->column > 0) cursor->column--;
    } else if (c == '\r') {
      Flush(&run, sink);
      cursor->column = 0;
    } else if (c == '\n') {
      Flush(&run, sink);
      NextRow(height, cursor, sink);
    } else {
      // A run begins only at the first character after a flush, so it never spans a control byte
      // or a row break.
      if (run.count == 0) run = PendingRun{cursor->column, cursor->row, text + i, 0};
      run.count++;
      cursor->column++;
      // With width 80, cursor column 78 and text "abc", "ab" is put at 78, the cursor moves to
      // column 0 of the next row, and "c" starts a new run there.
      if (cursor->column >= width) {
        Flush(&run, sink);
        cursor->column = 0;
        NextRow(height, cursor, sink);
      }
    }
  }
  // Characters after the last control byte or wrap are still pending and go out here.
  Flush(&run, sink);
}

int DecodeKeyPress(const KeyPress& key, int results[2]) {
  if (!key.down) return 0;
  switch (key.virtualKey) {
    case 0x10:  // Shift
    case 0x11:  // Ctrl
    case 0x12:  // Alt
    case 0x14:  // Caps Lock
    case 0x5B:  // left Windows key
    case 0x5C:  // right Windows key
    case 0x90:  // Num Lock
    case 0x91:  // Scroll Lock
      return 0;
    default:
      break;
  }
  const unsigned long kAlt = 0x0001 | 0x0002;   // RIGHT_ALT_PRESSED | LEFT_ALT_PRESSED
  const unsigned long kCtrl = 0x0004 | 0x0008;  // RIGHT_CTRL_PRESSED | LEFT_CTRL_PRESSED
  // Alt together with Ctrl is AltGr on many keyboards: it types characters.
  const bool altOnly = (key.controlKeys & kAlt) != 0 && (key.controlKeys & kCtrl) == 0;
  // Alt alone takes the extended path even when the record has a character, so Alt+letter yields 0
  // and its scan code. Ctrl with Alt still yields the character.
  if (!altOnly) {
    if (key.ascii != 0) {
      results[0] = key.ascii;
      return 1;
    }
    // Windows gives Esc its character 27; Wine's terminal input gives it none.
    if (key.virtualKey == 0x1B) {
      results[0] = 27;
      return 1;
    }
  }
  // A record with neither a character nor a scan code yields nothing.
  if (key.scanCode == 0) return 0;
  results[0] = 0;
  results[1] = key.scanCode;
  return 2;
}

namespace {

// Negative but not -1, so HandBackIfRead skips it and no key is pushed back.
constexpr int kNoKey = -2;  // nothing read that would have to be handed back

bool IsBlank(int key) { return key == ' ' || (key >= '\t' && key <= '\r'); }
bool IsDigit(int key) { return key >= '0' && key <= '9'; }

int SkipBlanks(KeySource* keys) {
  int key;
  do {
    key = keys->Next();
  } while (key >= 0 && IsBlank(key));
  return key;
}

// Once an item is converted, running out of input reports the count instead of -1.
int Ended(int items) { return items > 0 ? items : -1; }

void HandBackIfRead(KeySource* keys, int key) {
  if (key >= 0) keys->HandBack(key);
}

// %d. Returns 1 converted, 0 no number, -1 input ended first.
int ScanDecimal(KeySource* keys, int width, int* out) {
  const int limit = width > 0 ? width : INT_MAX;
  int key = SkipBlanks(keys);
  if (key < 0) return -1;
  int used = 0;
  bool negative = false;
  if (key == '+' || key == '-') {
    negative = key == '-';
    used++;
    // The sign counts toward the width. With "%1d" and "-5", only "-" is read, no number results,
    // and "5" stays unread.
    key = used < limit ? keys->Next() : kNoKey;
  }
  long long value = 0;
  int digits = 0;
  while (key >= 0 && IsDigit(key)) {
    // Digits past 10^10 no longer grow the value, which stays above any 32-bit int. So the long
    // long cannot overflow, and the clamp below yields INT_MAX or INT_MIN.
    if (value <= 10000000000LL) value = value * 10 + (key - '0');
    digits++;
    used++;
    if (used >= limit) {
      key = kNoKey;
      break;
    }
    key = keys->Next();
  }
  // The key that ended the number is handed back. End of input and a width cut hand back nothing.
  HandBackIfRead(keys, key);
  if (digits == 0) return 0;
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  *out = static_cast<int>(value);
  return 1;
}

// %Ns into out (N + 1 bytes). Returns 1, 0 or -1 as ScanDecimal does.
int ScanWord(KeySource* keys, int width, char* out) {
  int key = SkipBlanks(keys);
  if (key < 0) return -1;
  int count = 0;
  // Testing key > 0 makes a key 0 end the word, as a blank does.
  while (key > 0 && !IsBlank(key)) {
    out[count++] = static_cast<char>(key);
    // out needs width + 1 bytes. A 300-character word under "%259s" stops after 259, and the rest
    // stays unread for SkipWordRest.
    if (count >= width) {
      key = kNoKey;
      break;
    }
    key = keys->Next();
  }
  HandBackIfRead(keys, key);
  // With no word read, out is left untouched and gets no NUL.
  if (count == 0) return 0;
  out[count] = '\0';
  return 1;
}

}  // namespace

int SkipWordRest(KeySource* keys) {
  int dropped = 0;
  int key = keys->Next();
  // Leading blanks are not skipped: if the first key is blank, nothing is dropped and that key is
  // handed back.
  while (key > 0 && !IsBlank(key)) {
    dropped++;
    key = keys->Next();
  }
  HandBackIfRead(keys, key);
  return dropped;
}

int ScanKeys(KeySource* keys, const char* format, va_list args) {
  int items = 0;
  const char* f = format;
  while (*f != '\0') {
    const unsigned char c = static_cast<unsigned char>(*f);
    // Any run of format blanks matches any run of blank keys, none included. The first key that is
    // not blank is handed back.
    if (IsBlank(c)) {
      const int key = SkipBlanks(keys);
      if (key < 0) return Ended(items);
      keys->HandBack(key);
      while (IsBlank(static_cast<unsigned char>(*f))) f++;
      continue;
    }
    // A literal character or "%%" must match exactly one key. On a mismatch the key is handed back
    // and the scan stops with the items so far.
    if (c != '%' || f[1] == '%') {
      const int key = keys->Next();
      if (key < 0) return Ended(items);
      if (key != c) {
        keys->HandBack(key);
        return items;
      }
      f += c == '%' ? 2 : 1;
      continue;
    }
    f++;
    int width = 0;
    while (IsDigit(static_cast<unsigned char>(*f))) {
      // Capping the width keeps a long run of format digits from overflowing it.
      if (width < 100000) width = width * 10 + (*f - '0');
      f++;
    }
    const char conversion = *f;
    if (conversion == '\0') return items;
    f++;
    int result;
    if (conversion == 'd') {
      result = ScanDecimal(keys, width, va_arg(args, int*));
    } else if (conversion == 's' && width > 0) {
      result = ScanWord(keys, width, va_arg(args, char*));
    } else if (conversion == 'c') {
      char* out = va_arg(args, char*);
      // %c takes keys raw, blanks included, skips nothing and adds no NUL.
      const int count = width > 0 ? width : 1;
      result = 1;
      for (int i = 0; i < count; i++) {
        const int key = keys->Next();
        if (key < 0) {
          result = -1;
          break;
        }
        out[i] = static_cast<char>(key);
      }
    } else {
      return items;
    }
    if (result < 0) return Ended(items);
    if (result == 0) return items;
    items++;
  }
  return items;
}

namespace {

class TextKeys : public KeySource {
 public:
  explicit TextKeys(const char* text) : text_(text), position_(0) {}
  int Next() override {
    const unsigned char c = static_cast<unsigned char>(text_[position_]);
    if (c == '\0') return -1;  // the end is never handed back
    position_++;
    return c;
  }
  // Stepping back works because the key handed back is always the one just read, and the end of
  // the text is never handed back.
  void HandBack(int) override { position_--; }

 private:
  const char* text_;
  size_t position_;
};

}  // namespace

int ScanText(const char* text, const char* format, ...) {
  TextKeys keys(text);
  va_list args;
  va_start(args, format);
  const int items = ScanKeys(&keys, format, args);
  va_end(args);
  return items;
}

int TextToInt(const char* text) {
  int value = 0;
  // "12abc" gives 12, while "abc" or "" gives 0.
  if (ScanText(text, "%d", &value) != 1) return 0;
  return value;
}
