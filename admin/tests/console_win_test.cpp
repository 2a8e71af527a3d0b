// The console operations on a real console. Needs one: run under a terminal
// (ctest runs it in a pseudo-terminal through `script`). Keys are put into
// the console's own input queue with WriteConsoleInputA, and the screen is
// read back with ReadConsoleOutput*.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "console.h"

namespace {

HANDLE Out() { return GetStdHandle(STD_OUTPUT_HANDLE); }
HANDLE In() { return GetStdHandle(STD_INPUT_HANDLE); }

CONSOLE_SCREEN_BUFFER_INFO Info() {
  CONSOLE_SCREEN_BUFFER_INFO info = {};
  EXPECT_TRUE(GetConsoleScreenBufferInfo(Out(), &info));
  return info;
}

// Text of `count` cells from column x, row y (both from 1) of the buffer.
std::string ScreenText(int x, int y, int count) {
  std::string text(count, '\0');
  DWORD read = 0;
  const COORD at = {static_cast<SHORT>(x - 1), static_cast<SHORT>(y - 1)};
  ReadConsoleOutputCharacterA(Out(), &text[0], count, at, &read);
  text.resize(read);
  return text;
}

WORD ScreenAttribute(int x, int y) {
  WORD attribute = 0;
  DWORD read = 0;
  const COORD at = {static_cast<SHORT>(x - 1), static_cast<SHORT>(y - 1)};
  ReadConsoleOutputAttribute(Out(), &attribute, 1, at, &read);
  return attribute;
}

// Cursor position counted from 1, column first.
std::pair<int, int> Cursor() {
  const CONSOLE_SCREEN_BUFFER_INFO info = Info();
  return {info.dwCursorPosition.X + 1, info.dwCursorPosition.Y + 1};
}

INPUT_RECORD Key(bool down, WORD vk, WORD scan, char ascii, DWORD control = 0) {
  INPUT_RECORD record = {};
  record.EventType = KEY_EVENT;
  record.Event.KeyEvent.bKeyDown = down;
  record.Event.KeyEvent.wRepeatCount = 1;
  record.Event.KeyEvent.wVirtualKeyCode = vk;
  record.Event.KeyEvent.wVirtualScanCode = scan;
  record.Event.KeyEvent.uChar.AsciiChar = ascii;
  record.Event.KeyEvent.dwControlKeyState = control;
  return record;
}

void Press(WORD vk, WORD scan, char ascii, DWORD control = 0) {
  INPUT_RECORD records[2] = {Key(true, vk, scan, ascii, control),
                             Key(false, vk, scan, ascii, control)};
  DWORD written = 0;
  ASSERT_TRUE(WriteConsoleInputA(In(), records, 2, &written));
  ASSERT_EQ(written, 2u);
}

void Type(const std::string& text) {
  for (char c : text) {
    if (c == '\r') {
      Press(VK_RETURN, 0x1c, '\r');
    } else {
      Press(static_cast<WORD>(VkKeyScanA(c) & 0xFF), 0, c);
    }
  }
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ConsoleAvailable()) << "needs a console: run it in a terminal";
    FlushConsoleInputBuffer(In());
    while (kbhit()) getch();  // nothing left over from an earlier test
    textbackground(0);
    textcolor(7);
    clrscr();
    // The window is the screen; here it is the whole buffer.
    width_ = Info().srWindow.Right + 1;
    height_ = Info().srWindow.Bottom + 1;
  }
  int width_ = 0;
  int height_ = 0;
};

TEST_F(ConsoleTest, APositionOutsideTheScreenLeavesTheCursorWhereItWas) {
  gotoxy(5, 3);
  cprintf("ab");
  gotoxy(39, height_ + 1);
  gotoxy(width_ + 1, 1);
  gotoxy(0, 1);
  EXPECT_EQ(Cursor(), std::make_pair(7, 3));
  cprintf("cd");
  EXPECT_EQ(ScreenText(5, 3, 4), "abcd");
}

