// Console rules that need no Windows call: where text lands, how a key record
// becomes getch() results, and how keys are converted by cscanf. The Windows
// side (console_win.cpp) only carries them out on the console.
#pragma once

#include <stdarg.h>
#include <stddef.h>

// Screen positions here are counted from 0 (column, row); the console
// operations themselves count from 1.
bool InsideScreen(int width, int height, int column, int row);

struct TextCursor {
  int column;
  int row;
};

// Mandora's screen is the part of the console's screen buffer that the
// console window shows: screen position (0, 0) is the window's top-left cell
// and the window's size is the screen's size. A console may keep thousands of
// rows of scrollback above and below its window; the screen operations never
// touch them, and never put the cursor where the console would have to move
// its window to show it. On a console whose buffer is exactly its window the
// screen is the whole buffer.
struct ScreenWindow {
  int left;  // buffer cell of screen position (0, 0)
  int top;
  int width;  // 0 for a window without cells
  int height;
};

// The screen of a window given by its edges in buffer cells, inclusive, as
// the console reports them. Inverted edges give a screen without cells.
ScreenWindow WindowFromEdges(int left, int top, int right, int bottom);

struct BufferCell {
  int x;
  int y;
};

// The buffer cell of a screen position.
BufferCell BufferCellOf(const ScreenWindow& window, int column, int row);

// The screen position of a buffer cell; it lies outside the screen (see
// InsideScreen) when the cell lies outside the window.
TextCursor ScreenPositionOf(const ScreenWindow& window, int x, int y);

// The number of cells from buffer cell (x, y) to the screen's right edge,
// that cell included; 0 when the cell lies outside the screen.
int CellsToRowEnd(const ScreenWindow& window, int x, int y);

// True when the screen's rows are whole rows of a buffer `bufferWidth` cells
// wide, so that its cells follow one another in the buffer as one run.
bool ScreenIsOneRun(const ScreenWindow& window, int bufferWidth);

// Current colours: bits 0-3 foreground, 4-6 background, 7 blink.
unsigned char AttributeWithForeground(unsigned char attribute, int colour);
unsigned char AttributeWithBackground(unsigned char attribute, int colour);

// Receives what cprintf's text does to the screen, in order.
class TextSink {
 public:
  virtual ~TextSink() {}
  // `count` characters of `text` go to row `row` from column `column`; they
  // never pass the right edge.
  virtual void Put(int column, int row, const char* text, int count) = 0;
  // The whole screen moves up one row; the bottom row becomes blank.
  virtual void ScrollUp() = 0;
};

// Lays out `length` characters of `text` from `cursor` on a screen of
// width x height: text that reaches the right edge continues at column 0 of
// the next row, and a row past the bottom scrolls the screen up by one.
// Backspace moves one column back (not past column 0), carriage return to
// column 0, line feed one row down. Every other byte is a character. The
// cursor ends behind the text. A screen without cells receives nothing.
void LayOutText(int width, int height, TextCursor* cursor, const char* text, size_t length,
                TextSink* sink);

// One record of the console's input queue, as the Windows side reads it.
struct KeyPress {
  bool down;
  unsigned short virtualKey;
  unsigned short scanCode;
  unsigned char ascii;
  unsigned long controlKeys;  // the record's control-key state bits
};

// getch() results of one record: 0 (no key: key releases, modifier keys on
// their own), 1 (a character) or 2 (0 and then the extended code, for keys
// with no character of their own and keys held with Alt).
int DecodeKeyPress(const KeyPress& key, int results[2]);

// The keys that cscanf reads. Next() returns the next key, or -1 when the
// input has ended (a text, never the console); HandBack() returns one key so
// that the next Next() yields it again.
class KeySource {
 public:
  virtual ~KeySource() {}
  virtual int Next() = 0;
  virtual void HandBack(int key) = 0;
};

// Converts keys like the standard formatted input. Conversions: %d (decimal,
// optional sign; a number beyond the int range is held at its limit), %Ns
// (a word of at most N characters; a width is required, so the buffer size
// is always known: %s alone ends the scan), %c, %%; white space in the format
// skips white space keys; another character must match its key. The key that
// ends an item is handed back. A key 0 (the first half of a function key)
// ends an item like white space does but is not skipped as white space.
// Returns the number of items converted, or -1 when the input ended before
// the first conversion.
int ScanKeys(KeySource* keys, const char* format, va_list args);

// Reads and drops the keys that continue a word, up to white space or a key 0,
// and hands back the key that ends it: the rest of an answer that is not
// taken (cut at its width, or no number), so that it is not read as the next
// answer or as menu keys. Returns the number of keys dropped.
int SkipWordRest(KeySource* keys);

// The same conversions over a text, for values read from the registry.
int ScanText(const char* text, const char* format, ...);

// The integer value of a text the way the standard atol reads it: leading
// white space, an optional sign, decimal digits up to the first other
// character; 0 when there are none. Held at the int limits.
int TextToInt(const char* text);
