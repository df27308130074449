// Whole entries of the terminal's file system: the descriptors an installer
// writes through, and the folder operations that move a tree it wrote
// beside a folder into that folder's place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/tests/temp_folder.h"

namespace platform::device::terminal {
namespace {

namespace fs = std::filesystem;

// Fixture with a fresh tree for every test. Under root_, "Old" holds Readme.TXT ("old") and
// Sub/deep.txt ("deep"), and "New" holds readme.txt ("new"). A sibling "outside" folder holding
// kept.txt lies beyond the root, so tests can check that nothing reaches past it.
class FileSystemEntriesTest : public ::testing::Test {
 protected:
  // Members initialize in declaration order, so temp_ and root_ are ready before files_ is built
  // on root_. The body then creates the host tree under a root that already exists as a name.
  FileSystemEntriesTest() : files_(root_) {
    fs::create_directories(root_ / "Old" / "Sub");
    fs::create_directories(root_ / "New");
    fs::create_directories(temp_.path() / "outside");
    Write(root_ / "Old" / "Readme.TXT", "old");
    Write(root_ / "Old" / "Sub" / "deep.txt", "deep");
    Write(root_ / "New" / "readme.txt", "new");
    Write(temp_.path() / "outside" / "kept.txt", "outside");
  }
  // The temporary ofstream is destroyed at the end of the statement, which flushes and closes the
  // file before the next step reads it.
  static void Write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path) << bytes;
  }
  // The names a host folder holds, sorted.
  std::vector<std::string> HostNames(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    // Sorting makes the comparison independent of directory iteration order, which the host does
    // not fix.
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempFolder temp_;
  // Sits one level below the temp folder, so "outside" is reachable from the root only through
  // "..".
  const fs::path root_ = temp_.path() / "fs";
  FileSystem files_;
};

// One MoveEntry case: the two device paths, whether the move reports success, and the host folder
// below root_ whose sorted listing must match afterward.
struct MoveCase {
  const char* name;
  const wchar_t* from;
  const wchar_t* to;
  bool moved;
  const char* host_folder;              // below the root, after the move
  std::vector<std::string> host_names;  // what it then holds
};

// Lets gtest print a failing case by its name rather than as raw bytes.
void PrintTo(const MoveCase& c, std::ostream* out) { *out << c.name; }

class MoveEntryTest : public FileSystemEntriesTest,
                      public ::testing::WithParamInterface<MoveCase> {};

// Every case also checks that "outside" still holds only kept.txt, so neither a refused nor a
// successful move touches anything past the root.
TEST_P(MoveEntryTest, MovesInOneStepUnderTheRightSpelling) {
  const MoveCase& c = GetParam();
  EXPECT_EQ(files_.MoveEntry(c.from, c.to), c.moved);
  EXPECT_EQ(HostNames(root_ / c.host_folder), c.host_names);
  EXPECT_EQ(HostNames(temp_.path() / "outside"), std::vector<std::string>{"kept.txt"});
}

// The generator names each instance after its name field. MissingSource leaves New as it was, and
// OutOfTheRoot leaves Old untouched.
INSTANTIATE_TEST_SUITE_P(
    Cases, MoveEntryTest,
    ::testing::Values(
        // A folder the target lacks moves whole, named as given.
        MoveCase{
            "FolderWhole", L"\\old\\SUB", L"\\New\\Moved", true, "New", {"Moved", "readme.txt"}},
        // A file over a file of another spelling replaces it, whose spelling stays.
        MoveCase{"FileOverFileKeepsItsSpelling",
                 L"\\Old\\readme.txt",
                 L"\\NEW\\README.TXT",
                 true,
                 "New",
                 {"readme.txt"}},
        // The same entry under another spelling: a change of case.
        MoveCase{"ChangeOfCase",
                 L"\\Old\\Readme.TXT",
                 L"\\old\\README.txt",
                 true,
                 "Old",
                 {"README.txt", "Sub"}},
        MoveCase{"SameSpellingChangesNothing",
                 L"\\Old\\Sub",
                 L"\\Old\\Sub",
                 true,
                 "Old",
                 {"Readme.TXT", "Sub"}},
        MoveCase{
            "MissingSource", L"\\Old\\gone.txt", L"\\New\\gone.txt", false, "New", {"readme.txt"}},
        MoveCase{"OutOfTheRoot",
                 L"\\Old\\Readme.TXT",
                 L"\\..\\outside\\x",
                 false,
                 "Old",
                 {"Readme.TXT", "Sub"}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Old's "old" replaces New's readme.txt. Reading it back under a third spelling yields "old",
// which shows the bytes moved while the target is still found under any case.
TEST_F(FileSystemEntriesTest, AFileOverAFileReplacesItsBytes) {
  ASSERT_TRUE(files_.MoveEntry(L"\\Old\\Readme.TXT", L"\\New\\README.txt"));
  EXPECT_EQ(files_.ReadFile(L"\\new\\readme.txt"), "old");
  EXPECT_FALSE(files_.Exists(L"\\Old\\Readme.TXT"));
}

// Old gets mode rwx for the owner and r-x for the group before the swap. Permissions travel with
// the host folder, which now sits at New. CopyPermissions from New to Old therefore puts that mode
// back on the folder now named Old.
TEST_F(FileSystemEntriesTest, ExchangeSwapsTwoFoldersAndPermissionsCanFollow) {
  fs::permissions(root_ / "Old",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(files_.ExchangeEntries(L"\\new", L"\\OLD"));
  EXPECT_EQ(files_.ReadFile(L"\\Old\\readme.txt"), "new");
  EXPECT_EQ(files_.ReadFile(L"\\New\\Sub\\deep.txt"), "deep");
  EXPECT_FALSE(files_.Exists(L"\\Old\\Sub"));
  // Exchanging with a missing entry fails rather than moving New alone.
  EXPECT_FALSE(files_.ExchangeEntries(L"\\New", L"\\Missing"));
  ASSERT_TRUE(files_.CopyPermissions(L"\\New", L"\\Old"));
  // Equality proves an exact copy. The masked check after it pins the value to the mode set at the
  // start.
  EXPECT_EQ(fs::status(root_ / "Old").permissions(), fs::status(root_ / "New").permissions());
  EXPECT_EQ(fs::status(root_ / "Old").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Entries come back with their stored spelling even when the folder is named as "\\OLD". The pairs
// are sorted because listing order is not fixed.
TEST_F(FileSystemEntriesTest, ListsFilesAndFoldersAndRefusesAFolderWithALink) {
  std::vector<FoundFile> entries;
  ASSERT_TRUE(files_.ListEntries(L"\\OLD", &entries));
  std::vector<std::pair<std::wstring, bool>> listed;
  for (const FoundFile& entry : entries) {
    listed.emplace_back(entry.name, entry.is_directory);
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed,
            (std::vector<std::pair<std::wstring, bool>>{{L"Readme.TXT", false}, {L"Sub", true}}));

  // The link points at kept.txt outside the root. ListEntries must refuse the whole folder rather
  // than list or follow it.
  fs::create_symlink(temp_.path() / "outside" / "kept.txt", root_ / "New" / "link");
  entries.clear();
  EXPECT_FALSE(files_.ListEntries(L"\\New", &entries));
  EXPECT_FALSE(files_.ListEntries(L"\\Missing", &entries));
}

TEST_F(FileSystemEntriesTest, LookUpGivesTheStoredNameAndKind) {
  // With owner write removed, LookUp reports the file as kAttributeReadOnly alone. Its size of 3
  // is the length of "old".
  fs::permissions(root_ / "Old" / "Readme.TXT", fs::perms::owner_write, fs::perm_options::remove);
  auto file = files_.LookUp(L"\\old\\README.txt");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->name, L"Readme.TXT");
  EXPECT_FALSE(file->is_directory);
  EXPECT_EQ(file->size, 3u);
  EXPECT_EQ(file->attributes, kAttributeReadOnly);
  auto folder = files_.LookUp(L"\\OLD\\sub");
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->name, L"Sub");
  EXPECT_TRUE(folder->is_directory);
  EXPECT_FALSE(files_.LookUp(L"\\Old\\missing").has_value());
}

TEST_F(FileSystemEntriesTest, RemovesATreeButNeverTheRootNorThroughALink) {
  // The directory link leads outside. RemoveTree must delete the link itself without descending
  // through it, so kept.txt survives.
  fs::create_directory_symlink(temp_.path() / "outside", root_ / "Old" / "Sub" / "out");
  EXPECT_TRUE(files_.RemoveTree(L"\\old"));
  EXPECT_FALSE(fs::exists(root_ / "Old"));
  EXPECT_EQ(HostNames(temp_.path() / "outside"), std::vector<std::string>{"kept.txt"});
  EXPECT_FALSE(files_.RemoveTree(L"\\"));
  EXPECT_TRUE(fs::exists(root_ / "New" / "readme.txt"));
}

struct OpenCase {
  const char* name;
  const wchar_t* path;
  bool opens;
  // Seeded below with the opposite value, so the check proves OpenForWriting set it.
  bool existed;  // opened as it was, not made

  friend void PrintTo(const OpenCase& c, std::ostream* out) { *out << c.name; }
};

class OpenForWritingTest : public FileSystemEntriesTest,
                           public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenForWritingTest, CreatesOrOpensWithoutEmptying) {
  fs::create_directories(root_ / "Old" / "ro");
  // Created fresh for each case. The ReadOnlyFile case reaches it under another case spelling.
  Write(root_ / "Old" / "ro" / "locked.txt", "locked");
  fs::permissions(root_ / "Old" / "ro" / "locked.txt", fs::perms::owner_write,
                  fs::perm_options::remove);
  bool existed = !GetParam().existed;
  const int fd = files_.OpenForWriting(GetParam().path, &existed);
  EXPECT_EQ(fd >= 0, GetParam().opens);
  if (fd < 0) {
    return;
  }
  EXPECT_EQ(existed, GetParam().existed);
  EXPECT_EQ(::write(fd, "ab", 2), 2);
  ::close(fd);
  const std::string bytes = *files_.ReadFile(GetParam().path);
  // Writing "ab" at offset 0 over "old" gives "abd", which shows the file was not truncated. A
  // newly made file holds just "ab".
  EXPECT_EQ(bytes, GetParam().existed ? "abd" : "ab") << "an existing file is not emptied";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenForWritingTest,
    ::testing::Values(OpenCase{"NewName", L"\\Old\\made.txt", true, false},
                      OpenCase{"ExistingUnderAnotherCase", L"\\OLD\\README.txt", true, true},
                      OpenCase{"ReadOnlyFile", L"\\Old\\ro\\LOCKED.txt", false, false},
                      OpenCase{"Folder", L"\\Old\\sub", false, false},
                      OpenCase{"MissingFolder", L"\\Missing\\x.txt", false, false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(FileSystemEntriesTest, OpensAPlainFileForReadingWithItsSize) {
  std::uint64_t size = 0;
  const int fd = files_.OpenForReading(L"\\old\\sub\\DEEP.txt", &size);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(size, 4u);
  // The zeroed 8-byte buffer keeps a terminator after the 4 bytes read, so it converts to a string
  // directly.
  char bytes[8] = {};
  EXPECT_EQ(::read(fd, bytes, sizeof bytes), 4);
  EXPECT_EQ(std::string(bytes), "deep");
  ::close(fd);
  // A folder and a missing name both yield a negative descriptor.
  EXPECT_LT(files_.OpenForReading(L"\\Old\\Sub", &size), 0);
  EXPECT_LT(files_.OpenForReading(L"\\Old\\missing", &size), 0);
}

}  // namespace
}  // namespace platform::device::terminal
