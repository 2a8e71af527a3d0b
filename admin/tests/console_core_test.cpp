#include "console_core.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(InsideScreen, OnlyCellsOfTheScreenCount) {
  struct Case {
    int column, row;
    bool inside;
  } cases[] = {{0, 0, true},   {79, 24, true}, {80, 0, false}, {0, 25, false},
               {-1, 0, false}, {0, -1, false}, {38, 49, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(InsideScreen(80, 25, c.column, c.row), c.inside) << c.column << "," << c.row;
  }
}

// A 30-row window over rows 100 to 129 of an 80 x 9001 buffer, as a console
// with scrollback shows it after some commands; and a window that is the
// whole buffer.
TEST(ScreenWindow, TheScreenIsTheWindowWhereverItStands) {
  const ScreenWindow scrolled = WindowFromEdges(0, 100, 79, 129);
  EXPECT_EQ(scrolled.width, 80);
  EXPECT_EQ(scrolled.height, 30);
  const ScreenWindow whole = WindowFromEdges(0, 0, 79, 24);
  const ScreenWindow narrow = WindowFromEdges(10, 5, 49, 14);  // scrolled sideways too
  struct Case {
    ScreenWindow window;
    int column, row;  // a screen position
    int x, y;         // its buffer cell
    int toRowEnd;     // cells from it to the screen's right edge
  } cases[] = {
      {scrolled, 0, 0, 0, 100, 80},
      {scrolled, 79, 29, 79, 129, 1},
      {scrolled, 38, 1, 38, 101, 42},
      {scrolled, 38, 49, 38, 149, 0},  // row 50 of a 30-row screen lies below the window
      {scrolled, 0, -1, 0, 99, 0},     // the scrollback above it
      {whole, 3, 2, 3, 2, 77},
      {whole, 38, 49, 38, 49, 0},
      {narrow, 0, 0, 10, 5, 40},
      {narrow, 39, 9, 49, 14, 1},
      {narrow, -1, 0, 9, 5, 0},
      {narrow, 40, 0, 50, 5, 0},
  };
  for (const Case& c : cases) {
    const BufferCell cell = BufferCellOf(c.window, c.column, c.row);
    EXPECT_EQ(cell.x, c.x) << c.column << "," << c.row;
    EXPECT_EQ(cell.y, c.y) << c.column << "," << c.row;
    const TextCursor back = ScreenPositionOf(c.window, c.x, c.y);
    EXPECT_EQ(back.column, c.column);
    EXPECT_EQ(back.row, c.row);
    EXPECT_EQ(CellsToRowEnd(c.window, c.x, c.y), c.toRowEnd) << c.column << "," << c.row;
  }
  EXPECT_TRUE(ScreenIsOneRun(scrolled, 80));
  EXPECT_TRUE(ScreenIsOneRun(whole, 80));
  EXPECT_FALSE(ScreenIsOneRun(narrow, 80));
  EXPECT_FALSE(ScreenIsOneRun(WindowFromEdges(0, 0, 39, 24), 80));

  const ScreenWindow none = WindowFromEdges(5, 5, 4, 4);
  EXPECT_EQ(none.width, 0);
  EXPECT_EQ(none.height, 0);
  EXPECT_EQ(CellsToRowEnd(none, 5, 5), 0);
}

TEST(Colours, ForegroundAndBackgroundChangeOnlyTheirOwnBits) {
  EXPECT_EQ(AttributeWithForeground(0x17, 10), 0x1A);
  EXPECT_EQ(AttributeWithForeground(0x17, 0x8A), 0x9A);  // blink bit comes with the colour
  EXPECT_EQ(AttributeWithBackground(0x9A, 0), 0x8A);
  EXPECT_EQ(AttributeWithBackground(0x0A, 9), 0x1A);  // backgrounds are 0 to 7
}

