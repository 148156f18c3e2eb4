// SPDX-License-Identifier: MIT
// Each DLL and program of the Windows product says it is chconfigi, of the project's version, under
// its own file name (what Explorer's Details tab and installers read), and nothing else's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// One string of the version resource's first language, or nothing.
std::optional<std::string> VersionString(const std::vector<unsigned char>& info, const std::string& name) {
  // Laid directly over the bytes of the resource's translation table, so the order and the 16-bit
  // width of both fields must stay as they are.
  struct Translation {
    WORD language;
    WORD codePage;
  };
  Translation* translations = nullptr;
  UINT size = 0;
  // The size check comes before translations[0] is read, so a table too short for one entry gives
  // nothing.
  if (!VerQueryValueA(info.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations), &size) ||
      size < sizeof(Translation)) {
    return std::nullopt;
  }
  char path[128];
  // String tables are keyed by language and code page as four hex digits each: 0x0409 and 0x04B0
  // give "040904b0". Without the zero padding the lookup would miss.
  std::snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\%s", translations[0].language,
                translations[0].codePage, name.c_str());
  char* value = nullptr;
  if (!VerQueryValueA(info.data(), path, reinterpret_cast<void**>(&value), &size) || size == 0) {
    return std::nullopt;
  }
  // The value points into info, so it is copied out before the caller's buffer can go away.
  return std::string(value);
}

TEST(VersionResource, EveryFileOfTheProductNamesChconfigiItsVersionAndItsOwnName) {
  const std::vector<std::string> files = {VERSIONED_FILES};
  // An empty or shortened list would otherwise let the loop pass while checking little or nothing.
  ASSERT_GE(files.size(), 3u);
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(file.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version resource";
    std::vector<unsigned char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(file.c_str(), 0, size, info.data()));
    const std::string name = std::filesystem::path(file).filename().string();
    EXPECT_EQ(VersionString(info, "ProductName"), "chconfigi");
    EXPECT_EQ(VersionString(info, "ProductVersion"), CHCONFIGI_VERSION_TEXT);
    EXPECT_EQ(VersionString(info, "FileVersion"), CHCONFIGI_VERSION_TEXT);
    EXPECT_EQ(VersionString(info, "OriginalFilename"), name);
    EXPECT_EQ(VersionString(info, "InternalName"), std::filesystem::path(file).stem().string());
    // A missing description becomes an empty text and fails here; the next check alone would
    // accept it.
    EXPECT_THAT(VersionString(info, "FileDescription").value_or(""), ::testing::StartsWith("chconfigi "));
    EXPECT_THAT(VersionString(info, "FileDescription").value_or(""), ::testing::Not(::testing::HasSubstr("POSIX")));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &fixedSize));
    // Each half of the two 32-bit fields holds one part: 0x00010002 and a high word of 3 give
    // "1.2.3". The fourth part is not compared.
    const std::string numeric = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(HIWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(numeric, CHCONFIGI_VERSION_TEXT);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(name.ends_with(".exe") ? VFT_APP : VFT_DLL));
  }
}

}  // namespace
