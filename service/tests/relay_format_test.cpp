// The relay's text formats: connection-log names and lines, trace file names
// and trace records, byte for byte.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "relay_format.h"

namespace {

constexpr LocalClock kLastMinuteOfYear{2026, 12, 31, 23, 59, 58};
constexpr LocalClock kNewYear{2027, 1, 1, 0, 0, 3};
constexpr DestinationAddress kPeer{{10, 0, 0, 5}, 1025};
constexpr DestinationAddress kDestination{{192, 168, 1, 2}, 80};

// Formats one record at the fixed time 07:08:09, from the peer to the destination unless told
// otherwise; on failure it flags the test and returns an empty string, so later comparisons fail
// instead of reading an unset buffer.
std::string Record(const std::vector<unsigned char>& bytes, const DestinationAddress& from = kPeer,
                   const DestinationAddress& to = kDestination) {
  char out[kTraceRecordMax];
  int length = FormatTraceRecord(out, sizeof(out), LocalClock{2026, 3, 4, 7, 8, 9}, from, to,
                                 bytes.data(), bytes.size());
  EXPECT_GE(length, 0);
  return length < 0 ? std::string() : std::string(out, static_cast<size_t>(length));
}

std::string Spaces(size_t n) { return std::string(n, ' '); }

// The header that Record's clock and default addresses produce: the time only, with no date, ended
// by CRLF.
const std::string kHeader = "07:08:09 Packet from 10.0.0.5:1025 to 192.168.1.2:80\r\n";

TEST(ConnectionLogFormat, NamesFollowTheDateAcrossMidnight) {
  char name[kTextSize];
  // 12 is "CO", a two-digit year, month and day, then ".LOG"; the two clocks two seconds apart
  // land on different days and years.
  ASSERT_EQ(12, FormatConnectionLogName(name, sizeof(name), kLastMinuteOfYear));
  EXPECT_STREQ("CO261231.LOG", name);
  FormatConnectionLogName(name, sizeof(name), kNewYear);
  EXPECT_STREQ("CO270101.LOG", name);
  FormatConnectionLogName(name, sizeof(name), LocalClock{2000, 2, 29, 12, 0, 0});
  EXPECT_STREQ("CO000229.LOG", name);
}

TEST(ConnectionLogFormat, LineHasDateTimeAndText) {
  char text[kTextSize];
  ASSERT_GE(FormatConnectionText(text, sizeof(text), kPeer, kDestination), 0);
  EXPECT_STREQ("Connection from 10.0.0.5:1025 to 192.168.1.2:80", text);

  char line[kTextSize + 32];
  ASSERT_GE(FormatConnectionLogLine(line, sizeof(line), kNewYear, text), 0);
  EXPECT_STREQ("2027/01/01 00:00:03 Connection from 10.0.0.5:1025 to 192.168.1.2:80\n", line);
  // A year under 1000 is padded with a space to four characters, not with a zero.
  FormatConnectionLogLine(line, sizeof(line), LocalClock{987, 7, 8, 9, 10, 11}, "x");
  EXPECT_STREQ(" 987/07/08 09:10:11 x\n", line);
}

// A trailing backslash is dropped when the directory is stored, and an empty directory gives the
// bare file name.
TEST(ConnectionLogFormat, PathsNeverHoldTwoBackslashes) {
  struct Case {
    const char* configured;
    const char* stored;
    const char* path;
  } cases[] = {
      {"", "", "CO261231.LOG"},
      {"C:\\logs", "C:\\logs", "C:\\logs\\CO261231.LOG"},
      {"C:\\logs\\", "C:\\logs", "C:\\logs\\CO261231.LOG"},
      {"\\", "", "CO261231.LOG"},
      {"D:\\a b\\c", "D:\\a b\\c", "D:\\a b\\c\\CO261231.LOG"},
  };
  for (const Case& c : cases) {
    char directory[kTextSize];
    char path[kTextSize];
    ASSERT_GE(CopyLogDirectory(directory, sizeof(directory), c.configured), 0) << c.configured;
    EXPECT_STREQ(c.stored, directory) << c.configured;
    ASSERT_GE(BuildLogPath(path, sizeof(path), directory, "CO261231.LOG"), 0);
    EXPECT_STREQ(c.path, path) << c.configured;
  }
}

TEST(ConnectionLogFormat, TooLongIsRefusedNotCut) {
  std::string longDirectory(259, 'd');
  char directory[kTextSize];
  // 259 characters is the longest directory accepted; one more gives -1 rather than a cut copy.
  EXPECT_EQ(259, CopyLogDirectory(directory, sizeof(directory), longDirectory.c_str()));
  longDirectory += 'd';
  EXPECT_EQ(-1, CopyLogDirectory(directory, sizeof(directory), longDirectory.c_str()));

  char path[kTextSize];
  // Leaves room for the terminator, the joining backslash and the 12-character name, so the path
  // fills the buffer exactly; one more character is refused.
  std::string fits(kTextSize - 1 - 1 - 12, 'p');
  EXPECT_EQ(static_cast<int>(kTextSize) - 1,
            BuildLogPath(path, sizeof(path), fits.c_str(), "CO261231.LOG"));
  fits += 'p';
  EXPECT_EQ(-1, BuildLogPath(path, sizeof(path), fits.c_str(), "CO261231.LOG"));

  char line[40];
  // 20 characters of date and time, 25 of text and a newline need 46 bytes with the terminator,
  // more than the 40 given.
  EXPECT_EQ(-1, FormatConnectionLogLine(line, sizeof(line), kNewYear, "a text too long for forty"));
}

// The name holds the date, hour and minute but drops the seconds, then the sequence with at least
// two digits: 0 gives "00" and 100 gives "100".
TEST(TraceFileName, SequenceHasTwoDigitsAtLeast) {
  struct Case {
    unsigned sequence;
    const char* name;
  } cases[] = {
      {0,
       "RL2612312359"
       "00.log"},
      {1,
       "RL2612312359"
       "01.log"},
      {99,
       "RL2612312359"
       "99.log"},
      {100,
       "RL2612312359"
       "100.log"},
      {12345,
       "RL2612312359"
       "12345.log"},
  };
  for (const Case& c : cases) {
    char name[kTextSize];
    ASSERT_GE(FormatTraceFileName(name, sizeof(name), kLastMinuteOfYear, c.sequence), 0);
    EXPECT_STREQ(c.name, name);
  }
  char name[kTextSize];
  FormatTraceFileName(name, sizeof(name), kNewYear, 0);
  EXPECT_STREQ("RL270101000000.log", name);
}

TEST(TraceRecord, OneByteFromThePeer) {
  // Each dump line is a 9-space indent, a 49-character hex column, the characters and CRLF; a lone
  // byte is "41" plus 47 spaces. A blank CRLF line ends the record.
  EXPECT_EQ(kHeader + Spaces(9) + "41" + Spaces(47) + "A\r\n\r\n", Record({0x41}));
}

TEST(TraceRecord, FullAndPartLines) {
  std::vector<unsigned char> sixteen;
  for (unsigned char b = 'a'; b < 'a' + 16; ++b) sixteen.push_back(b);
  const std::string fullLine = Spaces(9) +
                               "61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70  "
                               "abcdefghijklmnop\r\n";
  // 9 + 49 + 16 + 2 = 76, the width of every dump line.
  ASSERT_EQ(76u, fullLine.size());
  EXPECT_EQ(kHeader + fullLine + "\r\n", Record(sixteen));

  std::vector<unsigned char> seventeen = sixteen;
  seventeen.push_back('q');
  EXPECT_EQ(kHeader + fullLine + Spaces(9) + "71" + Spaces(47) + "q\r\n\r\n", Record(seventeen));
}

TEST(TraceRecord, LargestBlockHas48Lines) {
  std::vector<unsigned char> block(kRelayBlockSize);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i);
  std::string record = Record(block);
  // 768 bytes make 48 lines of 16; the record is the header, 48 lines of 76 characters and the
  // closing CRLF.
  ASSERT_EQ(kHeader.size() + size_t{48} * 76 + 2, record.size());
  EXPECT_EQ(0u, record.find(kHeader));
  // Line 16 holds bytes 256..271, which wrap to 00..0F.
  std::string line16 = record.substr(kHeader.size() + size_t{16} * 76, 76);
  EXPECT_EQ(
      Spaces(9) + "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F  " + "................\r\n",
      line16);
  EXPECT_EQ("\r\n", record.substr(record.size() - 2));
  // More than the relay ever receives at once is refused.
  char out[kTraceRecordMax];
  // 769 bytes, one more than a block, gives -1.
  block.push_back(0);
  EXPECT_EQ(-1, FormatTraceRecord(out, sizeof(out), kNewYear, kPeer, kDestination, block.data(),
                                  block.size()));
}

TEST(TraceRecord, CharacterColumn) {
  const std::vector<unsigned char> bytes = {0x00, 0x1F, 0x20, 0x25, 0x7E, 0x7F, 0x80, 0xFF};
  // Bytes 0x20 to 0x7E show as themselves and all others as '.'; a short line pads the hex column
  // to full width.
  EXPECT_EQ(kHeader + Spaces(9) + "00 1F 20 25 7E 7F 80 FF " + Spaces(24) + " .. %~...\r\n\r\n",
            Record(bytes));
}

TEST(TraceRecord, HeaderNamesSenderFirst) {
  EXPECT_EQ(0u, Record({1}, kPeer, kDestination).find(kHeader));
  EXPECT_EQ(0u, Record({1}, kDestination, kPeer)
                    .find("07:08:09 Packet from 192.168.1.2:80 to 10.0.0.5:1025\r\n"));
  const DestinationAddress widest{{255, 255, 255, 255}, 65535};
  char header[kTraceHeaderMax];
  // 69 is the longest header: "23:59:58 Packet from ", two 21-character addresses joined by " to
  // ", and CRLF.
  EXPECT_EQ(69, FormatTraceHeader(header, sizeof(header), kLastMinuteOfYear, widest, widest));
}

}  // namespace
