/*
 * Tests the device-preparation steps: closing applications over simulated windows, deleting files
 * and folders by pattern on the terminal's file system, and clearing then restoring the system
 * config word. CloseTest builds a CloseEnvironment over a simulated window list and a virtual
 * clock, and records each shown message and each full-screen call, so passes can be checked
 * without real waiting. PreparationTest runs on the terminal fixture with a SavedSystemConfig that
 * PrepareDevice fills and RestoreSystemConfig then reads, so both must get the same object in that
 * order. The deletion tests also check from the host side that nothing outside the terminal's root
 * is touched.
 */
#include "client/job/device_preparation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/config/tests/config_fixture.h"
#include "platform/device/terminal/system_config.h"
#include "platform/device/terminal/tests/temp_folder.h"

namespace client::core {
namespace {

namespace fs = std::filesystem;
namespace terminal = platform::device::terminal;
using terminal::testing::ReadHostFile;

class CloseTest : public ::testing::Test {
 protected:
  // Each call wraps the same windows, clock and recorders, so messages and full-screen calls from
  // several calls in one test add up in shown_ and full_screen_.
  CloseEnvironment Environment() {
    return CloseEnvironment{windows_, clock_,
                            [this](std::wstring_view a, std::wstring_view b) {
                              // Both strings are joined with a bar so one vector entry holds the
                              // pair, e.g. ("Closing application", "Notes") becomes "Closing
                              // application|Notes".
                              shown_.push_back(std::wstring(a) + L"|" + std::wstring(b));
                            },
                            [this] { ++full_screen_; }};
  }
  terminal::SimulatedWindows windows_;
  // Waits advance this clock rather than sleeping; the hung-window test compares its Now() with
  // real elapsed time to show that.
  terminal::VirtualClock clock_{true};
  std::vector<std::wstring> shown_;
  int full_screen_ = 0;
};

// Runs once per title that every pass must leave open and never ask to close.
class NeverCloseTest : public CloseTest, public ::testing::WithParamInterface<const wchar_t*> {};

TEST_P(NeverCloseTest, IsLeftOpen) {
  auto window = windows_.Add(GetParam());
  EXPECT_EQ(CloseApplicationsPass(Environment()), 0);
  EXPECT_EQ(window->close_requests(), 0);
}

// Three spellings of one title show that the match ignores letter case; the empty title is also
// left alone.
INSTANTIATE_TEST_SUITE_P(Titles, NeverCloseTest,
                         ::testing::Values(L"Programs", L"PROGRAMS", L"pRoGrAmS", L"Desktop",
                                           L"activesync", L"qpn2", L"\u7a0b\u5e8f",
                                           L"\ud504\ub85c\uadf8\ub7a8", L""));

// Hidden windows (second Add argument false) and the taskbar are skipped; each visible window that
// is closed gets one message and one full-screen call, so two closes give two messages and
// full_screen_ of 2.
TEST_F(CloseTest, AsksVisibleApplicationsToCloseAndShowsEach) {
  auto notes = windows_.Add(L"Notes");
  auto hidden = windows_.Add(L"Hidden tool", false);
  auto taskbar = windows_.Add(L"Taskbar");
  auto scanner = windows_.Add(L"Scanner Demo");
  EXPECT_EQ(CloseApplicationsPass(Environment()), 2);
  EXPECT_TRUE(notes->closed());
  EXPECT_TRUE(scanner->closed());
  EXPECT_EQ(hidden->close_requests(), 0);
  EXPECT_EQ(taskbar->close_requests(), 0);
  EXPECT_EQ(shown_, (std::vector<std::wstring>{L"Closing application|Notes",
                                               L"Closing application|Scanner Demo"}));
  EXPECT_EQ(full_screen_, 2);
}

TEST_F(CloseTest, TitleIsCutToTheBuffer) {
  // An 80-character title is longer than the title buffer, so the shown text keeps only the first
  // kTitleChars characters.
  auto window = windows_.Add(std::wstring(80, L'x'));
  EXPECT_EQ(CloseApplicationsPass(Environment()), 1);
  EXPECT_EQ(shown_.at(0), L"Closing application|" + std::wstring(kTitleChars, L'x'));
}

// Reading a hung window's title is given up after kTitleReadLimit of virtual time; the five-second
// real-time bound shows the pass never blocks on it.
TEST_F(CloseTest, HungWindowIsNeitherClosedNorWaitedForAndItsReaderIsAbandoned) {
  auto hung = windows_.Add(L"Frozen");
  hung->SetHung(true);
  auto notes = windows_.Add(L"Notes");
  auto real_start = std::chrono::steady_clock::now();
  EXPECT_EQ(CloseApplicationsPass(Environment()), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(5));
  EXPECT_EQ(clock_.Now(), kTitleReadLimit);  // one limit spent on the hung window, none on Notes
  EXPECT_EQ(hung->close_requests(), 0);
  EXPECT_TRUE(notes->closed());

  // The abandoned reader finishes later into its own buffer: the next read
  // of another window sees that window's title only.
  auto other = windows_.Add(L"Other");
  // Unhanging lets the abandoned read finish late; the next two reads show its result neither
  // leaks into another window's read nor stops the hung window being read again.
  hung->SetHung(false);
  EXPECT_EQ(ReadTitleWithin(clock_, other, kTitleReadLimit), L"Other");
  EXPECT_EQ(ReadTitleWithin(clock_, hung, kTitleReadLimit), L"Frozen");
}

TEST_F(CloseTest, ClosingRunsAtMostFivePassesWithPausesBetween) {
  // The third Add argument false makes the window stay open, so every pass asks it once and the
  // loop runs to kMaxClosePasses.
  auto stubborn = windows_.Add(L"Stubborn", true, false);
  CloseApplications(Environment());
  EXPECT_EQ(stubborn->close_requests(), kMaxClosePasses);
  EXPECT_EQ(clock_.Now(), kMaxClosePasses * 2 * kClosePassPause);
  EXPECT_EQ(shown_.front(), L"Closing applications|");
  // One opening "Closing applications" message plus two entries for each pass.
  EXPECT_EQ(shown_.size(), 1u + 2u * kMaxClosePasses);
}

// The loop ends as soon as a pass closes nothing: Notes closes in the first pass and the second
// finds nothing.
TEST_F(CloseTest, ClosingStopsAfterAPassThatClosedNothing) {
  windows_.Add(L"Notes");
  CloseApplications(Environment());
  EXPECT_EQ(clock_.Now(), 2 * kClosePassPause);  // one pass that closed, one that did not
}

// Runs the deletion and system-config steps against the fixture's terminal file system and event
// log.
class PreparationTest : public testing::TerminalFixture {
 protected:
  const terminal::FileSystem& files() { return device_->files(); }
  PreparationEnvironment Environment() {
    return PreparationEnvironment{files(), device_->events(), saved_};
  }
  // Keeps the text of events from one source, in the order ReadAll gives them, e.g. only the
  // "display" events.
  std::vector<std::string> Events(std::string_view source) {
    std::vector<std::string> texts;
    for (const auto& event : device_->events().ReadAll()) {
      if (event.source == source) {
        texts.push_back(event.text);
      }
    }
    return texts;
  }
  // Builds nested folders under \Application with a dot folder and a dot file, and log files in
  // \Temp and one level below under mixed-case extensions.
  void Tree() {
    for (const wchar_t* folder :
         {L"\\Application\\bin\\deep", L"\\Application\\.svn", L"\\Temp\\sub"}) {
      ASSERT_TRUE(files().CreateDirectory(folder));
    }
    for (const wchar_t* file :
         {L"\\Application\\a.exe", L"\\Application\\.profile", L"\\Application\\bin\\deep\\b.dll",
          L"\\Application\\.svn\\entries", L"\\Application\\locked.ini", L"\\Temp\\x.log",
          L"\\Temp\\y.LOG", L"\\Temp\\keep.txt", L"\\Temp\\sub\\z.log"}) {
      WriteFile(file, "x");
    }
    // Read-only plus system lets the tests tell deletion with and without clearing attributes
    // apart.
    ASSERT_TRUE(files().SetAttributes(L"\\Application\\locked.ini",
                                      terminal::kAttributeReadOnly | terminal::kAttributeSystem));
  }
  // PrepareDevice sets this when it saves the config word; RestoreSystemConfig writes back what it
  // holds.
  SavedSystemConfig saved_;
};

TEST_F(PreparationTest, ApplicationPatternDeletesAllButDotFolders) {
  Tree();
  // With *.* files and folders go recursively, except folders whose names start with a dot; a
  // dot-named file such as .profile is still deleted.
  DeleteMatchingFiles(files(), L"\\Application\\*.*", false);
  EXPECT_FALSE(files().Exists(L"\\Application\\a.exe"));
  EXPECT_FALSE(files().Exists(L"\\Application\\.profile"));
  EXPECT_FALSE(files().Exists(L"\\Application\\bin"));
  EXPECT_TRUE(files().Exists(L"\\Application\\.svn\\entries"));
  EXPECT_TRUE(files().Exists(L"\\Application\\locked.ini"));  // read-only stays without -#0
  EXPECT_FALSE(files().Exists(L"\\Application\\veltrak"));
}

TEST_F(PreparationTest, ClearingAttributesDeletesReadOnlyFilesAndFoldersToo) {
  Tree();
  // A read-only folder shows that clearing attributes applies to folders as well as files; the dot
  // folder still survives.
  ASSERT_TRUE(files().SetAttributes(L"\\Application\\bin", terminal::kAttributeReadOnly));
  DeleteMatchingFiles(files(), L"\\Application\\*.*", true);
  EXPECT_FALSE(files().Exists(L"\\Application\\locked.ini"));
  EXPECT_FALSE(files().Exists(L"\\Application\\bin"));
  EXPECT_TRUE(files().Exists(L"\\Application\\.svn"));
}

// A tree of many folders, whose files are deleted by more than one thread:
// everything goes but a read-only file (kept with the folders above it
// unless attributes are cleared), and a read-only file that went leaves no
// flag behind for a file made again under its name.
TEST_F(PreparationTest, AWideTreeIsDeletedWholeButWhatIsReadOnly) {
  // Runs once keeping and once clearing attributes, under separate top names (k0…k23, then c0…c23)
  // so the runs do not meet.
  for (bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "attributes cleared" : "attributes kept");
    const std::wstring top = L"\\Application\\" + std::wstring(clear ? L"c" : L"k");
    for (int f = 0; f < 24; ++f) {
      // Every third folder gets a nested deep level, e.g. k0\deep, k3\deep, k9\deep; 24 folders of
      // 20 files each give 480 files.
      const std::wstring folder = top + std::to_wstring(f) + (f % 3 == 0 ? L"\\deep" : L"");
      ASSERT_TRUE(files().CreateDirectory(folder));
      for (int i = 0; i < 20; ++i) {
        WriteFile(folder + L"\\file" + std::to_wstring(i) + L".h", "x");
      }
    }
    ASSERT_TRUE(files().SetAttributes(top + L"9\\deep\\file7.h", terminal::kAttributeReadOnly));
    DeleteMatchingFiles(files(), L"\\Application\\*.*", clear);
    auto left = files().ListNames(L"\\Application\\*.*");
    if (clear) {
      EXPECT_TRUE(left.empty());
      // Making the same path again after a cleared delete checks that the read-only flag does not
      // come back on the new file.
      ASSERT_TRUE(files().CreateDirectory(top + L"9\\deep"));
      WriteFile(top + L"9\\deep\\file7.h", "again");
      EXPECT_EQ(files().GetAttributes(top + L"9\\deep\\file7.h").value_or(0) &
                    terminal::kAttributeReadOnly,
                0u);
    } else {
      // Only k9 is left: its read-only file keeps the deep folder and so k9 itself, while the
      // other 19 files beside it are gone.
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(left[0].name, L"k9");
      EXPECT_EQ(files().ListNames(top + L"9\\deep\\*.*").size(), 1u);
      EXPECT_TRUE(files().Exists(top + L"9\\deep\\file7.h"));
    }
  }
}

TEST_F(PreparationTest, PatternDeletesInItsFolderOnly) {
  Tree();
  // The pattern works only in its own folder, matches the extension in any case (y.LOG) and does
  // not descend into sub.
  DeleteMatchingFiles(files(), L"\\Temp\\*.log", false);
  EXPECT_FALSE(files().Exists(L"\\Temp\\x.log"));
  EXPECT_FALSE(files().Exists(L"\\Temp\\y.LOG"));
  EXPECT_TRUE(files().Exists(L"\\Temp\\keep.txt"));
  EXPECT_TRUE(files().Exists(L"\\Temp\\sub\\z.log"));
}

TEST_F(PreparationTest, PatternWithoutAFolderDeletesInTheRoot) {
  Tree();
  WriteFile(L"\\root.log", "x");
  // A pattern with no folder is taken relative to the terminal's root, not searched for below it.
  DeleteMatchingFiles(files(), L"*.log", false);
  EXPECT_FALSE(files().Exists(L"\\root.log"));
  EXPECT_TRUE(files().Exists(L"\\Temp\\x.log")) << "the root only";
}

TEST_F(PreparationTest, DeletionsNeverReachOutsideTheTerminal) {
  fs::create_directories(temp_.path() / "outside");
  std::ofstream(temp_.path() / "outside" / "victim.log") << "keep";
  std::ofstream(temp_.path() / "victim.log") << "keep";
  // Patterns that climb with .., name a drive or use forward slashes are each passed to
  // DeleteMatchingFiles and DeleteTree with attributes cleared.
  for (const wchar_t* pattern :
       {L"\\..\\..\\*.*", L"\\..\\..\\outside\\*.log", L"C:\\*.*", L"/../../*.log", L"\\..\\*.*"}) {
    DeleteMatchingFiles(files(), pattern, true);
    DeleteTree(files(), pattern, true);
  }
  EXPECT_EQ(ReadHostFile(temp_.path() / "outside" / "victim.log"), "keep");
  EXPECT_EQ(ReadHostFile(temp_.path() / "victim.log"), "keep");
  // The file in the fixture's own terminal folder on the host must also survive.
  EXPECT_TRUE(fs::exists(folder_ / "registry.reg"));
}

TEST_F(PreparationTest, SymbolicLinkInsideIsNotFollowed) {
  fs::create_directories(temp_.path() / "outside");
  std::ofstream(temp_.path() / "outside" / "victim.log") << "keep";
  // A directory link inside \Temp points at a host folder outside; deleting \Temp's entries and
  // then the link's entries must leave the target's file.
  fs::create_directory_symlink(temp_.path() / "outside", *files().Resolve(L"\\Temp") / "link");
  DeleteMatchingFiles(files(), L"\\Temp\\*.*", true);
  DeleteMatchingFiles(files(), L"\\Temp\\link\\*.*", true);
  EXPECT_EQ(ReadHostFile(temp_.path() / "outside" / "victim.log"), "keep");
}

// 0x7 with bit 1 cleared is 0x5 (0b111 to 0b101); preparing writes 0x5 and resets orientation to
// 0, and restoring writes the saved 0x7, so the sysconfig log holds both words in that order.
TEST_F(PreparationTest, SystemConfigIsClearedOfBitOneAndRestored) {
  ASSERT_TRUE(terminal::SystemConfigStandIn::Install(files(), true, true, 0x7));
  PrepareDevice(Environment());
  // Reads the current word through the library installed above, over the same event log.
  terminal::SystemConfigStandIn library(files(), device_->events());
  EXPECT_EQ(library.Get(), 0x5u);
  EXPECT_EQ(Events("display"), std::vector<std::string>{"orientation 0"});
  RestoreSystemConfig(Environment());
  EXPECT_EQ(library.Get(), 0x7u);
  EXPECT_EQ(Events("sysconfig"), (std::vector<std::string>{"word 0x00000005", "word 0x00000007"}));
}

// Describes how the system-config library is installed (absent, or with only its get or only its
// set entry) and whether an orientation reset is still expected.
struct LibraryCase {
  const char* name;
  bool present;
  bool with_get;
  bool with_set;
  bool orientation_reset;
};

class SystemConfigLibraryTest : public PreparationTest,
                                public ::testing::WithParamInterface<LibraryCase> {};

// Without both entries nothing is saved or written, yet the orientation reset still happens
// whenever the library is present.
TEST_P(SystemConfigLibraryTest, ChangesNothingWithoutBothEntries) {
  if (GetParam().present) {
    ASSERT_TRUE(terminal::SystemConfigStandIn::Install(files(), GetParam().with_get,
                                                       GetParam().with_set, 0x7));
  }
  PrepareDevice(Environment());
  RestoreSystemConfig(Environment());
  EXPECT_FALSE(saved_.saved);
  EXPECT_TRUE(Events("sysconfig").empty());
  EXPECT_EQ(Events("display").size(), GetParam().orientation_reset ? 1u : 0u);
}

// Each case's name becomes the test-name suffix.
INSTANTIATE_TEST_SUITE_P(Libraries, SystemConfigLibraryTest,
                         ::testing::Values(LibraryCase{"Missing", false, false, false, false},
                                           LibraryCase{"GetOnly", true, true, false, true},
                                           LibraryCase{"SetOnly", true, false, true, true}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace client::core
