/*
 * Tests the path, password and command-line helpers through table-driven cases that each name
 * themselves by their first field. SplitPath cases compare the drive, folder, file and extension
 * outputs. JoinServerPath and JoinDevicePath cases check separators and the length limit. Password
 * cases cover decoding the scrambled form, values passed through unchanged, and a round trip for
 * every selector. JoinArguments cases check how words are rebuilt into one wide launch line.
 */
#include <gtest/gtest.h>

#include "client/config/command_line.h"
#include "client/config/password.h"
#include "client/config/split_path.h"

namespace client::core {
namespace {

// One split case: a test name, the input path and the four parts SplitPath is expected to produce.
struct SplitCase {
  const char* name;
  std::wstring path;
  std::wstring drive, folder, file, extension;
};

class SplitPathTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitPathTest, SplitsIntoDriveFolderNameAndExtension) {
  // Each output starts as "x", so a case that expects an empty part proves SplitPath writes that
  // part rather than leaving it alone.
  std::wstring drive = L"x", folder = L"x", name = L"x", extension = L"x";
  ASSERT_TRUE(SplitPath(GetParam().path, &drive, &folder, &name, &extension));
  EXPECT_EQ(drive, GetParam().drive);
  EXPECT_EQ(folder, GetParam().folder);
  EXPECT_EQ(name, GetParam().file);
  EXPECT_EQ(extension, GetParam().extension);
}

// The extension starts at the first dot of the file part ("b.c.d" gives ".c.d"), and dots in
// folders do not count. A path without a leading backslash has no folder: "dir\name" is all file
// name.
INSTANTIATE_TEST_SUITE_P(
    Paths, SplitPathTest,
    ::testing::Values(SplitCase{"Archive", L"\\Temp\\apps.gar", L"", L"\\Temp\\", L"apps", L".gar"},
                      SplitCase{"DriveWithoutFolder", L"C:x.y", L"C:", L"", L"x", L".y"},
                      SplitCase{"ExtensionFromFirstDot", L"\\a\\b.c.d", L"", L"\\a\\", L"b",
                                L".c.d"},
                      SplitCase{"RootFolder", L"\\rlift.exe", L"", L"\\", L"rlift", L".exe"},
                      SplitCase{"FolderOnly", L"\\Windows\\", L"", L"\\Windows\\", L"", L""},
                      SplitCase{"RelativeHasNoFolder", L"dir\\name", L"", L"", L"dir\\name", L""},
                      SplitCase{"DotsInFolders", L"\\a.b\\c", L"", L"\\a.b\\", L"c", L""}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Unused outputs may be null. A path of 255 characters (1 + 254) is accepted, and one of 256 is
// refused.
TEST(SplitPathTest, OutputsMayBeAbsentAndLongPathsAreRefused) {
  std::wstring extension;
  ASSERT_TRUE(SplitPath(L"\\Temp\\apps.gar", nullptr, nullptr, nullptr, &extension));
  EXPECT_EQ(extension, L".gar");
  std::wstring name = L"stale";
  EXPECT_TRUE(SplitPath(L"\\" + std::wstring(254, L'n'), nullptr, nullptr, &name, nullptr));
  EXPECT_FALSE(SplitPath(L"\\" + std::wstring(255, L'n'), nullptr, nullptr, &name, nullptr));
  // The refused call still writes the name output, emptying the 254-character name the previous
  // call left there.
  EXPECT_EQ(name, L"");
}

// The separator is taken from the folder's own style. An empty folder gives the server path as the
// bare file, but gives the device path a leading backslash.
TEST(JoinPathTest, UsesTheFoldersOwnSeparatorAndRefusesOverlongPaths) {
  EXPECT_EQ(JoinServerPath(L"/pkgs/PKG", L"nk.bin"), L"/pkgs/PKG/nk.bin");
  EXPECT_EQ(JoinServerPath(L"\\pkgs\\PKG", L"nk.bin"), L"\\pkgs\\PKG\\nk.bin");
  EXPECT_EQ(JoinServerPath(L"/pkgs/", L"nk.bin"), L"/pkgs/nk.bin");
  EXPECT_EQ(JoinServerPath(L"", L"nk.bin"), L"nk.bin");
  EXPECT_EQ(JoinDevicePath(L"", L"apps.gar"), L"\\apps.gar");
  EXPECT_EQ(JoinDevicePath(L"\\temp", L"apps.gar"), L"\\temp\\apps.gar");
  // 190 folder characters, one separator and 8 file characters make 199, which is accepted; a
  // 9-character file makes 200, which both joins refuse.
  std::wstring folder(190, L'f');
  EXPECT_EQ(JoinServerPath(folder, L"12345678")->size(), 199u);
  EXPECT_FALSE(JoinServerPath(folder, L"123456789"));
  EXPECT_FALSE(JoinDevicePath(folder, L"123456789"));
}

TEST(PasswordTest, UnscramblesTheAgentsForm) {
  std::wstring plain;
  // Selector 3: the first bytes use table entries 3 and 4.
  ASSERT_TRUE(
      UnscramblePassword(L"\x07"
                         L"035ee6",
                         &plain));
  EXPECT_EQ(plain, L"pw");
  // The fifth byte is XORed with the first scrambled byte (0x3b), not with
  // the first plain one.
  ASSERT_TRUE(
      UnscramblePassword(L"\x07"
                         L"003b71a44a5e",
                         &plain));
  EXPECT_EQ(plain, L"abcde");
  // Scrambling with selector 0 yields exactly the stored text decoded above, so the two functions
  // are inverses for that selector.
  EXPECT_EQ(ScramblePassword(L"abcde", 0),
            L"\x07"
            L"003b71a44a5e");
}

// A value that is not in the scrambled form comes back as it is. Short scrambled values ("4",
// "4f") decode to an empty password, while "4f3", upper-case hex and non-hex digits make the call
// fail.
TEST(PasswordTest, PlainShortAndMalformedValues) {
  std::wstring plain = L"stale";
  ASSERT_TRUE(UnscramblePassword(L"plain pw", &plain));
  EXPECT_EQ(plain, L"plain pw");
  ASSERT_TRUE(
      UnscramblePassword(L"\x07"
                         L"4",
                         &plain));
  EXPECT_EQ(plain, L"");
  ASSERT_TRUE(
      UnscramblePassword(L"\x07"
                         L"4f",
                         &plain));
  EXPECT_EQ(plain, L"");
  EXPECT_FALSE(
      UnscramblePassword(L"\x07"
                         L"4f3",
                         &plain));
  EXPECT_FALSE(
      UnscramblePassword(L"\x07"
                         L"4F3A",
                         &plain));  // upper-case hex is not the agent's form
  EXPECT_FALSE(
      UnscramblePassword(L"\x07"
                         L"zz",
                         &plain));
}

// Every one of the 256 selectors must round-trip, including the non-ASCII character in the
// password.
TEST(PasswordTest, EverySelectorRoundTrips) {
  const std::wstring password = L"L0ng\u00e9r pass!";
  for (int selector = 0; selector < 256; ++selector) {
    std::wstring stored = ScramblePassword(password, static_cast<std::uint8_t>(selector));
    std::wstring plain;
    ASSERT_TRUE(UnscramblePassword(stored, &plain));
    EXPECT_EQ(plain, password) << selector;
  }
}

// One join case: a test name, the process's words as UTF-8, and the launch line expected from
// them.
struct JoinCase {
  const char* name;
  std::vector<std::string> words;
  std::wstring line;
};

class JoinArgumentsTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinArgumentsTest, RebuildsTheLaunchLine) {
  EXPECT_EQ(JoinArguments(GetParam().words), GetParam().line);
}

// Words are joined with single blanks, so an empty last word leaves a trailing blank. A blank
// inside a word gets quotes after its option prefix ("-d", "@"), or around the whole word when
// there is no prefix. A lone word is kept exactly as the launch line, including its runs of blanks
// and its quotes, and UTF-8 becomes wide text.
INSTANTIATE_TEST_SUITE_P(
    Lines, JoinArgumentsTest,
    ::testing::Values(
        JoinCase{"Plain", {"-pPKG", "-y3", ""}, L"-pPKG -y3 "},
        JoinCase{"QuotesPutBackAroundTheValue",
                 {"-d\\Storage Card\\", "-c"},
                 L"-d\"\\Storage Card\\\" -c"},
        JoinCase{"CommandFileWithBlank", {"@\\My Docs\\a.cmd", "-c"}, L"@\"\\My Docs\\a.cmd\" -c"},
        JoinCase{"AlreadyQuoted", {"-d\"a b\""}, L"-d\"a b\""},
        JoinCase{"OtherWordWithBlank", {"a b", "-c"}, L"\"a b\" -c"},
        JoinCase{"OneWordIsTheLaunchLineAsItStands",
                 {"-pSample     -y5 -z10 "},
                 L"-pSample     -y5 -z10 "},
        JoinCase{"OneWordKeepsItsQuotedPart", {"-pPKG \"-y1 -z1\""}, L"-pPKG \"-y1 -z1\""},
        JoinCase{"Utf8", {"-p\xc3\xa9t\xc3\xa9"}, L"-p\u00e9t\u00e9"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace client::core
