/*
 * Tests the settings scanner, CheckSettings and ParteLinea with gtest, with no Windows call
 * involved. Scan puts a program name in front of the given arguments, runs ScanCommandLine and
 * then CheckSettings, and keeps any refusal in check. TempFile writes a parameter file byte for
 * byte and deletes it when it goes out of scope. Entries turns the parameter table into name and
 * data pairs. Most tests are tables of cases, and each case runs a fresh scan. Expected refusals
 * spell out file names, so they depend on the "instalvo_" + name + ".txt" pattern that TempFile
 * uses.
 */
#include "instalvo_options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The settings record is large (the parameter table); keep it off the stack.
struct Scan {
  std::unique_ptr<InstalvoSettings> s{new InstalvoSettings()};
  std::string check;  // the refusal message, empty when the run may go on

  // args is taken by value so that argv[0] can be inserted into it. The argv pointers point into
  // these strings, which live until the constructor returns, and ScanCommandLine copies what it
  // keeps before then.
  explicit Scan(std::vector<std::string> args) {
    args.insert(args.begin(), "Instalvo.exe");
    std::vector<char*> argv;
    argv.reserve(args.size());
    for (std::string& a : args) argv.push_back(&a[0]);
    // The null entry ends argv as a C runtime does; argc counts only the strings before it.
    argv.push_back(nullptr);
    ScanCommandLine(static_cast<int>(args.size()), argv.data(), s.get());
    // The buffer has the same size as main's, so an overlong refusal is cut exactly as the program
    // cuts it.
    char msg[kRefusalSize + 64];
    if (!CheckSettings(s.get(), msg, sizeof msg)) check = msg;
  }
  InstalvoSettings* operator->() { return s.get(); }
};

// A parameter file in the test's working folder, removed afterwards.
struct TempFile {
  std::string path;
  TempFile(const std::string& name, const std::string& bytes) : path("instalvo_" + name + ".txt") {
    // Binary mode writes CR, LF and Ctrl-Z bytes unchanged, so the cases see exactly the bytes
    // they spell out.
    FILE* f = fopen(path.c_str(), "wb");
    // EXPECT rather than ASSERT, since a constructor cannot abort the test. A file that was never
    // written then shows up as an open-failure refusal.
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
      fwrite(bytes.data(), 1, bytes.size(), f);
      fclose(f);
    }
  }
  ~TempFile() { remove(path.c_str()); }
};

std::vector<std::pair<std::string, std::string>> Entries(InstalvoSettings* s) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(s->ndat);
  for (int i = 0; i < s->ndat; ++i) {
    // Blank entries are labelled "<blank>" so a table can tell them apart from an entry with an
    // empty name, such as a line with a quoted empty name.
    out.emplace_back(s->datblank[i] ? "<blank>" : s->datkey[i], s->datinfo[i]);
  }
  return out;
}

using Entry = std::pair<std::string, std::string>;

TEST(InstalvoScan, NameAloneTakesTheDefaults) {
  Scan s({"-svc"});  // the first argument is the name, whatever it looks like
  EXPECT_STREQ(s->srvname, "-svc");
  EXPECT_STREQ(s->srvdisplay, "-svc");
  EXPECT_STREQ(s->srvbinary, "");
  EXPECT_STREQ(s->srvuser, "");
  EXPECT_EQ(s->removeservice, 0);
  EXPECT_EQ(s->confirmation, 1);
  EXPECT_EQ(s->automatic, 0);
  EXPECT_EQ(s->interact, 0);
  EXPECT_EQ(s->ndat, 0);
  EXPECT_EQ(s.check, "");
}

