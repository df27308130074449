/*
 * Tests FileSystem listings and attributes over an "fs" host folder holding device paths such as
 * \Temp\a.log. FindFiles lists the entries of one folder that match a "*" and "?" pattern, with
 * each entry's attributes and size. ListNames lists the same entries with only names and folder
 * kind. Listings come out in byte order, so "B.LOG" precedes "a.log" and folders sort among the
 * files. Attributes set on a name answer later queries in any case of that name.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/tests/temp_folder.h"

namespace platform::device::terminal {
namespace {

class FileSearchTest : public ::testing::Test {
 protected:
  // Folders are made on the host first, then each file is written through FileSystem with one byte
  // "x".
  FileSearchTest() : files_(temp_.path() / "fs") {
    std::filesystem::create_directories(temp_.path() / "fs" / "Temp" / "sub");
    for (const wchar_t* name : {L"\\Temp\\a.log", L"\\Temp\\B.LOG", L"\\Temp\\readme",
                                L"\\Temp\\c.log.old", L"\\Temp\\sub\\d.log"}) {
      EXPECT_TRUE(files_.WriteFile(name, "x"));
    }
  }
  std::vector<std::wstring> Names(std::wstring_view pattern) {
    std::vector<std::wstring> names;
    for (const auto& found : files_.FindFiles(pattern)) {
      names.push_back(found.name);
    }
    return names;
  }
  testing::TempFolder temp_;
  FileSystem files_;
};

struct SearchCase {
  const char* name;
  const wchar_t* pattern;
  std::vector<std::wstring> expected;
};

class FileSearchPatternTest : public FileSearchTest,
                              public ::testing::WithParamInterface<SearchCase> {};

TEST_P(FileSearchPatternTest, ListsMatchingNamesOfOneFolder) {
  // Both listings must give the same names in the same order for every pattern.
  EXPECT_EQ(Names(GetParam().pattern), GetParam().expected);
  // The names-only listing lists the same entries.
  std::vector<std::wstring> names;
  for (const auto& found : files_.ListNames(GetParam().pattern)) {
    names.push_back(found.name);
  }
  EXPECT_EQ(names, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, FileSearchPatternTest,
    ::testing::Values(SearchCase{"StarDotStarListsAll",
                                 L"\\Temp\\*.*",
                                 {L"B.LOG", L"a.log", L"c.log.old", L"readme", L"sub"}},
                      SearchCase{"ExtensionAnyCase", L"\\temp\\*.LOG", {L"B.LOG", L"a.log"}},
                      SearchCase{"QuestionMark", L"\\Temp\\?.log", {L"B.LOG", L"a.log"}},
                      SearchCase{"ExactName", L"\\TEMP\\README", {L"readme"}},
                      SearchCase{"NoMatch", L"\\Temp\\*.txt", {}},
                      SearchCase{"MissingFolder", L"\\Nowhere\\*.*", {}},
                      SearchCase{"OutsideTheRoot", L"\\..\\*.*", {}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(FileSearchTest, ReadOnlyFilesAndFoldersResistDeletionUntilMadeNormal) {
  // Read-only blocks DeleteFile until the flags are set back to normal. The attributes are read
  // back through a different case of the name and also show in FindFiles.
  ASSERT_TRUE(files_.SetAttributes(L"\\Temp\\a.log", kAttributeReadOnly | kAttributeHidden));
  EXPECT_EQ(files_.GetAttributes(L"\\Temp\\A.LOG"), kAttributeReadOnly | kAttributeHidden);
  EXPECT_FALSE(files_.DeleteFile(L"\\Temp\\a.log"));
  auto found = files_.FindFiles(L"\\Temp\\a.log");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].attributes, kAttributeReadOnly | kAttributeHidden);

  ASSERT_TRUE(files_.SetAttributes(L"\\Temp\\a.log", kAttributeNormal));
  EXPECT_EQ(files_.GetAttributes(L"\\Temp\\a.log"), kAttributeNormal);
  EXPECT_TRUE(files_.DeleteFile(L"\\Temp\\a.log"));

  // A folder holding d.log cannot be removed even without flags. Once empty, read-only still
  // blocks removal, and its queried attributes carry kAttributeDirectory besides the flags set.
  EXPECT_FALSE(files_.RemoveDirectory(L"\\Temp\\sub"));  // not empty
  ASSERT_TRUE(files_.DeleteFile(L"\\Temp\\sub\\d.log"));
  ASSERT_TRUE(files_.SetAttributes(L"\\Temp\\sub", kAttributeReadOnly | kAttributeSystem));
  EXPECT_EQ(files_.GetAttributes(L"\\Temp\\sub"),
            kAttributeReadOnly | kAttributeSystem | kAttributeDirectory);
  EXPECT_FALSE(files_.RemoveDirectory(L"\\Temp\\sub"));
  ASSERT_TRUE(files_.SetAttributes(L"\\Temp\\sub", kAttributeNormal));
  EXPECT_TRUE(files_.RemoveDirectory(L"\\Temp\\sub"));
  // A later folder of the same name starts without the old flags.
  ASSERT_TRUE(files_.CreateDirectory(L"\\Temp\\sub"));
  EXPECT_EQ(files_.GetAttributes(L"\\Temp\\sub"), kAttributeDirectory);
  EXPECT_FALSE(files_.RemoveDirectory(L"\\"));
}

// A listing tells each entry's flags and size as a query of that one name
// does, whatever the flags file holds for other folders and names.
TEST_F(FileSearchTest, ListingGivesTheFlagsAndSizeOfEachEntry) {
  ASSERT_TRUE(files_.WriteFile(L"\\Temp\\readme", "twelve bytes"));
  ASSERT_TRUE(files_.SetAttributes(L"\\Temp\\B.LOG", kAttributeHidden));
  ASSERT_TRUE(files_.SetAttributes(L"\\Temp\\sub\\d.log", kAttributeSystem));  // another folder
  ASSERT_TRUE(files_.SetAttributes(L"\\Temp\\sub", kAttributeHidden | kAttributeReadOnly));
  ASSERT_TRUE(files_.SetAttributes(L"\\Temp\\c.log.old", kAttributeReadOnly));
  // Every listed entry must agree with the single-name queries: attributes, folder kind, and size
  // (0 for folders).
  for (const auto& found : files_.FindFiles(L"\\Temp\\*.*")) {
    SCOPED_TRACE(std::string(found.name.begin(), found.name.end()));
    const std::wstring path = L"\\Temp\\" + found.name;
    EXPECT_EQ(found.attributes, files_.GetAttributes(path));
    EXPECT_EQ(found.is_directory, files_.IsDirectory(path));
    EXPECT_EQ(found.size, found.is_directory ? 0u : *files_.FileSize(path));
  }
  auto found = files_.FindFiles(L"\\Temp\\*.*");
  // Sorted, the five entries are B.LOG, a.log, c.log.old, readme, sub. The system flag on
  // sub\d.log does not show on sub, and readme now holds 12 bytes.
  ASSERT_EQ(found.size(), 5u);
  EXPECT_EQ(found[0].name, L"B.LOG");
  EXPECT_EQ(found[0].attributes, kAttributeHidden);
  EXPECT_EQ(found[3].name, L"readme");
  EXPECT_EQ(found[3].size, 12u);
  EXPECT_EQ(found[3].attributes, kAttributeNormal);
  EXPECT_EQ(found[4].attributes, kAttributeHidden | kAttributeReadOnly | kAttributeDirectory);
}

// The names-only listing, as the job's wipe uses it: every entry FindFiles
// lists, folders as folders, whatever kind the host's listing reports (a
// named pipe has no file kind of its own there), and no link.
TEST_F(FileSearchTest, NamesOnlyListingKnowsFoldersWithoutAskingForDetails) {
  namespace fs = std::filesystem;
  const fs::path temp = temp_.path() / "fs" / "Temp";
  ASSERT_TRUE(files_.SetAttributes(L"\\Temp\\a.log", kAttributeReadOnly | kAttributeHidden));
  // The link is left out of both listings while the named pipe appears as a file, giving six
  // entries: B.LOG, a.log, c.log.old, pipe, readme, sub.
  fs::create_symlink(temp / "sub", temp / "link");
  ASSERT_EQ(::mkfifo((temp / "pipe").c_str(), 0644), 0);
  auto detailed = files_.FindFiles(L"\\Temp\\*.*");
  auto listed = files_.ListNames(L"\\Temp\\*.*");
  ASSERT_EQ(listed.size(), detailed.size());
  ASSERT_EQ(listed.size(), 6u);  // five entries and the pipe, not the link
  for (std::size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(std::string(listed[i].name.begin(), listed[i].name.end()));
    EXPECT_EQ(listed[i].name, detailed[i].name);
    EXPECT_EQ(listed[i].is_directory, detailed[i].is_directory);
    // ListNames reads no flags or sizes: a.log's read-only and hidden flags are not shown, and
    // every entry has only the directory or normal attribute and size 0.
    EXPECT_EQ(listed[i].attributes,
              listed[i].is_directory ? kAttributeDirectory : kAttributeNormal);
    EXPECT_EQ(listed[i].size, 0u);
  }
  EXPECT_TRUE(listed.back().is_directory);  // "sub"
}

}  // namespace
}  // namespace platform::device::terminal
