// Every program's version resource, read back from the built exe with the
// same calls Explorer's Properties use: the fixed numbers, the translation
// and each string of the US English (Unicode) block. Then what Windows reads
// before it runs the program: the manifest, through an activation context
// made from it (run level, supported systems), and the versions in the PE
// headers. The programs lie beside this test in the build's bin folder.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Program {
  const char* file;
  const char* description;
  WORD subsystem;  // a service has no console; the tools do
};

constexpr Program kPrograms[] = {
    {"Quendar.exe", "Pasarel TCP relay service", IMAGE_SUBSYSTEM_WINDOWS_GUI},
    {"Mandora.exe", "Pasarel service console", IMAGE_SUBSYSTEM_WINDOWS_CUI},
    {"Instalvo.exe", "Pasarel service installer", IMAGE_SUBSYSTEM_WINDOWS_CUI},
    {"Bitacor.exe", "Pasarel event source registration", IMAGE_SUBSYSTEM_WINDOWS_CUI},
};

// The supportedOS ids of Windows 7, 8, 8.1 and 10/11, oldest first.
constexpr GUID kSupportedOs[] = {
    {0x35138b9a, 0x5d96, 0x4fbd, {0x8e, 0x2d, 0xa2, 0x44, 0x02, 0x25, 0xf9, 0x3a}},
    {0x4a2f28e3, 0x53b9, 0x4441, {0xba, 0x9c, 0xd6, 0x9d, 0x4a, 0x4a, 0x6e, 0x38}},
    {0x1f676c76, 0x80e1, 0x4239, {0x95, 0xbb, 0x83, 0xd0, 0xf6, 0xd0, 0xda, 0x78}},
    {0x8e0f7a12, 0xbfb3, 0x4fe8, {0xb9, 0xa5, 0x48, 0xfd, 0x50, 0xa1, 0x5a, 0x9a}},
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

struct ModuleAsData {
  HMODULE module;
  explicit ModuleAsData(const std::string& file)
      : module(LoadLibraryExA(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)) {}
  ~ModuleAsData() {
    if (module != nullptr) FreeLibrary(module);
  }
  ModuleAsData(const ModuleAsData&) = delete;
  ModuleAsData& operator=(const ModuleAsData&) = delete;
};

struct ActivationContext {
  HANDLE handle;
  explicit ActivationContext(const ACTCTXA& request) : handle(CreateActCtxA(&request)) {}
  ~ActivationContext() {
    if (handle != INVALID_HANDLE_VALUE) ReleaseActCtx(handle);
  }
  ActivationContext(const ActivationContext&) = delete;
  ActivationContext& operator=(const ActivationContext&) = delete;
};

TEST(Manifest, EveryProgramRunsAsInvokerOnWindows7To11) {
  const std::string dir = BinDir();
  ASSERT_FALSE(dir.empty());
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.file);
    const std::string file = dir + p.file;
    {
      // One manifest, the one Windows reads when it creates the process
      // (id 1), and none of the ids it reads for a DLL (2 and 3).
      ModuleAsData data(file);
      ASSERT_NE(data.module, nullptr) << GetLastError();
      EXPECT_NE(FindResourceA(data.module, CREATEPROCESS_MANIFEST_RESOURCE_ID, RT_MANIFEST),
                nullptr);
      EXPECT_EQ(FindResourceA(data.module, ISOLATIONAWARE_MANIFEST_RESOURCE_ID, RT_MANIFEST),
                nullptr);
      EXPECT_EQ(FindResourceA(data.module, ISOLATIONAWARE_NOSTATICIMPORT_MANIFEST_RESOURCE_ID,
                              RT_MANIFEST),
                nullptr);
    }

    // Windows' own reading of that manifest: an activation context made
    // from resource 1 of the file, as the loader makes it.
    ACTCTXA request = {};
    request.cbSize = sizeof request;
    request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.lpSource = file.c_str();
    request.lpResourceName = MAKEINTRESOURCEA(1);
    ActivationContext context(request);
    ASSERT_NE(context.handle, INVALID_HANDLE_VALUE) << "manifest rejected: " << GetLastError();

    ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION level = {};
    ASSERT_TRUE(QueryActCtxW(0, context.handle, nullptr, RunlevelInformationInActivationContext,
                             &level, sizeof level, nullptr))
        << GetLastError();
    EXPECT_EQ(level.RunLevel, ACTCTX_RUN_LEVEL_AS_INVOKER);
    EXPECT_EQ(level.UiAccess, 0u);

    // The supported systems, whatever the size of one element in this
    // system's layout: each id once, and nothing else.
    alignas(8) unsigned char compat[512] = {};
    SIZE_T written = 0;
    ASSERT_TRUE(QueryActCtxW(0, context.handle, nullptr,
                             CompatibilityInformationInActivationContext, compat, sizeof compat,
                             &written))
        << GetLastError();
    DWORD count = 0;
    memcpy(&count, compat, sizeof count);
    EXPECT_EQ(count, DWORD(sizeof kSupportedOs / sizeof kSupportedOs[0]));
    for (const GUID& id : kSupportedOs) {
      int found = 0;
      for (size_t at = 0; at + sizeof id <= written && at + sizeof id <= sizeof compat; ++at)
        if (memcmp(compat + at, &id, sizeof id) == 0) ++found;
      EXPECT_EQ(found, 1) << "supportedOS {" << std::hex << id.Data1 << "-...}";
    }
  }
}

// The versions of the PE optional header: the oldest Windows that runs the
// program (as operating system and as subsystem), 6.1, and its subsystem.
TEST(PeHeader, EveryProgramNamesWindows7AsItsOldestSystem) {
  const std::string dir = BinDir();
  ASSERT_FALSE(dir.empty());
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.file);
    std::ifstream in(dir + p.file, std::ios::binary);
    ASSERT_TRUE(in.good());
    IMAGE_DOS_HEADER dos = {};
    in.read(reinterpret_cast<char*>(&dos), sizeof dos);
    ASSERT_TRUE(in.good());
    ASSERT_EQ(dos.e_magic, IMAGE_DOS_SIGNATURE);
    IMAGE_NT_HEADERS32 nt = {};
    in.seekg(dos.e_lfanew);
    in.read(reinterpret_cast<char*>(&nt), sizeof nt);
    ASSERT_TRUE(in.good());
    ASSERT_EQ(nt.Signature, DWORD(IMAGE_NT_SIGNATURE));
    ASSERT_EQ(nt.OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR32_MAGIC);
    const IMAGE_OPTIONAL_HEADER32& o = nt.OptionalHeader;
    EXPECT_EQ(std::to_string(o.MajorOperatingSystemVersion) + "." +
                  std::to_string(o.MinorOperatingSystemVersion),
              "6.1");
    EXPECT_EQ(
        std::to_string(o.MajorSubsystemVersion) + "." + std::to_string(o.MinorSubsystemVersion),
        "6.1");
    EXPECT_EQ(o.Subsystem, p.subsystem);
  }
}

}  // namespace