TEST(InstalvoScan, OptionLettersIgnoreCaseAndTheirTail) {
  struct Case {
    std::vector<std::string> args;
    int remove, confirm, automatic, interact;
  };
  const Case cases[] = {
      {{"-r"}, 1, 1, 0, 0},
      {{"-R"}, 1, 1, 0, 0},
      {{"-Remove"}, 1, 1, 0, 0},
      {{"-yes"}, 0, 0, 0, 0},
      {{"-Y"}, 0, 0, 0, 0},
      {{"-auto"}, 0, 1, 1, 0},
      {{"-I"}, 0, 1, 0, 1},
      {{"-", "-x", "-9", "r", "y"}, 0, 1, 0, 0},  // unknown and bare: ignored
      // Values are looked at as options too: a password "-a..." and a display
      // name "-y" switch those on.
      {{"-u", "bob", "-auto"}, 0, 1, 1, 0},
      {{"-d", "-y"}, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The service name comes first, so every option in a case is scanned from argv[2] on.
    std::vector<std::string> args{"svc"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Scan s(args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(s->removeservice, c.remove) << label;
    EXPECT_EQ(s->confirmation, c.confirm) << label;
    EXPECT_EQ(s->automatic, c.automatic) << label;
    EXPECT_EQ(s->interact, c.interact) << label;
  }
}

TEST(InstalvoScan, OptionsShortOfValuesAreIgnored) {
  // "-e" is the last argument: with no value after it, srvbinary keeps its empty default.
  Scan e({"svc", "-d", "Shown", "-e"});
  EXPECT_STREQ(e->srvbinary, "");
  EXPECT_STREQ(e->srvdisplay, "Shown");

  Scan u({"svc", "-u", "bob"});
  EXPECT_STREQ(u->srvuser, "");
  EXPECT_STREQ(u->srvpass, "");

  Scan p({"svc", "-p", "Name"});
  EXPECT_EQ(p->ndat, 0);

  // "-f" with nothing after it never reaches ReadParamFile, so there is no entry and no refusal.
  Scan f({"svc", "-f"});
  EXPECT_EQ(f->ndat, 0);
  EXPECT_EQ(f.check, "");
}

TEST(InstalvoScan, LaterValuesReplaceEarlierOnes) {
  // The first "-u x px" stores ".\x"; the second replaces it. A path with a space is kept as one
  // argument.
  Scan s({"svc", "-e", "a.exe", "-d", "One", "-s", "first", "-u", "x", "px", "-e", "C:\\b c\\b.exe",
          "-d", "Two", "-s", "second", "-u", "y", "py"});
  EXPECT_STREQ(s->srvbinary, "C:\\b c\\b.exe");
  EXPECT_STREQ(s->srvdisplay, "Two");
  EXPECT_STREQ(s->srvdescription, "second");
  EXPECT_STREQ(s->srvuser, ".\\y");
  EXPECT_STREQ(s->srvpass, "py");
}

TEST(InstalvoScan, AccountNamesWithoutABackslashAreLocal) {
  // Only a backslash decides. "bob\" has one and is kept as written, and the empty name gets the
  // ".\" prefix, giving ".\".
  const std::pair<const char*, const char*> cases[] = {
      {"bob", ".\\bob"}, {"DOMAIN\\bob", "DOMAIN\\bob"}, {".\\bob", ".\\bob"}, {"bob\\", "bob\\"},
      {"", ".\\"},
  };
  for (const auto& c : cases) {
    Scan s({"svc", "-u", c.first, "secret"});
    EXPECT_STREQ(s->srvuser, c.second) << c.first;
    EXPECT_STREQ(s->srvpass, "secret") << c.first;
  }
}

TEST(InstalvoScan, TooLongValuesAreRefusedNeverCut) {
  // 259 is kTextField - 1. 257 is kTextField - 3, which leaves room for the ".\" prefix and the
  // NUL. "D\" followed by 257 characters is 259 characters with no prefix, so it fits.
  const std::string n259(259, 'n'), n260(260, 'n'), n257(257, 'u'), n258(258, 'u');
  const std::string d2047(2047, 'd'), d2048(2048, 'd');
  struct Case {
    std::vector<std::string> args;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {{"svc", "-e", n259}, ""},
      {{"svc", "-e", n260}, "The executable path is too long: at most 259 characters\n"},
      {{"svc", "-d", n260}, "The display name is too long: at most 259 characters\n"},
      {{"svc", "-s", n260}, "The description is too long: at most 259 characters\n"},
      {{"svc", "-u", n257, "pw"}, ""},
      {{"svc", "-u", n258, "pw"}, "The user name is too long: at most 257 characters\n"},
      {{"svc", "-u", "D\\" + n257, "pw"}, ""},
      {{"svc", "-u", "D\\" + n258, "pw"}, "The user name is too long: at most 259 characters\n"},
      {{"svc", "-u", "bob", n260}, "The password is too long: at most 259 characters\n"},
      {{"svc", "-p", n259, d2047}, ""},
      {{"svc", "-p", "a", "b", "-p", n260, "x"},
       "The name of parameter 2 is too long: at most 259 characters\n"},
      {{"svc", "-p", "a", d2048}, "The data of parameter 1 is too long: at most 2047 characters\n"},
      // Only the first problem is reported.
      {{"svc", "-d", n260, "-e", n260}, "The display name is too long: at most 259 characters\n"},
      // A later good value does not make up for an earlier one that was lost.
      {{"svc", "-e", n260, "-e", "ok.exe"},
       "The executable path is too long: at most 259 characters\n"},
  };
  // Each case runs twice. The second run adds "-r", and CheckSettings then applies only the
  // service-name bound.
  for (const Case& c : cases) {
    Scan s(c.args);
    EXPECT_EQ(s.check, c.refusal) << c.args[1] << " " << c.args[2].size();
    // Removal uses none of these values, so none of them stops it.
    std::vector<std::string> removal = c.args;
    removal.push_back("-r");
    Scan r(removal);
    EXPECT_EQ(r.check, "") << c.args[1];
  }
}

TEST(InstalvoScan, ServiceNameBoundDependsOnTheFlow) {
  // A created service's key path must hold the name: 225 characters; a
  // removal only names the service to the manager: 259.
  const struct {
    size_t length;
    bool remove;
    std::string refusal;
  } cases[] = {
      {225, false, ""},
      {226, false, "The service name is too long: at most 225 characters\n"},
      {259, true, ""},
      {260, true, "The service name is too long: at most 259 characters\n"},
      {5000, true, "The service name is too long: at most 259 characters\n"},
  };
  for (const auto& c : cases) {
    // Worked bound: 260 - 1 - 34 = 225 for creation, against 259 for removal. A 5000-character
    // name fails CopyWhole, so srvname stays zeroed.
    std::vector<std::string> args{std::string(c.length, 's'), "-e", "x.exe"};
    if (c.remove) args.push_back("-r");
    Scan s(args);
    EXPECT_EQ(s.check, c.refusal) << c.length;
    // A name shorter than kTextField is stored whole even when the flow refuses it; only the
    // length check rejects it.
    if (c.length < kTextField) {
      EXPECT_EQ(strlen(s->srvname), c.length);
    } else {
      EXPECT_STREQ(s->srvname, "");
    }
  }
}

TEST(InstalvoScan, ParametersKeepCommandLineOrderUpToTen) {
  TempFile f("order", "f1 one\nf2 two\n");
  // File entries take their place where "-f" stands. A repeated name ("p1") becomes a second entry
  // and does not replace the first.
  Scan s({"svc", "-p", "p1", "a", "-f", f.path, "-p", "p2", "b", "-p", "p1", "c"});
  EXPECT_EQ(
      Entries(s.s.get()),
      (std::vector<Entry>{{"p1", "a"}, {"f1", "one"}, {"f2", "two"}, {"p2", "b"}, {"p1", "c"}}));

  std::vector<std::string> args{"svc"};
  // Eleven "-p" options are given. AddParam returns early once ndat reaches kMaxParams, so the
  // eleventh is dropped without a refusal.
  for (int i = 0; i < 11; ++i) {
    args.insert(args.end(), {"-p", "k" + std::to_string(i), " d " + std::to_string(i) + " "});
  }
  Scan eleven(args);
  ASSERT_EQ(eleven->ndat, 10);
  EXPECT_STREQ(eleven->datkey[9], "k9");
  EXPECT_STREQ(eleven->datinfo[9], " d 9 ");  // -p data is taken as it stands
  EXPECT_EQ(eleven.check, "");
}

TEST(InstalvoScan, FileStopsBeingReadAtTheTenthEntry) {
  std::string lines;
  // Three "-p" entries plus file lines L1 to L7 fill the ten slots. ReadParamFile stops its loop
  // before reading further, so the 4000-character line after them never triggers a refusal.
  for (int i = 1; i <= 12; ++i) lines += "L" + std::to_string(i) + " v\n";
  // The twelfth line would be refused if it were read.
  lines += std::string(4000, 'x') + "\n";
  TempFile f("twelve", lines);
  Scan s({"svc", "-p", "a", "1", "-p", "b", "2", "-p", "c", "3", "-f", f.path});
  ASSERT_EQ(s->ndat, 10);
  EXPECT_STREQ(s->datkey[3], "L1");
  EXPECT_STREQ(s->datkey[9], "L7");
  EXPECT_EQ(s.check, "");
}

TEST(InstalvoScan, FileLinesAndTheirEnds) {
  const Entry f1{"First", "one"}, f2{"Second", "two two"}, blank{"<blank>", ""}, f3{"Third", "3"};
  const struct {
    const char* name;
    std::string bytes;
    std::vector<Entry> entries;
  } cases[] = {
      {"lf", "First one\nSecond two two\nThird 3\n", {f1, f2, f3}},
      {"crlf", "First one\r\nSecond two two  \r\nThird 3\r\n", {f1, f2, f3}},
      {"nolf", "First one\nSecond two two\nThird 3", {f1, f2, f3}},
      {"nolfcr", "First one\r\nThird 3\r", {f1, f3}},
      // Blank lines take their place in the table; the end of the file does not.
      {"blank", "First one\n\n   \nThird 3\n", {f1, blank, blank, f3}},
      {"crblank", "\r\n", {blank}},
      {"empty", "", {}},
      // A carriage return inside a line is data like any other character.
      {"innercr", "First o\rne\n", {{"First", "o\rne"}}},
      // A Ctrl-Z ends a text file: what stands behind it is never read.
      {"ctrlz", "First one\r\nThird 3\r\n\x1a", {f1, f3}},
      {"ctrlzinline",
       "First one\x1a"
       "Second two two\nThird 3\n",
       {f1}},
      {"ctrlzfirst",
       "\x1a"
       "First one\n",
       {}},
  };
  // Each case writes its own file, named by the case, and removes it at the end of the iteration.
  for (const auto& c : cases) {
    TempFile f(c.name, c.bytes);
    Scan s({"svc", "-f", f.path});
    EXPECT_EQ(Entries(s.s.get()), c.entries) << c.name;
    EXPECT_EQ(s.check, "") << c.name;
  }
}

TEST(InstalvoScan, LongFileLinesAreTakenWholeOrRefused) {
  const std::string name(259, 'k');
  // 2997 - 259 - 1 - 2047 = 690 leading spaces. ParteLinea skips them, so the line is exactly
  // kMaxLineLength while the name and the data each sit at their field limits.
  const std::string pad(2997 - 259 - 1 - 2047, ' ');
  const std::string longest = pad + name + " " + std::string(2047, 'd');  // 2997 characters
  ASSERT_EQ(longest.size(), 2997u);
  const struct {
    const char* label;
    std::string bytes;
    int ndat;
    std::string refusal;
  } cases[] = {
      {"2997", longest + "\nnext 1\n", 2, ""},
      {"2997crlf", longest + "\r\nnext 1\r\n", 2, ""},
      {"2997eof", longest, 1, ""},
      {"2998", "a 1\n" + longest + "d\nnext 1\n", 1,
       "Line 2 of instalvo_2998.txt is too long: at most 2997 characters\n"},
      {"2998eof", longest + "d", 0,
       "Line 1 of instalvo_2998eof.txt is too long: at most 2997 characters\n"},
      {"huge", std::string(10000, 'x') + "\n", 0,
       "Line 1 of instalvo_huge.txt is too long: at most 2997 characters\n"},
      {"name260", std::string(260, 'k') + " v\n", 1,
       "The name in line 1 of instalvo_name260.txt is too long: at most 259 characters\n"},
      {"data2048", "k " + std::string(2048, 'd') + "\n", 1,
       "The data in line 1 of instalvo_data2048.txt is too long: at most 2047 characters\n"},
      // The quotes around data are not part of it.
      {"quoted2047", "k \"" + std::string(2047, 'd') + "\"\n", 1, ""},
  };
  for (const auto& c : cases) {
    TempFile f(c.label, c.bytes);
    Scan s({"svc", "-f", f.path});
    EXPECT_EQ(s->ndat, c.ndat) << c.label;
    EXPECT_EQ(s.check, c.refusal) << c.label;
  }
  // The leading padding is not part of the stored name, and the data is kept whole at 2047
  // characters.
  TempFile f("longest", longest + "\n");
  Scan s({"svc", "-f", f.path});
  EXPECT_EQ(std::string(s->datkey[0]), name);
  EXPECT_EQ(std::string(s->datinfo[0]), std::string(2047, 'd'));
}

TEST(InstalvoScan, MissingParameterFileRefusesCreationOnly) {
  // The failed open is reported, but scanning goes on, so the later "-p" entry is still added.
  Scan s({"svc", "-e", "x.exe", "-f", "instalvo_no_such_file.txt", "-p", "a", "b"});
  EXPECT_EQ(s.check, "The parameter file couldn't be opened: instalvo_no_such_file.txt\n");
  EXPECT_EQ(Entries(s.s.get()), (std::vector<Entry>{{"a", "b"}}));
  Scan r({"svc", "-f", "instalvo_no_such_file.txt", "-r"});
  EXPECT_EQ(r.check, "");

  // A file name longer than the message can hold is cut; the line still ends.
  Scan l({"svc", "-e", "x.exe", "-f", std::string(600, 'f')});
  // snprintf keeps kRefusalSize - 1 = 399 characters, and EndLine turns the last of them into a
  // line feed.
  EXPECT_EQ(l.check.size(), static_cast<size_t>(kRefusalSize - 1));
  EXPECT_EQ(l.check.rfind("The parameter file couldn't be opened: fff", 0), 0u);
  EXPECT_EQ(l.check.back(), '\n');
}

// Only spaces separate the name from the data; a tab belongs to the name. No space is needed after
// a closing quote. A lone quote as the data, as in "Name \"", is both the first and the last
// character, so both are stripped and the data is empty.
TEST(ParteLinea, SplitsNameAndData) {
  const struct {
    const char* line;
    LineSplit result;
    const char* key;
    const char* data;
  } cases[] = {
      {"Route0 0 127.0.0.1 80", kLineEntry, "Route0", "0 127.0.0.1 80"},
      {"   Name    data with  inner   spaces   ", kLineEntry, "Name", "data with  inner   spaces"},
      {"\"Route 0\" 0 127.0.0.1 80", kLineEntry, "Route 0", "0 127.0.0.1 80"},
      {"\"Route 0\"0 127.0.0.1 80", kLineEntry, "Route 0", "0 127.0.0.1 80"},
      {"\"\" default data", kLineEntry, "", "default data"},
      {"Name \"  quoted  \"", kLineEntry, "Name", "  quoted  "},
      {"Name \"open only", kLineEntry, "Name", "\"open only"},
      {"Name close only\"", kLineEntry, "Name", "close only\""},
      {"Name \"", kLineEntry, "Name", ""},
      {"Name \"\"", kLineEntry, "Name", ""},
      {"Name \"a\"b\"", kLineEntry, "Name", "a\"b"},
      {"\"Quoted name\"", kLineEntry, "Quoted name", ""},
      {"\"Quoted name\"   ", kLineEntry, "Quoted name", ""},
      {"Tab\tin name\tand data", kLineEntry, "Tab\tin", "name\tand data"},
      // No space after an unquoted name: the name alone, empty data.
      {"Alone", kLineEntry, "Alone", ""},
      {"  Alone  ", kLineEntry, "Alone", ""},
      // A quoted name without its closing quote runs to the end of the line.
      {"\"Open name data", kLineEntry, "Open name data", ""},
      {"\"", kLineEntry, "", ""},
      {"", kLineBlank, "", ""},
      {"     ", kLineBlank, "", ""},
  };
  for (const auto& c : cases) {
    // The line is copied into a writable buffer because ParteLinea trims trailing spaces in place.
    char line[kLineBuffer];
    snprintf(line, sizeof line, "%s", c.line);
    char key[kTextField], data[kDataField];
    // Filling key and data with 'X' shows any field that ParteLinea leaves without a terminator or
    // with stale content.
    memset(key, 'X', sizeof key);
    memset(data, 'X', sizeof data);
    EXPECT_EQ(ParteLinea(line, key, sizeof key, data, sizeof data), c.result) << c.line;
    EXPECT_STREQ(key, c.key) << c.line;
    EXPECT_STREQ(data, c.data) << c.line;
  }
}

TEST(ParteLinea, CutsTrailingSpacesFromTheLineItself) {
  // An array rather than a string literal, since ParteLinea writes into it.
  char line[] = "Name data   ";
  char key[8], data[8];
  ParteLinea(line, key, sizeof key, data, sizeof data);
  EXPECT_STREQ(line, "Name data");
}

TEST(ParteLinea, StoresNothingThatDoesNotFit) {
  const struct {
    const char* line;
    LineSplit result;
    const char* key;
  } cases[] = {
      {"1234567 1234567", kLineEntry, "1234567"}, {"12345678 x", kLineNameTooLong, ""},
      {"\"12345678\" x", kLineNameTooLong, ""},   {"k 12345678", kLineDataTooLong, "k"},
      {"k \"1234567\"", kLineEntry, "k"},
  };
  for (const auto& c : cases) {
    char line[64];
    snprintf(line, sizeof line, "%s", c.line);
    char key[8], data[8];
    EXPECT_EQ(ParteLinea(line, key, sizeof key, data, sizeof data), c.result) << c.line;
    EXPECT_STREQ(key, c.key) << c.line;
    // The data is checked only on a refusal, where it must be empty. On kLineEntry the key check
    // is enough.
    if (c.result != kLineEntry) {
      EXPECT_STREQ(data, "") << c.line;
    }
  }
}

}  // namespace
