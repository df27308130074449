/*
 * Tests ParseCommandLine on its own, using a device file system for "@" command files and the
 * reference target's option letters. OptionsTest resets its ClientState before each parse. One
 * table maps a line to the fields it must set, and another lists lines that must give kErrSyntax.
 * Further tests show that values read before an error stay and that -u acts at once, that keep
 * names and delete patterns are capped, and how command files are read, limited to 999 bytes and
 * reported through actions_.rejected.
 */
#include "client/config/options.h"

#include <gtest/gtest.h>

#include <functional>

#include "client/targets/reference_profile.h"
#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/tests/temp_folder.h"

namespace client::core {
namespace {

namespace terminal = platform::device::terminal;

// A device file system for "@" command files.
class OptionsTest : public ::testing::Test {
 protected:
  // The file system is rooted in the temporary folder, and \windows is created so tests can write
  // command files there.
  OptionsTest() : files_(temp_.path()) {
    files_.CreateDirectory(L"\\windows");
    // The accepted letters are those of the reference target, so an unknown letter here is one
    // that target lacks.
    actions_.letters = targets::kReference.options;
  }

  // Parse goes through the same files_ and actions_ each time, so a test can change actions_
  // before calling it.
  int Parse(std::wstring_view line) {
    // ClientState is reset before every parse because one test may parse twice into the same
    // state_.
    state_.Reset();
    return ParseCommandLine(line, files_, state_, actions_);
  }

