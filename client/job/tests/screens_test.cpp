// The screens' layout, soft keys and texts, and WinMain's exit codes.
#include "client/job/screens.h"

#include <gtest/gtest.h>

#include "client/config/tests/config_fixture.h"
#include "client/job/win_main.h"
#include "platform/device/terminal/process_table.h"

namespace client::core {
namespace {

namespace terminal = platform::device::terminal;

// One row per screen size: the width and height handed to the window system, then the line height,
// gap and button top the screens must derive from them; name becomes the test's suffix.
struct LayoutCase {
  const char* name;
  int width;
  int height;
  int line_height;
  int gap;
  int button_top;
};

class LayoutTest : public ::testing::TestWithParam<LayoutCase> {};

// Lays out the status screen with eight line texts and both buttons, then checks every control's
// rectangle against the metrics the case expects.
TEST_P(LayoutTest, LinesAndButtonsFollowTheScreenHeight) {
  const LayoutCase& c = GetParam();
  terminal::VirtualClock clock;
  ui::WindowSystem windows(clock, c.width, c.height);
  Screens::Settings settings;
  settings.layout = targets::kReference.screens;
  Screens screens(windows, settings);
  ui::Window dialog = screens.CreateScreen(ui::kNoWindow);
  // The new screen is registered as the status dialog before LayoutStatusScreen runs on it.
  screens.SetStatusDialog(dialog);
  screens.LayoutStatusScreen(dialog, {L"a", L"b", L"c", L"d", L"e", L"f", L"g", L"h"}, L"ABORT",
                             L"RETRY");
  ScreenMetrics m = screens.metrics();
  EXPECT_EQ(m.line_height, c.line_height);
  EXPECT_EQ(m.gap, c.gap);
  EXPECT_EQ(m.ButtonTop(), c.button_top);
  for (int k = 0; k < kLineCount; ++k) {
    EXPECT_EQ(windows.Position(windows.Control(dialog, kFirstLine + k)),
              (ui::Rect{0, k * (c.line_height + c.gap), c.width, c.line_height + c.gap}))
        << k;
  }
  // Button width is two character widths plus a quarter of the screen width; the left button is
  // flush left, the right one ends at the right edge, and both are two lines tall from ButtonTop.
  const int w = 2 * m.char_width + c.width / 4;
  EXPECT_EQ(windows.Position(windows.Control(dialog, kLeftButton)),
            (ui::Rect{0, c.button_top, w, 2 * c.line_height}));
  EXPECT_EQ(windows.Position(windows.Control(dialog, kRightButton)),
            (ui::Rect{c.width - w, c.button_top, w, 2 * c.line_height}));
  // Layout leaves the buttons hidden and disabled.
  EXPECT_FALSE(windows.IsVisible(windows.Control(dialog, kLeftButton))) << "laid out hidden";
  EXPECT_FALSE(windows.IsEnabled(windows.Control(dialog, kRightButton))) << "laid out disabled";
  // The dialog covers the whole screen.
  EXPECT_EQ(windows.Position(dialog), (ui::Rect{0, 0, c.width, c.height}));
}

// Each size's buttons end inside the screen: 248 + 2 * 25 = 298 within 320, 504 + 102 = 606 within
// 640, 176 + 36 = 212 within 240.
INSTANTIATE_TEST_SUITE_P(Screens, LayoutTest,
                         ::testing::Values(LayoutCase{"Qvga320", 240, 320, 25, 6, 248},
                                           LayoutCase{"Vga640", 480, 640, 51, 12, 504},
                                           LayoutCase{"Landscape240", 320, 240, 18, 4, 176}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// The OEM text plus the configuration reader's return and output; mode and active are the decision
// DecideSoftKeys must reach.
struct SoftKeyCase {
  const char* name;
  const wchar_t* oem;
  int config_result;      // what ReadConfigManagerItem returns
  std::uint32_t written;  // what it writes (when it returns 0)
  bool mode;
  bool active;
};

class SoftKeyTest : public ::testing::TestWithParam<SoftKeyCase> {};

TEST_P(SoftKeyTest, OemTextAndConfigurationItemDecide) {
  const SoftKeyCase& c = GetParam();
  // Stands in for the configuration reader: the item is written only when the call returns 0, so
  // on -1 it keeps whatever DecideSoftKeys put there.
  auto read = [&](std::uint32_t* item) {
    if (c.config_result == 0) {
      *item = c.written;
    }
    return c.config_result;
  };
  SoftKeyDecision decision = DecideSoftKeys(c.oem, read);
  EXPECT_EQ(decision.mode, c.mode);
  EXPECT_EQ(decision.active, c.active);
}

// By the table, a text holding the first model name gives mode even when the reader fails, while
// the other recognised names give neither; a text naming both gets mode without active. The
// lower-case text is not recognised and falls through to the item: 0 turns both on, 1 or a failing
// reader turns both off.
INSTANTIATE_TEST_SUITE_P(
    Terminals, SoftKeyTest,
    ::testing::Values(
        SoftKeyCase{"Kt6400", L"KT6400 Mobile Computer", -1, 0, true, true},
        SoftKeyCase{"Kt3950TapsOnly", L"BREVONIX KT3950", 0, 0, false, false},
        SoftKeyCase{"Qz52r6TapsOnly", L"Brevonix QZ52R6 handheld", 0, 0, false, false},
        SoftKeyCase{"Kt6400NamedWithQz52r6", L"KT6400 / Brevonix QZ52R6", -1, 0, true, false},
        SoftKeyCase{"CaseMatters", L"brevonix qz52r6", 0, 0, true, true},
        SoftKeyCase{"OtherWithItemZero", L"Other terminal", 0, 0, true, true},
        SoftKeyCase{"OtherWithItemOne", L"Other terminal", 0, 1, false, false},
        SoftKeyCase{"OtherWithoutLibrary", L"Other terminal", -1, 0, false, false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Singular for one, plural otherwise; -1 stands for endless retries and has no remaining-retries
// text.
TEST(ScreenTexts, CountdownAndRemainingRetries) {
  EXPECT_EQ(CountdownText(1), L"1 second");
  EXPECT_EQ(CountdownText(60), L"60 seconds");
  EXPECT_EQ(RemainingRetriesText(1), L"1 more time");
  EXPECT_EQ(RemainingRetriesText(3), L"3 more times");
  EXPECT_EQ(RemainingRetriesText(-1), L"");
}

// true runs with an OEM text that turns soft keys on, false with one that does not.
class SoftKeyPressTest : public ::testing::TestWithParam<bool> {};

// With soft keys the keys press the buttons from the focused one; without,
// only taps do.
TEST_P(SoftKeyPressTest, KeysPressButtonsOnlyWhenActive) {
  const bool kt6400 = GetParam();
  terminal::VirtualClock clock;
  ui::WindowSystem windows(clock, 240, 320);
  Screens::Settings settings;
  settings.layout = targets::kReference.screens;
  settings.oem_text = kt6400 ? L"KT6400" : L"Brevonix QZ52R6";
  Screens screens(windows, settings);
  ui::Window dialog = screens.CreateScreen(ui::kNoWindow);
  screens.LayoutStatusScreen(dialog, {}, L"RETRY", L"ABORT");
  // Layout leaves both buttons hidden and disabled, so they are shown and enabled before taps or
  // keys can press them.
  for (int id : {kLeftButton, kRightButton}) {
    windows.Show(windows.Control(dialog, id), true);
    windows.Enable(windows.Control(dialog, id), true);
  }
  windows.SetFocus(windows.Control(dialog, kLeftButton));
  // Both key presses start from the focused left button.
  windows.PressKey(124);
  windows.PressKey(123);
  windows.Tap(dialog, kRightButton);  // taken before the keys, which reach the hooks first
  std::vector<std::uint32_t> commands;
  windows.SetTimer(dialog, 99,
                   terminal::Milliseconds(5000));  // ends the loop once the queue is empty
  // Pumps the dialog's queue, recording each command's button id, until timer 99 ends the dialog.
  windows.RunModal(dialog, [&](const ui::Message& message) {
    if (message.code == ui::MessageCode::kCommand) {
      commands.push_back(message.param);
    } else if (message.code == ui::MessageCode::kTimer && message.param == 99) {
      windows.EndDialog(dialog, 0);
    }
  });
  // With soft keys the tap comes first, then the two key presses; without, the keys press nothing
  // and only the tap's command arrives.
  std::vector<std::uint32_t> expected =
      kt6400 ? std::vector<std::uint32_t>{kRightButton, kRightButton, kLeftButton}
             : std::vector<std::uint32_t>{kRightButton};
  EXPECT_EQ(commands, expected);
}

INSTANTIATE_TEST_SUITE_P(Terminals, SoftKeyPressTest, ::testing::Bool(), [](const auto& test_case) {
  return test_case.param ? "Kt6400" : "Qz52r6";
});

// WinMain's exit codes before and after configuration.
class WinMainTest : public testing::TerminalFixture {
 protected:
  // Runs WinMain over the fixture's device with stubs: the status dialog stub records whether the
  // window found under kMainWindowClass is the main window it got and returns job_result_, and
  // each configuration restore is counted.
  int Run(std::wstring_view command_line) {
    ConfigEnvironment config{device_->files(), device_->registry(), &trace_, {}};
    WinMainEnvironment environment{
        windows_, processes_, L"\\windows\\rlift-f.exe", os_major_, config, &trace_, {}, {}, {}};
    environment.event = [&](const std::string& event) { events_.push_back(event); };
    environment.run_status_dialog = [&](ClientState&, ui::Window main) {
      main_class_seen_ = windows_.FindWindowByClass(kMainWindowClass) == main;
      return job_result_;
    };
    environment.restore_system_config = [&] { ++restores_; };
    return WinMain(environment, command_line, state_, targets::kReference);
  }

  terminal::VirtualClock clock_;
  ui::WindowSystem windows_{clock_, 240, 320};
  terminal::MemoryProcessTable processes_;
  // Major version 6 passes the system check; OldSystemExitsMinus921 lowers it to 5.
  std::uint32_t os_major_ = 6;
  int job_result_ = 0;
  bool main_class_seen_ = false;
  int restores_ = 0;
  std::vector<std::string> events_;
};

// A single entry, though upper-case, counts as the only instance, so WinMain returns the status
// dialog's result unchanged and restores the configuration once.
TEST_F(WinMainTest, ReturnsTheJobResultAndRestoresTheConfiguration) {
  processes_.Add({1, L"RLIFT-F.EXE"});
  job_result_ = -907;
  EXPECT_EQ(Run(L"-pPKG"), -907);
  EXPECT_TRUE(main_class_seen_);
  EXPECT_EQ(restores_, 1);
}

// Two entries differing only in case count as two instances: the hidden main window of the first
// is shown again and nothing is restored.
TEST_F(WinMainTest, SecondInstanceBringsTheFirstForwardAndExitsMinusOne) {
  processes_.Add({1, L"rlift-f.exe"});
  processes_.Add({2, L"RLift-F.exe"});
  ui::Window first = windows_.CreateDialog(ui::kNoWindow, kMainWindowClass);
  windows_.Show(first, false);
  EXPECT_EQ(Run(L"-pPKG"), kExitOtherInstance);
  EXPECT_TRUE(windows_.IsVisible(first));
  EXPECT_EQ(restores_, 0);
}

TEST_F(WinMainTest, SnapshotFailureIsACriticalErrorBox) {
  processes_.FailSnapshot(true);
  EXPECT_EQ(Run(L"-pPKG"), kExitSnapshotFailed);
  ASSERT_EQ(windows_.MessageBoxes().size(), 1u);
  EXPECT_EQ(windows_.MessageBoxes()[0].text, L"Invalid Process Handle");
  EXPECT_EQ(windows_.MessageBoxes()[0].caption, L"RLM Client Critical Error");
  EXPECT_TRUE(windows_.MessageBoxes()[0].topmost);
}

// A failure code of 0 from the first process entry still exits with kExitSnapshotFailed, never 0;
// a nonzero code such as 18 is returned as it stands.
TEST_F(WinMainTest, UnreadableProcessTableNeverExitsAsSuccess) {
  processes_.FailFirstEntry(0);
  EXPECT_EQ(Run(L"-pPKG"), kExitSnapshotFailed);
  processes_.FailFirstEntry(18);
  EXPECT_EQ(Run(L"-pPKG"), 18);
}

TEST_F(WinMainTest, OldSystemExitsMinus921) {
  processes_.Add({1, L"rlift-f.exe"});
  os_major_ = 5;
  EXPECT_EQ(Run(L"-pPKG"), kExitOldSystem);
}

// An unknown package fails configuration with -911 in a box captioned with the program's title;
// the configuration is still restored, and the status dialog never runs.
TEST_F(WinMainTest, ConfigurationErrorBoxAndMinusOne) {
  processes_.Add({1, L"rlift-f.exe"});
  EXPECT_EQ(Run(L"-pNOPKG"), kExitConfigFailed);
  ASSERT_EQ(windows_.MessageBoxes().size(), 1u);
  EXPECT_EQ(windows_.MessageBoxes()[0].text, L"Config error [-911]");
  EXPECT_EQ(windows_.MessageBoxes()[0].caption, L"RLIFT v0.93");
  EXPECT_EQ(restores_, 1);
  EXPECT_FALSE(main_class_seen_);
}

}  // namespace
}  // namespace client::core
