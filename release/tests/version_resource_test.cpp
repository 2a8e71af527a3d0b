// Every program's version resource, read back from the built exe with the
// same calls Explorer's Properties use: the fixed numbers, the translation
// and each string of the US English (Unicode) block. The programs lie beside
// this test in the build's bin folder.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Program {
  const char* file;
  const char* description;
};

constexpr Program kPrograms[] = {
    {"Quendar.exe", "Pasarel TCP relay service"},
    {"Mandora.exe", "Pasarel service console"},
    {"Instalvo.exe", "Pasarel service installer"},
    {"Bitacor.exe", "Pasarel event source registration"},
};

std::string BinDir() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  if (n == 0 || n >= sizeof path) return std::string();
  std::string s(path, n);
  size_t slash = s.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : s.substr(0, slash + 1);
}

// The whole version block of one file; empty when it has none.
std::vector<char> VersionBlock(const std::string& file) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(file.c_str(), &handle);
  std::vector<char> block(size);
  if (size == 0 || !GetFileVersionInfoA(file.c_str(), 0, size, block.data())) block.clear();
  return block;
}

// One string of the 040904B0 block; "<missing>" when absent.
std::string StringValue(std::vector<char>& block, const char* name) {
  char query[128];
  snprintf(query, sizeof query, "\\StringFileInfo\\040904B0\\%s", name);
  char* value = nullptr;
  UINT len = 0;
  if (!VerQueryValueA(block.data(), query, reinterpret_cast<void**>(&value), &len) ||
      value == nullptr)
    return "<missing>";
  // len counts the terminating NUL when there is one.
  std::string s(value, len);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// "a.b.c.d" of one pair of version words, and the project's version padded
// to four numbers the same way (1.0.0 -> 1.0.0.0).
std::string Dotted(DWORD ms, DWORD ls) {
  char s[64];
  snprintf(s, sizeof s, "%u.%u.%u.%u", unsigned(HIWORD(ms)), unsigned(LOWORD(ms)),
           unsigned(HIWORD(ls)), unsigned(LOWORD(ls)));
  return s;
}

std::string ProjectVersionFour() {
  unsigned n[4] = {0, 0, 0, 0};
  int got = sscanf(PASAREL_VERSION, "%u.%u.%u.%u", &n[0], &n[1], &n[2], &n[3]);
  if (got < 1) return "<unparsed " PASAREL_VERSION ">";
  char s[64];
  snprintf(s, sizeof s, "%u.%u.%u.%u", n[0], n[1], n[2], n[3]);
  return s;
}

TEST(VersionResource, EveryProgramCarriesTheProjectVersionAndItsOwnTexts) {
  const std::string dir = BinDir();
  ASSERT_FALSE(dir.empty());
  const std::string four = ProjectVersionFour();
  const std::string copyright =
      "Copyright (C) " PASAREL_COPYRIGHT_YEAR " Pasarel, www.pasarel.example";
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.file);
    std::vector<char> block = VersionBlock(dir + p.file);
    ASSERT_FALSE(block.empty()) << "no version resource";

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &len));
    ASSERT_GE(len, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(Dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS), four);
    EXPECT_EQ(Dotted(fixed->dwProductVersionMS, fixed->dwProductVersionLS), four);
    EXPECT_EQ(fixed->dwFileType, DWORD(VFT_APP));
    EXPECT_EQ(fixed->dwFileOS, DWORD(VOS_NT_WINDOWS32));
    EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u) << "debug/prerelease flags set";

    // Explorer picks the string block through the translation table.
    WORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &len));
    ASSERT_EQ(len, 2 * sizeof(WORD));
    EXPECT_EQ(translation[0], 0x0409);  // US English
    EXPECT_EQ(translation[1], 1200);    // Unicode

    const struct {
      const char* name;
      std::string want;
    } strings[] = {
        {"ProductName", "Pasarel"},
        {"CompanyName", "Pasarel"},
        {"Comments", "www.pasarel.example"},
        {"FileDescription", p.description},
        {"FileVersion", PASAREL_VERSION},
        {"ProductVersion", PASAREL_VERSION},
        {"InternalName", std::string(p.file, std::string(p.file).size() - 4)},
        {"OriginalFilename", p.file},
        {"LegalCopyright", copyright},
    };
    for (const auto& s : strings) EXPECT_EQ(StringValue(block, s.name), s.want) << s.name;
  }
}

}  // namespace