  terminal::testing::TempFolder temp_;
  terminal::FileSystem files_;
  ClientState state_;
  OptionActions actions_;
};

struct LetterCase {
  const char* name;
  const wchar_t* line;
  // Receives the parsed state and holds the expectations for one line.
  std::function<void(const ClientState&)> check;
};

class OptionLetterTest : public OptionsTest, public ::testing::WithParamInterface<LetterCase> {};

// Asserts kOk before the check runs, so a case that fails to parse is not checked field by field.
TEST_P(OptionLetterTest, SetsItsField) {
  ASSERT_EQ(Parse(GetParam().line), kOk);
  GetParam().check(state_);
}

const ClientState kDefaults;

INSTANTIATE_TEST_SUITE_P(Letters, OptionLetterTest,
                         ::
                             testing::Values(LetterCase{"A", L"-a",
                                                        [](const ClientState& s) {
                                                          EXPECT_TRUE(s.removeOtherPackages);
                                                        }},
                                             LetterCase{"B", L"-B",
                                                        [](const ClientState& s) {
                                                          // An uppercase letter works like the lowercase one:
                                                          // -B clears checkBattery, and -b does the same in
                                                          // the command-file test.
                                                          EXPECT_FALSE(s.checkBattery);
                                                        }},
                                             LetterCase{"C", L"-c",
                                                        [](const ClientState& s) {
                                                          // -c turns closeApplications off; it is on after a
                                                          // parse without -c.
                                                          EXPECT_FALSE(s.closeApplications);
                                                        }},
                                             LetterCase{"D", L"-d\\Storage\\pkg\\",
                                                        [](const ClientState& s) {
                                                          // The -d value is kept as written, final backslash
                                                          // included.
                                                          EXPECT_EQ(s.downloadDir,
                                                                    L"\\Storage\\pkg\\");
                                                        }},
                                             LetterCase{"DQuoted", L"-D\"\\Storage Card\\\" -c",
                                                        [](const ClientState& s) {
                                                          // Quotes let the value hold a blank and are not
                                                          // kept, and parsing goes on with -c after the
                                                          // closing quote.
                                                          EXPECT_EQ(s.downloadDir,
                                                                    L"\\Storage Card\\");
                                                          EXPECT_FALSE(s.closeApplications);
                                                        }},
                                             LetterCase{"E", L"-e45",
                                                        [](const ClientState& s) {
                                                          EXPECT_EQ(s.keepAwakeSeconds, 45);
                                                        }},
                                             LetterCase{"F", L"-fnk.bin",
                                                        [](const ClientState& s) {
                                                          // -f, -s and -t each fill the first entry and make
                                                          // entryCount 1; without -t the type stays
                                                          // kUnsetPartitionType.
                                                          EXPECT_EQ(s.entries[0].name, L"nk.bin");
                                                          EXPECT_EQ(s.entryCount, 1u);
                                                          EXPECT_EQ(s.entries[0].type,
                                                                    kUnsetPartitionType);
                                                        }},
                                             LetterCase{"G", L"-g",
                                                        [](const ClientState& s) {
                                                          EXPECT_TRUE(s.showStartMessage);
                                                        }},
                                             LetterCase{"J", L"-J",
                                                        [](const ClientState& s) {
                                                          EXPECT_TRUE(s.tableAnywhere);
                                                        }},
                                             LetterCase{"K", L"-kPKG",
                                                        [](const ClientState& s) {
                                                          // -k adds a name to keepList; further -k options add
                                                          // more names, up to the cap tested below.
                                                          EXPECT_EQ(
                                                              s.keepList,
                                                              std::vector<std::wstring>{L"PKG"});
                                                        }},
                                             LetterCase{"L", L"-l",
                                                        [](const ClientState& s) {
                                                          // -l clears networkMode and -m sets it; a parse with
                                                          // neither leaves it on.
                                                          EXPECT_FALSE(s.networkMode);
                                                        }},
                                             LetterCase{"M", L"-m",
                                                        [](const ClientState& s) {
                                                          EXPECT_TRUE(s.networkMode);
                                                        }},
                                             LetterCase{"P", L"-pPKG",
                                                        [](const ClientState& s) {
                                                          // -p also fills responseFile with
                                                          // \windows\<name>.txt when no -r is given.
                                                          EXPECT_EQ(s.packageName, L"PKG");
                                                          EXPECT_EQ(s.responseFile,
                                                                    L"\\windows\\PKG.txt");
                                                        }},
                                             LetterCase{"Q", L"-q\"\\temp\"",
                                                        [](const ClientState& s) {
                                                          // The quotes around the -q value are dropped.
                                                          EXPECT_EQ(s.garDir, L"\\temp");
                                                        }},
                                             LetterCase{"R", L"-r\\x\\r.txt -pP",
                                                        [](const ClientState& s) {
                                                          // -r wins even though -pP comes after it, so the
                                                          // path derived from -p fills only an unset response
                                                          // file.
                                                          EXPECT_EQ(s.responseFile, L"\\x\\r.txt");
                                                        }},
                                             LetterCase{"S", L"-s1234",
                                                        [](const ClientState& s) {
                                                          EXPECT_EQ(s.entries[0].size, 1234);
                                                          EXPECT_EQ(s.entryCount, 1u);
                                                        }},
                                             LetterCase{"T", L"-t7",
                                                        [](const ClientState& s) {
                                                          EXPECT_EQ(s.entries[0].type, 7);
                                                          EXPECT_EQ(s.entryCount, 1u);
                                                        }},
                                             LetterCase{"V", L"-vKT61",
                                                        [](const ClientState& s) {
                                                          // -v accepts any text after it; only the flag is
                                                          // checked.
                                                          EXPECT_TRUE(s.coldBootOption);
                                                        }},
                                             LetterCase{"W", L"-w",
                                                        [](const ClientState& s) {
                                                          EXPECT_TRUE(s.deleteOwnDescriptor);
                                                        }},
                                             LetterCase{"Y", L"-y3",
                                                        [](const ClientState& s) {
                                                          EXPECT_EQ(s.retryCount, 3);
                                                        }},
                                             LetterCase{"Z", L"-z20",
                                                        [](const ClientState& s) {
                                                          EXPECT_EQ(s.retryDelaySeconds, 20);
                                                        }},
                                             LetterCase{"One", L"-1 -y-1",
                                                        [](const ClientState& s) {
                                                          // With unlimited retries (-y-1) the -1 flag stays
                                                          // on.
                                                          EXPECT_TRUE(s.noAbort);
                                                          EXPECT_EQ(s.retryCount, -1);
                                                        }},
                                             LetterCase{"OneClearedByFiniteRetries", L"-1 -y2",
                                                        [](const ClientState& s) {
                                                          // A finite retry count turns noAbort off again even
                                                          // though -1 was given.
                                                          EXPECT_FALSE(s.noAbort);
                                                        }},
                                             LetterCase{"Three", L"-3",
                                                        [](const ClientState& s) {
                                                          // -3 turns resuming off and -5 turns it on.
                                                          EXPECT_FALSE(s.resumeTransfers);
                                                        }},
                                             LetterCase{"Five", L"-5",
                                                        [](const ClientState& s) {
                                                          EXPECT_TRUE(s.resumeTransfers);
                                                        }},
                                             LetterCase{"Six", L"-6",
                                                        [](const ClientState& s) {
                                                          EXPECT_TRUE(s.keepApplicationFolder);
                                                        }},
                                             LetterCase{
                                                 "Nine", L"-9\\Temp\\*.log",
                                                 [](const ClientState& s) {
                                                   // -9 adds a delete pattern, with its wildcards kept
                                                   // as written.
                                                   EXPECT_EQ(
                                                       s.deleteList,
                                                       std::vector<std::wstring>{L"\\Temp\\*.log"});
                                                 }},
                                             LetterCase{"HashZero", L"-#\"0 a b\"",
                                                        [](const ClientState& s) {
                                                          // -# takes a quoted group whose first word chooses
                                                          // warmBootAtEnd: 0 leaves it off, 1 turns it on, and
                                                          // 2 is a syntax error; with 0, clearAttributes is
                                                          // set.
                                                          EXPECT_TRUE(s.clearAttributes);
                                                          EXPECT_FALSE(s.warmBootAtEnd);
                                                        }},
                                             LetterCase{"HashOne", L"-#\"1 a b\" -c",
                                                        [](const ClientState& s) {
                                                          // Parsing goes on after the closing quote of the -#
                                                          // group, so -c still applies.
                                                          EXPECT_TRUE(s.warmBootAtEnd);
                                                          EXPECT_FALSE(s.closeApplications);
                                                        }},
                                             LetterCase{"NoOptions", L"just words",
                                                        [](const ClientState& s) {
                                                          // Words without a dash are ignored; with no -p the
                                                          // package name is empty, which gives the response
                                                          // file \windows\.txt, and keepAwakeSeconds keeps its
                                                          // default of 30.
                                                          EXPECT_TRUE(s.networkMode);
                                                          EXPECT_EQ(s.entryCount, 0u);
                                                          EXPECT_EQ(s.keepAwakeSeconds, 30);
                                                          EXPECT_EQ(s.responseFile,
                                                                    L"\\windows\\.txt");
                                                        }},
                                             LetterCase{
                                                 "FlagSwallowsTextUpToNextDash", L"-vdevice -c",
                                                 [](const ClientState& s) {
                                                   // After a flag letter the text up to the next dash
                                                   // is skipped, so -c is still read.
                                                   EXPECT_TRUE(s.coldBootOption);
                                                   EXPECT_FALSE(s.closeApplications);
                                                 }},
                                             LetterCase{
                                                 "BlankAfterLetterGivesEmptyValue", L"-p PKG",
                                                 [](const ClientState& s) {
                                                   // A blank right after the letter ends the value, so
                                                   // -p gets an empty name and PKG is skipped as a word
                                                   // without a dash.
                                                   EXPECT_EQ(s.packageName, L"");
                                                 }},
                                             LetterCase{"SizeNotANumber", L"-sabc",
                                                        [](const ClientState& s) {
                                                          // A value with no leading digits gives 0.
                                                          EXPECT_EQ(s.entries[0].size, 0);
                                                        }},
                                             LetterCase{
                                                 "NumberStopsAtOtherCharacter", L"-y12abc -e-7x",
                                                 [](const ClientState& s) {
                                                   // A number ends at the first other character, and a
                                                   // leading minus is allowed: 12abc gives 12 and -7x
                                                   // gives -7.
                                                   EXPECT_EQ(s.retryCount, 12);
                                                   EXPECT_EQ(s.keepAwakeSeconds, -7);
                                                 }},
                                             LetterCase{"HugeNumberSaturates", L"-s99999999999",
                                                        [](const ClientState& s) {
                                                          // A value beyond the int range is held at 2147483647
                                                          // rather than wrapping.
                                                          EXPECT_EQ(s.entries[0].size, 2147483647);
                                                        }},
                                             LetterCase{"BuilderLine", L"-pPKG -a -kPKG -y3 -z20 ",
                                                        [](const ClientState& s) {
                                                          // The line a package builder writes ends with a
                                                          // blank, and it parses without error.
                                                          EXPECT_EQ(s.packageName, L"PKG");
                                                          EXPECT_TRUE(s.removeOtherPackages);
                                                          EXPECT_EQ(
                                                              s.keepList,
                                                              std::vector<std::wstring>{L"PKG"});
                                                          EXPECT_EQ(s.retryCount, 3);
                                                          EXPECT_EQ(s.retryDelaySeconds, 20);
                                                        }},
                                             LetterCase{
                                                 "LimitsFitExactly",
                                                 L"-p12345678901234567890123456789 "
                                                 L"-k12345678901234567890123456789",
                                                 [](const ClientState& s) {
                                                   // Twenty-nine characters is the longest name either
                                                   // option accepts; thirty fails in the error table.
                                                   EXPECT_EQ(s.packageName.size(), kMaxPackageName);
                                                   EXPECT_EQ(s.keepList.at(0).size(), kMaxKeepName);
                                                 }}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

struct ErrorCase {
  const char* name;
  std::wstring line;
};

class OptionErrorTest : public OptionsTest, public ::testing::WithParamInterface<ErrorCase> {};

// Only the returned code is checked here; what the parser reports is tested with command files
// below.
TEST_P(OptionErrorTest, IsASyntaxError) { EXPECT_EQ(Parse(GetParam().line), kErrSyntax); }

// The letters x, h, I, n and o and the digit 2 are not options; a dash at the end, an unclosed
// quote and an unquoted -# group fail; the limits refuse a 30-character package or keep name,
// 200-character folders, response files and entry names, a 256-character pattern, a 16-character
// first -# word, a 64-character -# word and a 1000-character line; CR or LF inside a value is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Errors, OptionErrorTest,
    ::testing::Values(ErrorCase{"LetterX", L"-x"}, ErrorCase{"LetterH", L"-h"},
                      ErrorCase{"LetterI", L"-I"}, ErrorCase{"LetterN", L"-n"},
                      ErrorCase{"LetterO", L"-o"}, ErrorCase{"Digit2", L"-2"},
                      ErrorCase{"DashAtEnd", L"-c -"},
                      ErrorCase{"UnclosedQuote", L"-D\"\\Storage Card"},
                      ErrorCase{"HashUnquoted", L"-#1 a b"}, ErrorCase{"HashTwo", L"-#\"2 a b\""},
                      ErrorCase{"HashUnclosed", L"-#\"1 a b"}, ErrorCase{"HashEmpty", L"-#\"\""},
                      ErrorCase{"HashFirstTooLong", L"-#\"0000000000000001 a b\""},
                      ErrorCase{"HashWordTooLong", L"-#\"1 " + std::wstring(64, L'w') + L" b\""},
                      ErrorCase{"PackageNameTooLong", L"-p" + std::wstring(30, L'p')},
                      ErrorCase{"FolderTooLong", L"-d" + std::wstring(200, L'd')},
                      ErrorCase{"GarFolderTooLong", L"-q\"" + std::wstring(200, L'q') + L"\""},
                      ErrorCase{"ResponseFileTooLong", L"-r" + std::wstring(200, L'r')},
                      ErrorCase{"EntryNameTooLong", L"-f" + std::wstring(200, L'f')},
                      ErrorCase{"KeepNameTooLong", L"-k" + std::wstring(30, L'k')},
                      ErrorCase{"PatternTooLong", L"-9" + std::wstring(256, L'9')},
                      ErrorCase{"LineBreakInPackageName", L"-p\"PK\r\nG\""},
                      ErrorCase{"LineFeedInFileName", L"-fnk.bin\nRETR"},
                      ErrorCase{"CommandLineTooLong", L"-c" + std::wstring(998, L' ')}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(OptionsTest, ValuesBeforeAnErrorStayAndUActsAtOnce) {
  int calls = 0;
  // set_skip_copy_merge is the action behind -u; counting its calls shows that -u acts when it is
  // read, before the later error.
  actions_.set_skip_copy_merge = [&calls] { ++calls; };
  EXPECT_EQ(Parse(L"-pPKG -u -x -c"), kErrSyntax);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(state_.packageName, L"PKG");
  EXPECT_TRUE(state_.closeApplications);                  // after the error: not reached
  EXPECT_EQ(state_.responseFile, L"\\windows\\PKG.txt");  // the finish runs after an error too
}

// Eleven keep names and twenty-one patterns parse without error; the first ten names and twenty
// patterns are kept and the rest are dropped.
TEST_F(OptionsTest, ExtraKeepNamesAndDeletePatternsAreIgnored) {
  std::wstring line;
  for (int i = 0; i < 11; ++i) {
    line += L"-kK" + std::to_wstring(i) + L" ";
  }
  for (int i = 0; i < 21; ++i) {
    line += L"-9\\P" + std::to_wstring(i) + L" ";
  }
  ASSERT_EQ(Parse(line), kOk);
  ASSERT_EQ(state_.keepList.size(), 10u);
  EXPECT_EQ(state_.keepList.back(), L"K9");
  ASSERT_EQ(state_.deleteList.size(), 20u);
  EXPECT_EQ(state_.deleteList.back(), L"\\P19");
}

// The @ path is replaced by the file's text: the first parse gets -pPKG -y3 from it, and the
// second names the file in another case, which shows that the lookup ignores case and that -c
// after the path is still parsed.
TEST_F(OptionsTest, ACommandFileParsesLikeTheSameTextOnTheLine) {
  ASSERT_TRUE(files_.WriteFile(L"\\windows\\PKG.cmd", "-pPKG -y3 "));
  ASSERT_EQ(Parse(L"@\\windows\\PKG.cmd"), kOk);
  EXPECT_EQ(state_.packageName, L"PKG");
  EXPECT_EQ(state_.retryCount, 3);
  EXPECT_TRUE(state_.closeApplications);

  ASSERT_EQ(Parse(L"@\\WINDOWS\\pkg.cmd -c"), kOk);
  EXPECT_EQ(state_.packageName, L"PKG");
  EXPECT_FALSE(state_.closeApplications);
}

TEST_F(OptionsTest, AQuotedCommandFilePathMayHoldBlanks) {
  ASSERT_TRUE(files_.CreateDirectory(L"\\Storage Card"));
  // The file holds -pJOB, a NUL byte and -c; the length 8 keeps the NUL in the std::string, which
  // construction from a plain literal would cut off.
  ASSERT_TRUE(files_.WriteFile(L"\\Storage Card\\job.cmd", std::string("-pJOB\0-c", 8)));
  ASSERT_EQ(Parse(L"@\"\\Storage Card\\job.cmd\" -b"), kOk);
  EXPECT_EQ(state_.packageName, L"JOB");
  EXPECT_TRUE(state_.closeApplications);  // the file's text ends at its NUL
  // -b after the quoted path is parsed as well.
  EXPECT_FALSE(state_.checkBattery);
}

struct CommandFileCase {
  const char* name;
  std::string content;  // empty: no file
  std::wstring line;
  int status;
  std::wstring rejected;  // what the failure names
};

class CommandFileTest : public OptionsTest,
                        public ::testing::WithParamInterface<CommandFileCase> {};

TEST_P(CommandFileTest, RefusesWhatDoesNotFit) {
  if (!GetParam().content.empty()) {
    ASSERT_TRUE(files_.WriteFile(L"\\windows\\c.cmd", GetParam().content));
  }
  std::wstring rejected;
  // rejected points at a local string that the parser fills with the text it refused; it stays
  // empty when the parse succeeds.
  actions_.rejected = &rejected;
  EXPECT_EQ(Parse(GetParam().line), GetParam().status);
  EXPECT_EQ(rejected, GetParam().rejected);
}

// A path is reported as written, including an unmatched opening quote; 999 bytes of file text pass
// and 1000 fail; the 992-byte file fits alone but not with the rest of the line; CR LF after a
// flag passes, while CR LF ending a value refuses the whole option, CR LF included; a path
// climbing above the root is refused like a missing file.
INSTANTIATE_TEST_SUITE_P(
    Files, CommandFileTest,
    ::testing::Values(CommandFileCase{"Missing", "", L"@\\windows\\none.cmd", kErrSyntax,
                                      L"command file \\windows\\none.cmd (missing, unreadable, "
                                      L"without its closing quote, or too long)"},
                      CommandFileCase{"UnclosedQuote", "-c", L"@\"\\windows\\c.cmd", kErrSyntax,
                                      L"command file \"\\windows\\c.cmd (missing, unreadable, "
                                      L"without its closing quote, or too long)"},
                      CommandFileCase{"Exactly999Bytes", "-c" + std::string(997, ' '),
                                      L"@\\windows\\c.cmd", kOk, L""},
                      CommandFileCase{"Of1000Bytes", "-c" + std::string(998, ' '),
                                      L"@\"\\windows\\c.cmd\" -b", kErrSyntax,
                                      L"command file \"\\windows\\c.cmd\" (missing, unreadable, "
                                      L"without its closing quote, or too long)"},
                      CommandFileCase{"ExpandedTooLong", "-c" + std::string(990, ' '),
                                      L"@\\windows\\c.cmd -b -g -j", kErrSyntax,
                                      L"command file \\windows\\c.cmd (missing, unreadable, "
                                      L"without its closing quote, or too long)"},
                      CommandFileCase{"CrLfAfterAFlagIsHarmless", "-pPKG -c\r\n",
                                      L"@\\windows\\c.cmd", kOk, L""},
                      CommandFileCase{"CrLfInsideAValueIsRefused", "-c -pPKG\r\n",
                                      L"@\\windows\\c.cmd", kErrSyntax, L"option \"-pPKG\r\n\""},
                      CommandFileCase{"UnknownLetterInTheFile", "-c -x -b", L"@\\windows\\c.cmd",
                                      kErrSyntax, L"option \"-x\""},
                      CommandFileCase{"PathOutsideTheDevice", "-c", L"@\\..\\c.cmd", kErrSyntax,
                                      L"command file \\..\\c.cmd (missing, unreadable, without its "
                                      L"closing quote, or too long)"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace client::core
