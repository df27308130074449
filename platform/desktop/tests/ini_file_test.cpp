/*
 * Tests IniFile parsing and lookups against one shared text, checking that section and key names
 * match without case, the first match wins, blanks are trimmed, buffer sizes cut results, and
 * quotes come off only in pairs.
 */
#include "platform/desktop/ini_file.h"

#include <gtest/gtest.h>

namespace platform::desktop {
namespace {

// Mixes CRLF and LF endings and holds a key before any section, a comment, a key repeated in
// another case, a line without '=', an empty value and a later section repeating "First" in
// capitals.
constexpr const char* kText =
    "global = ignored\r\n"
    "[First]\r\n"
    "  Alpha  =  one two  \r\n"
    "; a comment\r\n"
    "alpha = shadowed\n"
    "NoEquals\n"
    "Beta=\n"
    "[second]\n"
    "x=1\n"
    "[FIRST]\n"
    "Gamma = never seen\n";

TEST(IniFile, FirstMatchWithoutCaseAndTrimmedBlanks) {
  const auto ini = IniFile::Parse(kText);
  // The later "alpha = shadowed" in the same section loses to the first match, and the inner blank
  // of the value survives trimming.
  EXPECT_EQ(ini.GetString("first", "ALPHA", "d", 256), "one two");
  EXPECT_EQ(ini.GetString("First", "Beta", "d", 256), "");
  // A line without '=' counts as a key with an empty value, not as a missing key.
  EXPECT_EQ(ini.GetString("First", "NoEquals", "d", 256), "");
  // Gamma sits in the later [FIRST]; the lookup uses only the first section matching the name, so
  // the default comes back.
  EXPECT_EQ(ini.GetString("First", "Gamma", "d", 256), "d");
  EXPECT_EQ(ini.GetString("Missing", "x", "dflt", 256), "dflt");
  // Keys above the first header are reachable under no section name, not even the empty one.
  EXPECT_EQ(ini.GetString("", "global", "d", 256), "d");
}

TEST(IniFile, NamesKeepFileOrderAndRepeats) {
  const auto ini = IniFile::Parse(kText);
  EXPECT_EQ(ini.SectionNames(1000), (std::vector<std::string>{"First", "second", "FIRST"}));
  EXPECT_EQ(ini.KeyNames("FIRST", 1000),
            (std::vector<std::string>{"Alpha", "alpha", "NoEquals", "Beta"}));
}

TEST(IniFile, BufferLimitsCutValuesAndDropNamesThatDoNotFitWhole) {
  const auto ini = IniFile::Parse(kText);
  // A size of 4 leaves room for three characters and the NUL, so "one two" becomes "one"; a size
  // of 1 leaves room for the NUL only.
  EXPECT_EQ(ini.GetString("First", "Alpha", "", 4), "one");
  EXPECT_EQ(ini.GetString("First", "Alpha", "", 1), "");
  // "First\0second\0" needs 13 characters plus the list's final NUL.
  EXPECT_EQ(ini.SectionNames(14), (std::vector<std::string>{"First", "second"}));
  // With 13 the name "second" would fit only without the list's final NUL, so it is dropped whole
  // rather than cut.
  EXPECT_EQ(ini.SectionNames(13), (std::vector<std::string>{"First"}));
}

TEST(IniFile, EnclosingQuotesAreDroppedOnlyWhenTheyPair) {
  const auto ini = IniFile::Parse(
      "[S]\nA = \"quoted value\"\nB = 'single'\nC = \"half\nD = -q\"\\temp\" \nE = \"\"\n");
  EXPECT_EQ(ini.GetString("S", "A", "", 256), "quoted value");
  EXPECT_EQ(ini.GetString("S", "B", "", 256), "single");
  // An unpaired quote stays; D's quotes do not enclose the whole value, so they stay too, while
  // its trailing blank is trimmed.
  EXPECT_EQ(ini.GetString("S", "C", "", 256), "\"half");
  EXPECT_EQ(ini.GetString("S", "D", "", 256), "-q\"\\temp\"");
  // Paired quotes around nothing give an empty value, not the default.
  EXPECT_EQ(ini.GetString("S", "E", "x", 256), "");
}

TEST(IniFile, MissingFileIsEmpty) {
  const auto ini = IniFile::Load("/nonexistent/dir/rlm.ini");
  EXPECT_FALSE(ini.loaded());
  EXPECT_TRUE(ini.SectionNames(1000).empty());
}

}  // namespace
}  // namespace platform::desktop
