// The console operations on the Win32 console API. The screen is the
// console's visible window, read afresh by every operation (see ScreenWindow
// in console_core.h): a console with scrollback keeps its rows outside the
// window, and the window stays where it is. The cursor is the console's own
// cursor, so there is no second copy of it to drift. Keys come from ReadConsoleInputA, not from
// msvcrt's conio: under Wine, _kbhit never sees a key and _getch drops the
// function keys.
#include "console.h"

#include <windows.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "console_core.h"

namespace {

// Function-key codes waiting in the queue are marked so that cscanf does not
// echo them.
constexpr int kExtendedMark = 0x10000;
constexpr int kQueueSize = 16;

struct ConsoleState {
  bool started;
  HANDLE out;
  HANDLE in;
  DWORD originalInputMode;
  bool inputModeSaved;
  unsigned char attribute;  // current colours
  int handedBack;           // -1: none
  int queue[kQueueSize];    // getch results still to hand out, oldest first
  int queued;
};

ConsoleState console = {false, nullptr, nullptr, 0, false, 7, -1, {}, 0};

void RestoreInputMode() {
  if (console.inputModeSaved) SetConsoleMode(console.in, console.originalInputMode);
}

void Start() {
  if (console.started) return;
  console.started = true;
  console.out = GetStdHandle(STD_OUTPUT_HANDLE);
  console.in = GetStdHandle(STD_INPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info;
  console.attribute = 7;
  if (GetConsoleScreenBufferInfo(console.out, &info)) {
    console.attribute = static_cast<unsigned char>(info.wAttributes & 0xFF);
  }
  DWORD mode;
  if (GetConsoleMode(console.in, &mode)) {
    console.originalInputMode = mode;
    console.inputModeSaved = true;
    atexit(RestoreInputMode);
    // Keys one by one, without the console's own echo; no mouse or resize
    // records to wade through.
    SetConsoleMode(console.in,
                   mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                              ENABLE_MOUSE_INPUT | ENABLE_WINDOW_INPUT));
  }
}

bool ScreenInfo(CONSOLE_SCREEN_BUFFER_INFO* info) {
  Start();
  return GetConsoleScreenBufferInfo(console.out, info) != 0;
}

// The screen: the window that the console shows now.
bool Screen(CONSOLE_SCREEN_BUFFER_INFO* info, ScreenWindow* window) {
  if (!ScreenInfo(info)) return false;
  *window = WindowFromEdges(info->srWindow.Left, info->srWindow.Top, info->srWindow.Right,
                            info->srWindow.Bottom);
  return true;
}

COORD ToCoord(const BufferCell& cell) {
  return COORD{static_cast<SHORT>(cell.x), static_cast<SHORT>(cell.y)};
}

// Puts the cursor on a cell of the screen. Being inside the window, it never
// makes the console move its window.
void PutCursor(const ScreenWindow& window, int column, int row) {
  SetConsoleCursorPosition(console.out, ToCoord(BufferCellOf(window, column, row)));
}

// Blanks `count` cells from `start` in the current colours.
void Blank(const BufferCell& start, DWORD count) {
  DWORD written;
  FillConsoleOutputCharacterA(console.out, ' ', count, ToCoord(start), &written);
  FillConsoleOutputAttribute(console.out, console.attribute, count, ToCoord(start), &written);
}

class ConsoleSink : public TextSink {
 public:
  explicit ConsoleSink(const ScreenWindow& window) : window_(window) {}

  void Put(int column, int row, const char* text, int count) override {
    CHAR_INFO cells[128];
    while (count > 0) {
      const int n = count < 128 ? count : 128;
      for (int i = 0; i < n; i++) {
        cells[i].Char.AsciiChar = text[i];
        cells[i].Attributes = console.attribute;
      }
      const COORD size = {static_cast<SHORT>(n), 1};
      const COORD origin = {0, 0};
      const BufferCell at = BufferCellOf(window_, column, row);
      SMALL_RECT region = {static_cast<SHORT>(at.x), static_cast<SHORT>(at.y),
                           static_cast<SHORT>(at.x + n - 1), static_cast<SHORT>(at.y)};
      WriteConsoleOutputA(console.out, cells, size, origin, &region);
      column += n;
      text += n;
      count -= n;
    }
  }