// A screen of characters that the sink draws on, so that a test compares what
// a reader would see.
class FakeScreen : public TextSink {
 public:
  FakeScreen(int width, int height) : width_(width), rows_(height, std::string(width, '.')) {}
  void Put(int column, int row, const char* text, int count) override {
    ASSERT_GE(column, 0);
    ASSERT_LE(column + count, width_);
    ASSERT_LT(row, static_cast<int>(rows_.size()));
    rows_[row].replace(column, count, text, count);
  }
  void ScrollUp() override {
    rows_.erase(rows_.begin());
    rows_.push_back(std::string(width_, ' '));
    scrolls++;
  }
  std::string Row(int row) const { return rows_[row]; }
  int scrolls = 0;

 private:
  int width_;
  std::vector<std::string> rows_;
};

void Write(FakeScreen* screen, TextCursor* cursor, const std::string& text, int width, int height) {
  LayOutText(width, height, cursor, text.data(), text.size(), screen);
}

TEST(LayOutText, TextContinuesAtTheNextRowPastTheRightEdge) {
  FakeScreen screen(8, 3);
  TextCursor cursor = {5, 0};
  Write(&screen, &cursor, "abcdef", 8, 3);
  EXPECT_EQ(screen.Row(0), ".....abc");
  EXPECT_EQ(screen.Row(1), "def.....");
  EXPECT_EQ(cursor.column, 3);
  EXPECT_EQ(cursor.row, 1);
  EXPECT_EQ(screen.scrolls, 0);
}

TEST(LayOutText, PassingTheBottomRowScrollsTheScreenUpByOne) {
  FakeScreen screen(4, 3);
  TextCursor cursor = {0, 0};
  Write(&screen, &cursor, "top", 4, 3);
  cursor = TextCursor{2, 2};
  Write(&screen, &cursor, "xyz", 4, 3);
  EXPECT_EQ(screen.scrolls, 1);
  EXPECT_EQ(screen.Row(0), "....");  // the old row 1; "top" is gone
  EXPECT_EQ(screen.Row(1), "..xy");
  EXPECT_EQ(screen.Row(2), "z   ");
  EXPECT_EQ(cursor.column, 1);
  EXPECT_EQ(cursor.row, 2);
}

TEST(LayOutText, ControlCharactersMoveTheCursor) {
  FakeScreen screen(6, 2);
  TextCursor cursor = {0, 0};
  Write(&screen, &cursor, "\bab\bc\rZ\nq", 6, 2);
  EXPECT_EQ(screen.Row(0), "Zc....");
  EXPECT_EQ(screen.Row(1), ".q....");  // line feed keeps the column
  EXPECT_EQ(cursor.column, 2);
  // A line feed on the bottom row scrolls too.
  Write(&screen, &cursor, "\n", 6, 2);
  EXPECT_EQ(screen.scrolls, 1);
  EXPECT_EQ(cursor.row, 1);
}

TEST(LayOutText, AScreenWithoutCellsReceivesNothing) {
  FakeScreen screen(1, 1);
  TextCursor cursor = {0, 0};
  Write(&screen, &cursor, "abc", 0, 0);
  EXPECT_EQ(screen.Row(0), ".");
}

TEST(DecodeKeyPress, KeysGiveOneOrTwoResults) {
  struct Case {
    const char* name;
    KeyPress key;
    std::vector<int> results;
  } cases[] = {
      {"letter", {true, 0x41, 0x1e, 'a', 0}, {'a'}},
      {"enter", {true, 0x0d, 0x1c, 13, 0}, {13}},
      {"release", {false, 0x41, 0x1e, 'a', 0}, {}},
      {"shift alone", {true, 0x10, 0x2a, 0, 0x10}, {}},
      {"F1", {true, 0x70, 0x3b, 0, 0}, {0, 59}},
      {"up", {true, 0x26, 0x48, 0, 0x100}, {0, 72}},
      {"F12", {true, 0x7b, 0x58, 0, 0}, {0, 88}},
      {"esc without its character", {true, 0x1b, 0x01, 0, 0}, {27}},
      {"alt N", {true, 0x4e, 0x31, 'n', 0x02}, {0, 49}},
      {"altgr character", {true, 0x51, 0x10, '@', 0x01 | 0x08}, {'@'}},
      {"no character and no scan code", {true, 0, 0, 0, 0}, {}},
  };
  for (const Case& c : cases) {
    int results[2] = {-1, -1};
    const int n = DecodeKeyPress(c.key, results);
    EXPECT_EQ(std::vector<int>(results, results + n), c.results) << c.name;
  }
}

