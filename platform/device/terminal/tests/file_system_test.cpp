#include "platform/device/terminal/file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>

#include "platform/device/terminal/tests/temp_folder.h"
#include "platform/device/terminal/text.h"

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

INSTANTIATE_TEST_SUITE_P(Paths, FileSystemEscapeTest,
                         ::testing::Values(EscapeCase{"DotDot", L"\\..\\outside\\x"},
                                           EscapeCase{"DotDotInside",
                                                      L"\\Windows\\..\\..\\outside\\x"},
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

// A folder already looked into (and so known to be one) that is replaced
// behind the file system's back by a link to the outside, or by a file, is
// refused or missing from then on: nothing is written through it.
TEST_F(FileSystemTest, AKnownFolderReplacedOutsideIsCheckedAgain) {
  namespace fs = std::filesystem;
  const fs::path windows = temp_.path() / "fs" / "Windows";
  ASSERT_TRUE(files_.WriteFile(L"\\Windows\\a.txt", "a"));
  ASSERT_TRUE(files_.IsDirectory(L"\\WINDOWS"));

  fs::remove_all(windows);
  fs::create_directory_symlink(temp_.path() / "outside", windows);
  EXPECT_FALSE(files_.Resolve(L"\\Windows\\x").has_value());
  EXPECT_FALSE(files_.WriteFile(L"\\windows\\x", "x"));
  EXPECT_FALSE(files_.Exists(L"\\Windows"));
  EXPECT_FALSE(fs::exists(temp_.path() / "outside" / "x"));

  fs::remove(windows);
  std::ofstream(windows) << "a file now";
  EXPECT_FALSE(files_.WriteFile(L"\\Windows\\x", "x"));
  EXPECT_FALSE(files_.IsDirectory(L"\\Windows"));
  EXPECT_EQ(files_.FileSize(L"\\windows"), 10u);
}

// A folder removed outside while something still holds it open, and made
// again under its name, is listed again: its old names are gone, its new
// ones found.  For a folder below another (heard through its parent) and
// for the file system's own root (whose parent nothing watches).
TEST_F(FileSystemTest, AFolderRemovedWhileHeldOpenAndMadeAgainIsListedAgain) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    fs::path host;        // the folder removed and made again
    std::wstring device;  // the same folder on the device, ending in "\\"
  };
  const fs::path root = temp_.path() / "fs";
  const Case cases[] = {
      {"a folder below another", root / "Apps" / "Sub", L"\\Apps\\Sub\\"},
      {"the root", root, L"\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.host);
    std::ofstream(c.host / "Old.txt") << "old";
    fs::create_directories(root / "Apps" / "Sub");
    ASSERT_EQ(files_.ReadFile(c.device + L"OLD.TXT"), "old");
    const int held = ::open(c.host.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    fs::remove_all(c.host);
    fs::create_directories(c.host);
    std::ofstream(c.host / "New.txt") << "new";
    EXPECT_EQ(files_.ReadFile(c.device + L"new.TXT"), "new");
    EXPECT_FALSE(files_.Exists(c.device + L"old.txt"));
    ::close(held);
  }
}

// Folders moved outside with what is below them, or two folders swapped in
// one step: every name is found where it is now, below them too, and
// nothing where it was.
TEST_F(FileSystemTest, AnyCaseLookupFollowsFoldersMovedOrSwappedOutside) {
  namespace fs = std::filesystem;
  const fs::path root = temp_.path() / "fs";
  fs::create_directories(root / "Apps" / "Sub" / "Deep");
  fs::create_directories(root / "New" / "Sub" / "Deep");
  std::ofstream(root / "Apps" / "Sub" / "Deep" / "old.txt") << "old";
  std::ofstream(root / "New" / "Sub" / "Deep" / "new.txt") << "new";
  // Every folder on both paths known to the lookups first.
  ASSERT_EQ(files_.ReadFile(L"\\APPS\\sub\\deep\\OLD.txt"), "old");
  ASSERT_EQ(files_.ReadFile(L"\\new\\SUB\\DEEP\\new.TXT"), "new");

  ASSERT_EQ(::renameat2(AT_FDCWD, (root / "New").c_str(), AT_FDCWD, (root / "Apps").c_str(),
                        RENAME_EXCHANGE),
            0)
      << "the host cannot swap two folders";
  EXPECT_EQ(files_.ReadFile(L"\\apps\\sub\\deep\\NEW.txt"), "new");
  EXPECT_EQ(files_.ReadFile(L"\\NEW\\sub\\Deep\\old.txt"), "old");
  EXPECT_FALSE(files_.Exists(L"\\apps\\sub\\deep\\old.txt"));
  EXPECT_FALSE(files_.Exists(L"\\new\\sub\\deep\\new.txt"));

  fs::rename(root / "Apps", root / "Moved");
  EXPECT_EQ(files_.ReadFile(L"\\moved\\SUB\\deep\\new.txt"), "new");
  EXPECT_FALSE(files_.Exists(L"\\apps"));
  EXPECT_FALSE(files_.Exists(L"\\apps\\sub\\deep\\new.txt"));
  // Made again under the old name: a folder of its own, not the moved one.
  ASSERT_TRUE(files_.CreateDirectory(L"\\Apps\\Sub\\Deep"));
  EXPECT_FALSE(files_.Exists(L"\\APPS\\sub\\deep\\new.txt"));
  ASSERT_TRUE(files_.WriteFile(L"\\apps\\sub\\deep\\third.txt", "3"));
  EXPECT_TRUE(fs::exists(root / "Apps" / "Sub" / "Deep" / "third.txt"));
  EXPECT_FALSE(fs::exists(root / "Moved" / "Sub" / "Deep" / "third.txt"));
}

// Two names that differ only in case, both made outside: the one spelt as
// asked is the one found.
TEST_F(FileSystemTest, TheExactSpellingWinsOverAnotherCase) {
  const std::filesystem::path windows = temp_.path() / "fs" / "Windows";
  std::ofstream(windows / "Boot.ini") << "upper";
  std::ofstream(windows / "boot.ini") << "lower";
  EXPECT_EQ(files_.ReadFile(L"\\Windows\\Boot.ini"), "upper");
  EXPECT_EQ(files_.ReadFile(L"\\Windows\\boot.ini"), "lower");
  EXPECT_TRUE(files_.ReadFile(L"\\Windows\\BOOT.INI").has_value());
}

// The hidden and system flags live in one file beside the file system; a
// terminal without that file has none, and one made later (by another
// process, say) is read from then on.
TEST_F(FileSystemTest, FlagsFileMadeLaterIsRead) {
  ASSERT_TRUE(files_.WriteFile(L"\\Windows\\a.txt", "a"));
  EXPECT_EQ(files_.GetAttributes(L"\\Windows\\a.txt"), kAttributeNormal);
  std::ofstream(temp_.path() / "attributes.txt") << "2 Windows/a.txt\n";
  EXPECT_EQ(files_.GetAttributes(L"\\Windows\\a.txt"), kAttributeHidden);
  // Deleting the file takes its line out.
  EXPECT_TRUE(files_.DeleteFile(L"\\Windows\\A.TXT"));
  ASSERT_TRUE(files_.WriteFile(L"\\Windows\\a.txt", "again"));
  EXPECT_EQ(files_.GetAttributes(L"\\Windows\\a.txt"), kAttributeNormal);
}

// Deleting a folder's worth of files in one pass does what DeleteFile would
// one by one: plain files go, with their flags; read-only files, folders and
// links stay; a name under another case is found; what is missing is
// skipped.
// A few names, and the same names among hundreds of plain files (a long
// list is deleted in two halves at once): the special ones both first and
// last, so that each half meets some.
class FileSystemDeleteTest : public FileSystemTest, public ::testing::WithParamInterface<int> {};

TEST_P(FileSystemDeleteTest, DeletesAFoldersFilesInOnePass) {
  namespace fs = std::filesystem;
  const fs::path windows = temp_.path() / "fs" / "Windows";
  for (const wchar_t* name :
       {L"\\Windows\\a.txt", L"\\Windows\\Hidden.txt", L"\\Windows\\locked.txt",
        L"\\Windows\\Mixed.TXT", L"\\Windows\\kept.txt"}) {
    ASSERT_TRUE(files_.WriteFile(name, "x"));
  }
  ASSERT_TRUE(files_.CreateDirectory(L"\\Windows\\sub"));
  ASSERT_TRUE(files_.SetAttributes(L"\\Windows\\Hidden.txt", kAttributeHidden));
  ASSERT_TRUE(files_.SetAttributes(L"\\Windows\\kept.txt", kAttributeSystem));
  ASSERT_TRUE(files_.SetAttributes(L"\\Windows\\locked.txt", kAttributeReadOnly));
  std::ofstream(temp_.path() / "outside" / "victim") << "keep";
  fs::create_symlink(temp_.path() / "outside" / "victim", windows / "link");

  std::vector<std::wstring> names = {L"a.txt", L"Hidden.txt", L"locked.txt"};
  const int plain = GetParam();
  for (int i = 0; i < plain; ++i) {
    const std::wstring name = L"plain" + std::to_wstring(i) + L".dat";
    ASSERT_TRUE(files_.WriteFile(L"\\Windows\\" + name, "p"));
    names.push_back(name);
  }
  const std::wstring last_plain =
      plain > 0 ? L"\\Windows\\" + names.back() : L"\\Windows\\Hidden.txt";
  ASSERT_TRUE(files_.SetAttributes(last_plain, kAttributeHidden));
  for (const wchar_t* name : {L"mixed.txt", L"sub", L"link", L"missing.txt"}) {
    names.push_back(name);
  }
  EXPECT_EQ(files_.DeleteFiles(L"\\windows", names), 3u + static_cast<std::size_t>(plain));

  struct Left {
    const wchar_t* path;
    bool exists;
  };
  for (const Left& left :
       {Left{L"\\Windows\\a.txt", false}, Left{L"\\Windows\\Hidden.txt", false},
        Left{L"\\Windows\\Mixed.TXT", false}, Left{L"\\Windows\\locked.txt", true},
        Left{L"\\Windows\\sub", true}, Left{L"\\Windows\\kept.txt", true}}) {
    EXPECT_EQ(files_.Exists(left.path), left.exists) << ToUtf8(left.path);
  }
  EXPECT_EQ(files_.FindFiles(L"\\Windows\\plain*").size(), 0u);
  EXPECT_TRUE(fs::is_symlink(windows / "link"));
  EXPECT_EQ(testing::ReadHostFile(temp_.path() / "outside" / "victim"), "keep");
  // The deleted files' flags went with them (from either half); the
  // others' stayed.
  for (const std::wstring& flagged : {std::wstring(L"\\Windows\\Hidden.txt"), last_plain}) {
    ASSERT_TRUE(files_.WriteFile(flagged, "new"));
    EXPECT_EQ(files_.GetAttributes(flagged), kAttributeNormal) << ToUtf8(flagged);
  }
  EXPECT_EQ(files_.GetAttributes(L"\\Windows\\kept.txt"), kAttributeSystem);
  // Nothing is deleted through a folder that cannot be resolved.
  EXPECT_EQ(files_.DeleteFiles(L"\\..\\outside", {L"victim"}), 0u);
  EXPECT_EQ(testing::ReadHostFile(temp_.path() / "outside" / "victim"), "keep");
}

INSTANTIATE_TEST_SUITE_P(PlainFiles, FileSystemDeleteTest, ::testing::Values(0, 600),
                         [](const auto& test_case) {
                           return "Plain" + std::to_string(test_case.param);
                         });

// A terminal named by a relative folder, as a person types it: lookups under
// any case, the flags file beside the root (in the current folder when the
// root has no parent) and deleting a folder's files all work from there.
TEST(FileSystemRelativeRoot, WorksFromTheCurrentFolder) {
  namespace fs = std::filesystem;
  testing::TempFolder temp;
  const fs::path before = fs::current_path();
  fs::current_path(temp.path());
  for (const char* root : {"fs", "t/fs", "./t2/fs"}) {
    SCOPED_TRACE(root);
    fs::create_directories(fs::path(root) / "Windows");
    FileSystem files{fs::path(root)};
    ASSERT_TRUE(files.WriteFile(L"\\Windows\\Pkg.TXT", "data"));
    EXPECT_EQ(files.ReadFile(L"\\WINDOWS\\pkg.txt"), "data");
    ASSERT_TRUE(files.WriteFile(L"\\Windows\\other.txt", "x"));
    ASSERT_TRUE(files.SetAttributes(L"\\windows\\PKG.txt", kAttributeHidden));
    EXPECT_EQ(files.GetAttributes(L"\\Windows\\Pkg.TXT"), kAttributeHidden);
    EXPECT_TRUE(fs::exists(fs::path(root).parent_path() / "attributes.txt"));
    EXPECT_EQ(files.DeleteFiles(L"\\windows", {L"Pkg.TXT", L"other.txt"}), 2u);
    EXPECT_TRUE(files.FindFiles(L"\\Windows\\*.*").empty());
    ASSERT_TRUE(files.WriteFile(L"\\Windows\\Pkg.TXT", "again"));
    EXPECT_EQ(files.GetAttributes(L"\\Windows\\Pkg.TXT"), kAttributeNormal);
  }
  fs::current_path(before);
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