  // Only the window's rows move: the scrollback above it keeps its text, and
  // the window's top row is dropped rather than pushed into it.
  void ScrollUp() override {
    if (window_.height < 2) {
      Blank(BufferCellOf(window_, 0, 0), static_cast<DWORD>(window_.width));
      return;
    }
    CHAR_INFO blank;
    blank.Char.AsciiChar = ' ';
    blank.Attributes = console.attribute;
    const BufferCell first = BufferCellOf(window_, 0, 1);
    const BufferCell last = BufferCellOf(window_, window_.width - 1, window_.height - 1);
    const SMALL_RECT moved = {static_cast<SHORT>(first.x), static_cast<SHORT>(first.y),
                              static_cast<SHORT>(last.x), static_cast<SHORT>(last.y)};
    ScrollConsoleScreenBufferA(console.out, &moved, nullptr, ToCoord(BufferCellOf(window_, 0, 0)),
                               &blank);
  }

 private:
  ScreenWindow window_;
};

// Writes text at the cursor by the rules of LayOutText and leaves the
// cursor behind it.
void WriteText(const char* text, size_t length) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  ScreenWindow window;
  if (!Screen(&info, &window)) return;
  if (window.width <= 0 || window.height <= 0) return;
  TextCursor cursor = ScreenPositionOf(window, info.dwCursorPosition.X, info.dwCursorPosition.Y);
  ConsoleSink sink(window);
  LayOutText(window.width, window.height, &cursor, text, length, &sink);
  PutCursor(window, cursor.column, cursor.row);
}

void Queue(int key) {
  if (console.queued < kQueueSize) console.queue[console.queued++] = key;
}

int Unqueue() {
  const int key = console.queue[0];
  console.queued--;
  for (int i = 0; i < console.queued; i++) console.queue[i] = console.queue[i + 1];
  return key;
}

KeyPress ToKeyPress(const KEY_EVENT_RECORD& record) {
  KeyPress key;
  key.down = record.bKeyDown != 0;
  key.virtualKey = record.wVirtualKeyCode;
  key.scanCode = record.wVirtualScanCode;
  key.ascii = static_cast<unsigned char>(record.uChar.AsciiChar);
  key.controlKeys = record.dwControlKeyState;
  return key;
}

// getch results of one input record; 0 for a record that yields no key.
int Decode(const INPUT_RECORD& record, int results[2]) {
  if (record.EventType != KEY_EVENT) return 0;
  return DecodeKeyPress(ToKeyPress(record.Event.KeyEvent), results);
}

// The next key, waiting for one. `plain` tells whether it is a key of its
// own (echoed by cscanf), not the 0 or the extended code of a function key.
// -1 when the console cannot be read.
int NextKey(bool* plain) {
  *plain = false;
  if (console.handedBack >= 0) {
    const int key = console.handedBack;
    console.handedBack = -1;
    return key;
  }
  if (console.queued > 0) {
    const int key = Unqueue();
    *plain = (key & kExtendedMark) == 0 && key != 0;
    return key & ~kExtendedMark;
  }
  Start();
  for (;;) {
    INPUT_RECORD record;
    DWORD count = 0;
    if (!ReadConsoleInputA(console.in, &record, 1, &count)) return -1;
    int results[2];
    const int n = count == 1 ? Decode(record, results) : 0;
    if (n == 0) continue;
    // A held key arrives as one record with a repeat count.
    int repeat = record.Event.KeyEvent.wRepeatCount;
    if (repeat < 1) repeat = 1;
    for (int r = 0; r < repeat; r++) {
      if (n == 2) {
        if (r > 0) Queue(0);
        Queue(results[1] | kExtendedMark);
      } else if (r > 0) {
        Queue(results[0]);
      }
    }
    *plain = n == 1;
    return results[0];
  }
}