// Keys from a list; records what was handed back.
class ListedKeys : public KeySource {
 public:
  explicit ListedKeys(std::vector<int> keys) : keys_(std::move(keys)) {}
  int Next() override {
    if (handedBack_ >= 0) {
      const int key = handedBack_;
      handedBack_ = -1;
      return key;
    }
    return position_ < keys_.size() ? keys_[position_++] : -1;
  }
  void HandBack(int key) override {
    EXPECT_LT(handedBack_, 0) << "two keys handed back";
    handedBack_ = key;
  }
  int handedBack() const { return handedBack_; }

 private:
  std::vector<int> keys_;
  size_t position_ = 0;
  int handedBack_ = -1;
};

std::vector<int> Keys(const std::string& text) {
  return std::vector<int>(text.begin(), text.end());
}

int Scan(KeySource* keys, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int items = ScanKeys(keys, format, args);
  va_end(args);
  return items;
}

TEST(ScanKeys, NumbersEndAtTheFirstKeyThatCannotContinueThemAndHandItBack) {
  struct Case {
    const char* keys;
    int items;
    int value;
    int handedBack;
  } cases[] = {
      {"8080\r", 1, 8080, '\r'},
      {"\r \t-12x", 1, -12, 'x'},  // white space before the answer is skipped
      {"+7\b", 1, 7, '\b'},        // backspace is an ordinary key
      {"a", 0, -1, 'a'},           // no number: the letter is handed back
      {"-\r", 0, -1, '\r'},        // a sign alone is no number
      {"99999999999\r", 1, 2147483647, '\r'},
      {"-99999999999\r", 1, -2147483647 - 1, '\r'},
  };
  for (const Case& c : cases) {
    ListedKeys keys(Keys(c.keys));
    int value = -1;
    EXPECT_EQ(Scan(&keys, "%d", &value), c.items) << c.keys;
    EXPECT_EQ(value, c.value) << c.keys;
    EXPECT_EQ(keys.handedBack(), c.handedBack) << c.keys;
  }
}

TEST(ScanKeys, TheHandedBackKeyIsTheFirstKeyOfTheNextAnswer) {
  // The add-route dialogue: port, host, port, each ended by Enter.
  ListedKeys keys(Keys("8080\r10.0.0.5\r80\r"));
  int portori = 0, portdes = 0;
  char host[260];
  ASSERT_EQ(Scan(&keys, "%d", &portori), 1);
  ASSERT_EQ(Scan(&keys, "%259s", host), 1);
  ASSERT_EQ(Scan(&keys, "%d", &portdes), 1);
  EXPECT_EQ(portori, 8080);
  EXPECT_STREQ(host, "10.0.0.5");
  EXPECT_EQ(portdes, 80);
  EXPECT_EQ(keys.handedBack(), '\r');  // reaches the menu's key read

  // A letter that ends the port answer starts the host answer.
  ListedKeys letter(Keys("h\rost\r"));
  int port = 5;
  EXPECT_EQ(Scan(&letter, "%d", &port), 0);
  EXPECT_EQ(port, 5);
  ASSERT_EQ(Scan(&letter, "%259s", host), 1);
  EXPECT_STREQ(host, "h");
}

