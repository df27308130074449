/*
 * Tests the path helpers: AppendSeparator picks the separator a path already uses, SplitPath
 * breaks a path into drive, folder, name and extension, and the folder searches match extensions
 * and names without case.
 */
#include "platform/desktop/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace platform::desktop {
namespace {

// One table row: `name` becomes the test's name, `default_separator` is used when the text has no
// separator, and the last two fields are the expected text and return value.
struct AppendCase {
  const char* name;
  std::string text;
  char default_separator;
  std::string expected_text;
  char expected_result;
};

class AppendSeparatorTest : public ::testing::TestWithParam<AppendCase> {};

TEST_P(AppendSeparatorTest, AppendsTheSeparatorTheTextAlreadyUses) {
  const auto& c = GetParam();
  std::string text = c.text;
  // The return value reports the separator found in the text, '\0' when there is none, even when
  // the default was appended.
  EXPECT_EQ(AppendSeparator(text, c.default_separator), c.expected_result);
  EXPECT_EQ(text, c.expected_text);
}

// In these cases a forward slash anywhere beats a backslash, and text that already ends in a
// separator is left as it is. Empty text gets nothing, even with a default.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppendSeparatorTest,
    ::testing::Values(AppendCase{"DriveFolderGetsBackslash", "C:\\proj", '\\', "C:\\proj\\", '\\'},
                      AppendCase{"ForwardSlashesWin", "/home/u/proj", '\\', "/home/u/proj/", '/'},
                      AppendCase{"SlashWinsOverBackslash", "C:\\a/b", '\\', "C:\\a/b/", '/'},
                      AppendCase{"AlreadyEnds", "/home/u/", '\\', "/home/u/", '/'},
                      AppendCase{"NeitherNoDefaultUnchanged", "proj", '\0', "proj", '\0'},
                      AppendCase{"NeitherTakesDefaultButReportsNone", "proj", '\\', "proj\\", '\0'},
                      AppendCase{"EmptyUntouched", "", '\\', "", '\0'}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(SplitPath, KnowsDrivesBothSeparatorsAndTheLastDot) {
  // Both separators end the folder part, and only the last dot starts the extension, so the dot in
  // "os.v2" stays in the folder.
  auto parts = SplitPath("C:\\img\\os.v2/nk.BIN");
  EXPECT_EQ(parts.drive, "C:");
  EXPECT_EQ(parts.folder, "\\img\\os.v2/");
  EXPECT_EQ(parts.name, "nk");
  EXPECT_EQ(parts.extension, ".BIN");

  // A dot in a folder name does not make an extension for a name without one.
  parts = SplitPath("/srv/pkg/folder.d/noext");
  EXPECT_EQ(parts.drive, "");
  EXPECT_EQ(parts.DriveAndFolder(), "/srv/pkg/folder.d/");
  EXPECT_EQ(parts.NameAndExtension(), "noext");
  EXPECT_EQ(parts.extension, "");

  parts = SplitPath("logo.bmp");
  EXPECT_EQ(parts.folder, "");
  EXPECT_EQ(parts.name, "logo");
  EXPECT_EQ(parts.extension, ".bmp");
}

TEST(FindFiles, ChoosesByExtensionWithoutCaseInNameOrder) {
  const auto folder = std::filesystem::path(::testing::TempDir()) / "find_files";
  std::filesystem::remove_all(folder);
  // A folder whose name ends in ".exe" sits next to files whose extensions differ only in case,
  // and a file with another extension.
  std::filesystem::create_directories(folder / "Sub.exe");
  for (const char* name : {"zz.EXE", "bb.exe", "aa.dll"}) std::ofstream(folder / name) << "x";
  const auto found = FindFirstFileWithExtension(folder, ".exe");
  ASSERT_TRUE(found);
  // bb.exe comes before zz.EXE in name order, and the ".EXE" file also counts as a match.
  EXPECT_EQ(found->filename(), "bb.exe");
  EXPECT_FALSE(FindFirstFileWithExtension(folder, ".cfg"));
  // A folder that does not exist gives an empty result rather than an exception.
  EXPECT_FALSE(FindFirstFileWithExtension(folder / "missing", ".exe"));

  const auto entry = FindEntryNoCase(folder, "SUB.EXE");
  ASSERT_TRUE(entry);
  // FindEntryNoCase returns folders as well as files, with their real case.
  EXPECT_EQ(entry->filename(), "Sub.exe");
  EXPECT_FALSE(FindEntryNoCase(folder, "nothing"));
}

}  // namespace
}  // namespace platform::desktop