class ConsoleKeys : public KeySource {
 public:
  int Next() override {
    const bool fresh = console.handedBack < 0;
    bool plain;
    const int key = NextKey(&plain);
    if (fresh && plain) {
      const char c = static_cast<char>(key);
      WriteText(&c, 1);
    }
    return key;
  }
  void HandBack(int key) override { console.handedBack = key; }
};

}  // namespace

void clrscr(void) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  ScreenWindow window;
  if (!Screen(&info, &window)) return;
  if (window.width <= 0 || window.height <= 0) return;
  if (ScreenIsOneRun(window, info.dwSize.X)) {
    Blank(BufferCellOf(window, 0, 0),
          static_cast<DWORD>(window.width) * static_cast<DWORD>(window.height));
  } else {
    for (int row = 0; row < window.height; row++) {
      Blank(BufferCellOf(window, 0, row), static_cast<DWORD>(window.width));
    }
  }
  PutCursor(window, 0, 0);
}

void gotoxy(int x, int y) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  ScreenWindow window;
  if (!Screen(&info, &window)) return;
  if (!InsideScreen(window.width, window.height, x - 1, y - 1)) return;
  PutCursor(window, x - 1, y - 1);
}

void textcolor(int colour) {
  Start();
  console.attribute = AttributeWithForeground(console.attribute, colour);
}

void textbackground(int colour) {
  Start();
  console.attribute = AttributeWithBackground(console.attribute, colour);
}

void _setcursortype(int type) {
  Start();
  CONSOLE_CURSOR_INFO cursor;
  switch (type) {
    case 0:
      cursor.dwSize = 1;
      cursor.bVisible = FALSE;
      break;
    case 1:
      cursor.dwSize = 100;
      cursor.bVisible = TRUE;
      break;
    default:
      cursor.dwSize = 25;
      cursor.bVisible = TRUE;
      break;
  }
  SetConsoleCursorInfo(console.out, &cursor);
}

int cprintf(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length < 0) return -1;
  if (length >= static_cast<int>(sizeof text)) length = sizeof text - 1;
  WriteText(text, static_cast<size_t>(length));
  return length;
}

int cscanf(const char* format, ...) {
  ConsoleKeys keys;
  va_list args;
  va_start(args, format);
  const int items = ScanKeys(&keys, format, args);
  va_end(args);
  return items;
}

void cskipword(void) {
  ConsoleKeys keys;
  SkipWordRest(&keys);
}

int getch(void) {
  bool plain;
  return NextKey(&plain);
}

int kbhit(void) {
  if (console.handedBack >= 0 || console.queued > 0) return 1;
  Start();
  // Records that yield no key (key releases, modifiers, focus changes) are
  // taken out of the queue, or they would hide the key behind them. Wine reads
  // the terminal only while a program reads or peeks, so this peek is also
  // what lets a key arrive at all. One call drops at most 256 such records
  // and then answers "no key", so a steady stream of them (a held Shift
  // repeats its record) cannot hold the main screen's 400 ms status refresh;
  // the rest go at the next call.
  for (int i = 0; i < 256; i++) {
    INPUT_RECORD record;
    DWORD count = 0;
    if (!PeekConsoleInputA(console.in, &record, 1, &count) || count == 0) return 0;
    int results[2];
    if (Decode(record, results) > 0) return 1;
    ReadConsoleInputA(console.in, &record, 1, &count);
  }
  return 0;
}

void clreol(void) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  ScreenWindow window;
  if (!Screen(&info, &window)) return;
  const int cells = CellsToRowEnd(window, info.dwCursorPosition.X, info.dwCursorPosition.Y);
  if (cells > 0) {
    Blank(BufferCell{info.dwCursorPosition.X, info.dwCursorPosition.Y}, static_cast<DWORD>(cells));
  }
}

void CursorOculto(void) { _setcursortype(0); }

void CursorVisible(void) { _setcursortype(2); }

bool ConsoleAvailable(void) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  DWORD mode;
  return ScreenInfo(&info) && GetConsoleMode(console.in, &mode);
}