TEST_F(ConsoleTest, TextWrapsAtTheRightEdgeAndScrollsPastTheBottom) {
  gotoxy(width_ - 1, 1);
  cprintf("wxyz");
  EXPECT_EQ(ScreenText(width_ - 1, 1, 2), "wx");
  EXPECT_EQ(ScreenText(1, 2, 2), "yz");
  EXPECT_EQ(Cursor(), std::make_pair(3, 2));

  gotoxy(1, height_);
  cprintf("last");
  gotoxy(width_ - 1, height_);
  cprintf("abcd");
  // Everything moved up one row: the first row's text is gone.
  EXPECT_EQ(ScreenText(1, 1, 2), "yz");
  EXPECT_EQ(ScreenText(1, height_ - 1, 4), "last");
  EXPECT_EQ(ScreenText(width_ - 1, height_ - 1, 2), "ab");
  EXPECT_EQ(ScreenText(1, height_, 3), "cd ");
  EXPECT_EQ(Cursor(), std::make_pair(3, height_));
}

TEST_F(ConsoleTest, ColoursApplyToWhatIsWrittenAndToTheClearedScreen) {
  textbackground(1);
  textcolor(10);
  gotoxy(2, 2);
  cprintf("g");
  EXPECT_EQ(ScreenAttribute(2, 2), 0x1A);
  textcolor(7);
  clrscr();
  EXPECT_EQ(Cursor(), std::make_pair(1, 1));
  EXPECT_EQ(ScreenText(2, 2, 1), " ");
  EXPECT_EQ(ScreenAttribute(width_, height_), 0x17);
  gotoxy(3, 1);
  cprintf("abcdef");
  gotoxy(4, 1);
  clreol();
  EXPECT_EQ(ScreenText(1, 1, 7), "  a    ");
  EXPECT_EQ(Cursor(), std::make_pair(4, 1));
}

TEST_F(ConsoleTest, TheKeyThatEndsANumberIsHandedBackWithoutASecondEcho) {
  gotoxy(4, 5);
  Type("12x");
  int value = 0;
  ASSERT_EQ(cscanf("%d", &value), 1);
  EXPECT_EQ(value, 12);
  EXPECT_EQ(ScreenText(4, 5, 4), "12x ");
  EXPECT_TRUE(kbhit());
  EXPECT_EQ(getch(), 'x');
  EXPECT_EQ(Cursor(), std::make_pair(7, 5));

  // A letter first: no number, and the letter starts the next answer.
  gotoxy(4, 6);
  Type("h1 ");
  EXPECT_EQ(cscanf("%d", &value), 0);
  char word[10] = "";
  ASSERT_EQ(cscanf("%9s", word), 1);
  EXPECT_STREQ(word, "h1");
  EXPECT_EQ(ScreenText(4, 6, 4), "h1  ");
  EXPECT_EQ(getch(), ' ');
  EXPECT_FALSE(kbhit());
}

TEST_F(ConsoleTest, FunctionKeysComeAsTwoResults) {
  EXPECT_FALSE(kbhit());
  Press(VK_SHIFT, 0x2a, 0, SHIFT_PRESSED);  // a modifier alone yields nothing
  EXPECT_FALSE(kbhit());
  Press(VK_F1, 0x3b, 0);
  Press(VK_UP, 0x48, 0, ENHANCED_KEY);
  Press('N', 0x31, 'n', LEFT_ALT_PRESSED);
  Press(VK_ESCAPE, 0x01, 0);
  Press('A', 0x1e, 'A', SHIFT_PRESSED);
  const int expected[] = {0, 59, 0, 72, 0, 49, 27, 'A'};
  for (int key : expected) {
    ASSERT_TRUE(kbhit());
    EXPECT_EQ(getch(), key);
  }
  EXPECT_FALSE(kbhit());
}

