/*
 * Tests Bitacor's command-line scan and check through the Scan helper, which builds an argv the
 * way the program receives it, runs ScanCommandLine and then CheckSettings, and keeps the refusal
 * text. One test checks the defaults for a name given alone. Another walks a table of option lists
 * against the log index, removal flag, confirmation flag and message file they produce. The last
 * walks names and paths at and past the 259-character limit against the exact refusal each one
 * draws.
 */
#include "bitacor_options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Scan {
  BitacorSettings s{};
  std::string check;  // the refusal message, empty when the run may go on

  // Takes the arguments by value so the program name can be put first, and so the strings outlive
  // the argv pointers into them.
  explicit Scan(std::vector<std::string> args) {
    args.insert(args.begin(), "Bitacor.exe");
    std::vector<char*> argv;
    argv.reserve(args.size());
    for (std::string& a : args) argv.push_back(&a[0]);
    // Ends argv with a null pointer, as a real argv ends.
    argv.push_back(nullptr);
    ScanCommandLine(static_cast<int>(args.size()), argv.data(), &s);
    // The same 128 bytes main gives its refusal buffer.
    char msg[128];
    if (!CheckSettings(&s, msg, sizeof msg)) check = msg;
  }
};

TEST(BitacorScan, NameAloneTakesTheDefaults) {
  Scan s({"-src"});  // the first argument is the name, whatever it looks like
  EXPECT_STREQ(s.s.srvname, "-src");
  EXPECT_STREQ(s.s.srvbinary, "");
  EXPECT_EQ(s.s.eventlog, 0);
  EXPECT_STREQ(EvLog[s.s.eventlog], "Application");
  EXPECT_EQ(s.s.removeservice, 0);
  EXPECT_EQ(s.s.confirmation, 1);
  EXPECT_EQ(s.check, "");
}

TEST(BitacorScan, OptionMatchingRules) {
  struct Case {
    std::vector<std::string> args;
    // The expected eventlog index, removeservice and confirmation, in that order.
    int log, remove, confirm;
    const char* binary;
  };
  const Case cases[] = {
      {{"-sys"}, 2, 0, 1, ""},
      {{"-SYS"}, 2, 0, 1, ""},
      {{"-Sec"}, 1, 0, 1, ""},
      {{"-sys", "-APP"}, 0, 0, 1, ""},
      {{"-sec", "-sys"}, 2, 0, 1, ""},  // the later log option wins
      // Log options must be spelled out whole.
      {{"-sys", "-a"}, 2, 0, 1, ""},
      {{"-sys", "-apple"}, 2, 0, 1, ""},
      {{"-s"}, 0, 0, 1, ""},
      {{"-system"}, 0, 0, 1, ""},
      {{"-se"}, 0, 0, 1, ""},
      {{"-ap"}, 0, 0, 1, ""},
      // Other letters only look at their first character.
      {{"-remove"}, 0, 1, 1, ""},
      {{"-R"}, 0, 1, 1, ""},
      {{"-yes"}, 0, 0, 0, ""},
      {{"-exe", "m.dll"}, 0, 0, 1, "m.dll"},
      {{"-e", "a.dll", "-E", "b.dll"}, 0, 0, 1, "b.dll"},
      {{"-e"}, 0, 0, 1, ""},
      // A value is examined as an option too.
      {{"-e", "-sys"}, 2, 0, 1, "-sys"},
      {{"-e", "-y"}, 0, 0, 0, "-y"},
      {{"-", "-x", "r", "sys", "-1"}, 0, 0, 1, ""},
  };
  for (const Case& c : cases) {
    // "src" is put first as the name, so every case's own arguments are scanned as options.
    std::vector<std::string> args{"src"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Scan s(args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(s.s.eventlog, c.log) << label;
    EXPECT_EQ(s.s.removeservice, c.remove) << label;
    EXPECT_EQ(s.s.confirmation, c.confirm) << label;
    EXPECT_STREQ(s.s.srvbinary, c.binary) << label;
  }
}

TEST(BitacorScan, NamesAndPathsThatCannotBeUsedAreRefused) {
  // 259 characters plus the NUL fill kTextField exactly; 260 is one too many.
  const std::string n259(259, 'n'), n260(260, 'n');
  const std::string tooLongName = "The source name is too long: at most 259 characters\n";
  const std::string notCorrect = "The source name is not correct\n";
  const std::string tooLongPath = "The message file path is too long: at most 259 characters\n";
  struct Case {
    std::vector<std::string> args;
    std::string refusal;
  };
  const Case cases[] = {
      {{n259, "-e", n259}, ""},
      {{n260, "-e", "m.dll"}, tooLongName},
      {{n260, "-r"}, tooLongName},
      {{"", "-e", "m.dll"}, notCorrect},
      {{"", "-r", "-y"}, notCorrect},
      {{"a\\b", "-e", "m.dll"}, notCorrect},
      {{"src\\", "-r"}, notCorrect},
      {{"src", "-e", n260}, tooLongPath},
      {{"src", "-e", n260, "-e", "m.dll"}, tooLongPath},
      {{"src", "-e", n260, "-r"}, ""},  // removal does not use the path
  };
  for (const Case& c : cases) {
    Scan s(c.args);
    // The label shows sizes rather than the long arguments themselves.
    EXPECT_EQ(s.check, c.refusal) << c.args[0].size() << " "
                                  << ::testing::PrintToString(c.args.size());
    // Holds for every case, refused or not: neither field is ever left unterminated.
    EXPECT_LT(strlen(s.s.srvname), static_cast<size_t>(kTextField));
    EXPECT_LT(strlen(s.s.srvbinary), static_cast<size_t>(kTextField));
  }
}

}  // namespace