TEST(ScanKeys, WordsAreBoundedByTheirWidth) {
  char word[6];
  ListedKeys keys(Keys("  abcdefgh\r"));
  ASSERT_EQ(Scan(&keys, "%5s", word), 1);
  EXPECT_STREQ(word, "abcde");
  EXPECT_EQ(keys.handedBack(), -1);  // the word stopped at its width, no key read beyond
  ASSERT_EQ(Scan(&keys, "%5s", word), 1);
  EXPECT_STREQ(word, "fgh");

  // The rest of a word cut at its width is dropped up to the key that ends
  // it, which is handed back; the next answer starts after it.
  ListedKeys cut(Keys("abcdefgh 12"));
  ASSERT_EQ(Scan(&cut, "%5s", word), 1);
  EXPECT_EQ(SkipWordRest(&cut), 3);
  EXPECT_EQ(cut.handedBack(), ' ');
  int number = 0;
  EXPECT_EQ(Scan(&cut, "%d", &number), 1);
  EXPECT_EQ(number, 12);
  ListedKeys function({'a', 'b', 0, 59});
  EXPECT_EQ(SkipWordRest(&function), 2);
  EXPECT_EQ(function.handedBack(), 0);
  ListedKeys ended(Keys("ab"));
  EXPECT_EQ(SkipWordRest(&ended), 2);
  EXPECT_EQ(ended.handedBack(), -1);

  // Without a width the buffer size is unknown: nothing is written.
  ListedKeys unbounded(Keys("abc\r"));
  char untouched[4] = "xyz";
  EXPECT_EQ(Scan(&unbounded, "%s", untouched), 0);
  EXPECT_STREQ(untouched, "xyz");
}

TEST(ScanKeys, AFunctionKeyEndsAnItemAndIsNotConverted) {
  char word[10];
  ListedKeys keys({'a', 'b', 0, 59});
  ASSERT_EQ(Scan(&keys, "%9s", word), 1);
  EXPECT_STREQ(word, "ab");
  EXPECT_EQ(keys.handedBack(), 0);
  ListedKeys first({0, 59});
  EXPECT_EQ(Scan(&first, "%9s", word), 0);
  EXPECT_EQ(first.handedBack(), 0);
}

TEST(ScanKeys, FormatDirectives) {
  int a = 0, b = 0;
  char c = 0;
  ListedKeys keys(Keys("12,34%x"));
  EXPECT_EQ(Scan(&keys, "%d,%d%%%c", &a, &b, &c), 3);
  EXPECT_EQ(a, 12);
  EXPECT_EQ(b, 34);
  EXPECT_EQ(c, 'x');

  ListedKeys mismatch(Keys("12;34"));
  EXPECT_EQ(Scan(&mismatch, "%d,%d", &a, &b), 1);
  EXPECT_EQ(mismatch.handedBack(), ';');

  ListedKeys width(Keys("12345"));
  EXPECT_EQ(Scan(&width, "%3d%d", &a, &b), 2);
  EXPECT_EQ(a, 123);
  EXPECT_EQ(b, 45);

  ListedKeys empty(Keys("  "));
  EXPECT_EQ(Scan(&empty, "%d", &a), -1);
}

TEST(ScanText, ReadsTheSameWayAsTheKeys) {
  int a = -1, b = -1;
  char host[20] = "";
  EXPECT_EQ(ScanText("8080 10.0.0.5 80 extra", "%d %19s %d", &a, host, &b), 3);
  EXPECT_EQ(a, 8080);
  EXPECT_STREQ(host, "10.0.0.5");
  EXPECT_EQ(b, 80);
  EXPECT_EQ(ScanText("", "%d", &a), -1);
}

TEST(TextToInt, ReadsLikeAtol) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {{"1", 1},   {"2", 2}, {"-1", -1},  {" \t7", 7},   {"0", 0},
               {"abc", 0}, {"", 0},  {"\x01", 0}, {"12abc", 12}, {"+", 0}};
  for (const Case& c : cases) EXPECT_EQ(TextToInt(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