// A console with scrollback: a buffer of 9,001 rows behind the terminal's
// window, which stands over rows 101 to 125 (from 1) as it does after some
// commands. The rows around the window hold earlier output.
class ScrollbackTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    original_ = Info();
    const SHORT width = original_.dwSize.X;
    const SHORT rows = static_cast<SHORT>(original_.srWindow.Bottom - original_.srWindow.Top + 1);
    ASSERT_TRUE(SetConsoleScreenBufferSize(Out(), COORD{width, 9001}));
    const SMALL_RECT window = {0, 100, static_cast<SHORT>(width - 1),
                               static_cast<SHORT>(100 + rows - 1)};
    ASSERT_TRUE(SetConsoleWindowInfo(Out(), TRUE, &window));
    window_ = Info().srWindow;
    ASSERT_EQ(window_.Top, 100);
    ASSERT_EQ(window_.Bottom, 100 + rows - 1);
    for (SHORT y : {SHORT(99), SHORT(100 + rows)}) {
      DWORD written;
      FillConsoleOutputCharacterA(Out(), 'h', width, COORD{0, y}, &written);
    }
    SetConsoleCursorPosition(Out(), COORD{0, static_cast<SHORT>(100 + rows - 1)});
    rows_ = rows;
  }
  void TearDown() override {
    SetConsoleWindowInfo(Out(), TRUE, &original_.srWindow);
    SetConsoleScreenBufferSize(Out(), original_.dwSize);
  }
  // The window has not moved, and the rows beside it hold what they held.
  void ExpectWindowAndScrollbackKept() {
    const SMALL_RECT now = Info().srWindow;
    EXPECT_EQ(now.Top, window_.Top);
    EXPECT_EQ(now.Bottom, window_.Bottom);
    EXPECT_EQ(ScreenText(1, 100, 3), "hhh");
    EXPECT_EQ(ScreenText(1, 101 + rows_, 3), "hhh");
  }
  CONSOLE_SCREEN_BUFFER_INFO original_ = {};
  SMALL_RECT window_ = {};
  int rows_ = 0;
};

TEST_F(ScrollbackTest, TheScreenIsTheWindow) {
  textcolor(7);
  clrscr();
  EXPECT_EQ(Cursor(), std::make_pair(1, 101));
  EXPECT_EQ(ScreenText(1, 101, 80), std::string(80, ' '));
  EXPECT_EQ(ScreenText(1, 100 + rows_, 80), std::string(80, ' '));
  ExpectWindowAndScrollbackKept();

  gotoxy(2, 1);
  cprintf("__Status");
  EXPECT_EQ(ScreenText(2, 101, 8), "__Status");
  gotoxy(39, 50);  // below the window: ignored
  EXPECT_EQ(Cursor(), std::make_pair(10, 101));
  gotoxy(39, rows_);
  EXPECT_EQ(Cursor(), std::make_pair(39, 100 + rows_));
  ExpectWindowAndScrollbackKept();

  // Past the bottom, only the window's rows move up.
  gotoxy(1, rows_);
  cprintf("last\r\nnext");
  EXPECT_EQ(ScreenText(1, 99 + rows_, 4), "last");
  EXPECT_EQ(ScreenText(1, 100 + rows_, 4), "next");
  EXPECT_EQ(ScreenText(2, 101, 8), "        ");  // the first row went out at the top
  EXPECT_EQ(Cursor(), std::make_pair(5, 100 + rows_));
  gotoxy(3, rows_);
  clreol();
  EXPECT_EQ(ScreenText(1, 100 + rows_, 4), "ne  ");
  ExpectWindowAndScrollbackKept();
}

TEST_F(ConsoleTest, CursorShapes) {
  CONSOLE_CURSOR_INFO cursor = {};
  CursorOculto();
  ASSERT_TRUE(GetConsoleCursorInfo(Out(), &cursor));
  EXPECT_FALSE(cursor.bVisible);
  CursorVisible();
  ASSERT_TRUE(GetConsoleCursorInfo(Out(), &cursor));
  EXPECT_TRUE(cursor.bVisible);
  EXPECT_EQ(cursor.dwSize, 25u);
}

}  // namespace
