#include "platform/device/terminal/file_system.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/device/terminal/tests/temp_folder.h"

namespace platform::device::terminal {
namespace {

class FileSystemTest : public ::testing::Test {
 protected:
  FileSystemTest() : files_(temp_.path() / "fs") {
    std::filesystem::create_directories(temp_.path() / "fs" / "Windows");
    std::filesystem::create_directories(temp_.path() / "outside");
  }
  testing::TempFolder temp_;
  FileSystem files_;
};

TEST_F(FileSystemTest, FindsExistingNamesUnderAnyCase) {
  ASSERT_TRUE(files_.WriteFile(L"\\Windows\\Pkg.TXT", "data"));
  EXPECT_EQ(files_.ReadFile(L"\\WINDOWS\\pkg.txt"), "data");
  EXPECT_EQ(files_.ReadFile(L"/windows/PKG.txt"), "data");
  EXPECT_EQ(*files_.Resolve(L"\\windows\\pkg.txt"), temp_.path() / "fs" / "Windows" / "Pkg.TXT");
  // Writing under another case replaces the one file rather than adding a second.
  ASSERT_TRUE(files_.WriteFile(L"\\windows\\PKG.txt", "new"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp_.path() / "fs" / "Windows"),
                          std::filesystem::directory_iterator()),
            1);
}

struct EscapeCase {
  const char* name;
  const wchar_t* path;
};

class FileSystemEscapeTest : public FileSystemTest,
                             public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(FileSystemEscapeTest, RefusesPathsThatLeaveTheRoot) {
  EXPECT_FALSE(files_.Resolve(GetParam().path).has_value());
  EXPECT_FALSE(files_.WriteFile(GetParam().path, "x"));
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "outside" / "x"));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FileSystemEscapeTest,
    ::testing::Values(EscapeCase{"DotDot", L"\\..\\outside\\x"},
                      EscapeCase{"DotDotInside", L"\\Windows\\..\\..\\outside\\x"},
                      EscapeCase{"Drive", L"C:\\x"},
                      EscapeCase{"ControlCharacter", L"\\Windows\\a\nb"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(FileSystemTest, RefusesSymbolicLinksEvenUnderAnotherCase) {
  std::filesystem::create_directory_symlink(temp_.path() / "outside", temp_.path() / "fs" / "link");
  EXPECT_FALSE(files_.Resolve(L"\\link\\x").has_value());
  EXPECT_FALSE(files_.Resolve(L"\\LINK\\x").has_value());
  EXPECT_FALSE(files_.WriteFile(L"\\Link\\x", "x"));
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "outside" / "x"));
}

// Names are looked up again after the folder changed behind the file
// system's back (another process, or the host side): a name created, renamed
// or removed there is found, or not, under any case from then on.
TEST_F(FileSystemTest, AnyCaseLookupFollowsChangesMadeOutside) {
  namespace fs = std::filesystem;
  const fs::path windows = temp_.path() / "fs" / "Windows";
  EXPECT_FALSE(files_.Exists(L"\\windows\\boot.ini"));  // looked up once, missing

  std::ofstream(windows / "Boot.INI") << "x";
  EXPECT_EQ(*files_.Resolve(L"\\WINDOWS\\boot.ini"), windows / "Boot.INI");

  fs::rename(windows / "Boot.INI", windows / "Start.ini");
  EXPECT_FALSE(files_.Exists(L"\\windows\\BOOT.ini"));
  EXPECT_EQ(*files_.Resolve(L"\\windows\\START.INI"), windows / "Start.ini");

  fs::remove(windows / "Start.ini");
  EXPECT_FALSE(files_.Exists(L"\\windows\\start.ini"));
  // A create through another case after that makes one file, not two.
  ASSERT_TRUE(files_.WriteFile(L"\\Windows\\Start.INI", "a"));
  ASSERT_TRUE(files_.WriteFile(L"\\windows\\start.ini", "b"));
  EXPECT_EQ(std::distance(fs::directory_iterator(windows), fs::directory_iterator()), 1);

  // The whole folder removed and made again under another case.
  fs::remove_all(windows);
  fs::create_directories(temp_.path() / "fs" / "WINDOWS");
  std::ofstream(temp_.path() / "fs" / "WINDOWS" / "New.txt") << "y";
  EXPECT_EQ(files_.ReadFile(L"\\windows\\new.TXT"), "y");
  EXPECT_FALSE(files_.Exists(L"\\windows\\start.ini"));
}

// Changes made outside in one burst, more of them than one read of the
// change queue can carry (long names, thousands of them): every one is
// known at the next lookup, the last as well as the first.
TEST_F(FileSystemTest, AnyCaseLookupFollowsABurstOfChangesMadeOutside) {
  namespace fs = std::filesystem;
  const fs::path windows = temp_.path() / "fs" / "Windows";
  EXPECT_FALSE(files_.Exists(L"\\windows\\missing"));  // the folder is known from here on
  const std::string stem(240, 'n');
  constexpr int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream(windows / (stem + std::to_string(i) + ".Dat")) << i;
  }
  const std::wstring wide_stem(240, L'N');
  for (int i : {kFiles - 1, 0, kFiles / 2}) {
    SCOPED_TRACE(i);
    std::wstring name = L"\\WINDOWS\\" + wide_stem + std::to_wstring(i) + L".DAT";
    EXPECT_EQ(files_.ReadFile(name), std::to_string(i));
  }
  for (int i = 0; i < kFiles; ++i) {
    fs::remove(windows / (stem + std::to_string(i) + ".Dat"));
  }
  for (int i : {kFiles - 1, 0}) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(files_.Exists(L"\\windows\\" + wide_stem + std::to_wstring(i) + L".dat"));
  }
}

TEST_F(FileSystemTest, CopyReplacesAndDeleteRemoves) {
  ASSERT_TRUE(files_.CreateDirectory(L"\\Temp"));
  ASSERT_TRUE(files_.WriteFile(L"\\Temp\\RomScribe.dll", "new library"));
  ASSERT_TRUE(files_.WriteFile(L"\\Windows\\romscribe.dll", "old"));
  EXPECT_TRUE(files_.CopyFile(L"\\temp\\ROMSCRIBE.DLL", L"\\Windows\\RomScribe.dll"));
  EXPECT_EQ(files_.ReadFile(L"\\Windows\\RomScribe.dll"), "new library");
  EXPECT_EQ(files_.FileSize(L"\\Windows\\RomScribe.dll"), 11u);
  EXPECT_TRUE(files_.DeleteFile(L"\\Temp\\RomScribe.dll"));
  EXPECT_FALSE(files_.Exists(L"\\Temp\\RomScribe.dll"));
  EXPECT_FALSE(files_.CopyFile(L"\\Temp\\RomScribe.dll", L"\\Windows\\RomScribe.dll"));
  EXPECT_FALSE(files_.DeleteFile(L"\\Temp"));  // folders are not files
}

TEST_F(FileSystemTest, ReadStopsAtTheLimit) {
  ASSERT_TRUE(files_.WriteFile(L"\\Windows\\big", std::string(5000, 'x')));
  EXPECT_EQ(files_.ReadFile(L"\\Windows\\big", 1000)->size(), 1000u);
  EXPECT_FALSE(files_.ReadFile(L"\\Windows\\missing").has_value());
}

}  // namespace
}  // namespace platform::device::terminal

