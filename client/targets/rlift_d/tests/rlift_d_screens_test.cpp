// rlift-d's screens beside rlift-a's and the reference's: which terminals'
// soft keys drive the buttons, what each layout asks of the shell and where
// each dialog ends up, and the battery dialog's lines and focus.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/job/job_run.h"
#include "client/job/screens.h"
#include "client/job/tests/job_fixture.h"
#include "client/targets/reference_profile.h"
#include "client/targets/rlift_a/profile.h"
#include "client/targets/rlift_d/profile.h"
#include "platform/device/terminal/clock.h"
#include "platform/device/ui/window_system.h"

namespace client::targets {
namespace {

namespace terminal = platform::device::terminal;
namespace ui = platform::device::ui;
using core::DecideSoftKeys;

// The configuration item as ReadConfigManagerItem gives it: -1 (the library
// is missing, nothing written) or the item's value.
std::function<int(std::uint32_t*)> ConfigItem(std::optional<std::uint32_t> value) {
  return [value](std::uint32_t* item) {
    if (!value) return -1;
    *item = *value;
    return 0;
  };
}

struct SoftKeyCase {
  const char* name;
  const wchar_t* oem_text;
  std::optional<std::uint32_t> item7;
  bool reference;  // soft keys active in the reference (and rlift-a)
  bool rlift_d;
};

class SoftKeys : public ::testing::TestWithParam<SoftKeyCase> {};

TEST_P(SoftKeys, ActiveByModelOrConfigurationItem) {
  const SoftKeyCase& c = GetParam();
  EXPECT_EQ(DecideSoftKeys(c.oem_text, ConfigItem(c.item7), kRliftA.screens->tap_only).active,
            c.reference);
  EXPECT_EQ(DecideSoftKeys(c.oem_text, ConfigItem(c.item7), kRliftD.screens->tap_only).active,
            c.rlift_d);
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, SoftKeys,
    ::testing::Values(
        SoftKeyCase{"Kt6400WhateverTheItem", L"KT6400 Mobile Computer", 1, true, true},
        SoftKeyCase{"Kt3950ItemZero", L"BREVONIX KT3950", 0, false, true},
        SoftKeyCase{"Qz52r6ItemZero", L"Brevonix QZ52R6 Rugged", 0, false, true},
        SoftKeyCase{"Qz52r6ItemOne", L"Brevonix QZ52R6 Rugged", 1, false, false},
        SoftKeyCase{"OtherItemZero", L"Hand-held Terminal", 0, true, true},
        SoftKeyCase{"OtherItemOne", L"Hand-held Terminal", 1, false, false},
        SoftKeyCase{"OtherWithoutTheLibrary", L"Hand-held Terminal", std::nullopt, false, false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The status dialog, then a battery dialog over it, each placed and laid out
// as the job does: every SHFullScreen call (which dialog, flags), and where
// each dialog stands once laid out.
struct LayoutCase {
  const char* name;
  const Profile* profile;
  std::vector<std::pair<const char*, std::uint32_t>> calls;
  bool battery_covers_screen;
};

class Layout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, ShellCallsAndPlaces) {
  const LayoutCase& c = GetParam();
  terminal::VirtualClock clock;
  terminal::ClockThread thread(clock);
  thread.Bind();
  ui::WindowSystem windows(clock, 240, 320);
  ui::Window status = ui::kNoWindow;
  ui::Window battery = ui::kNoWindow;
  std::vector<std::pair<const char*, std::uint32_t>> calls;
  core::Screens::Settings settings;
  settings.layout = c.profile->screens;
  settings.oem_text = L"KT6400 Mobile Computer";
  settings.sh_full_screen = [&](ui::Window window, std::uint32_t flags) {
    calls.emplace_back(window == status    ? "status"
                       : window == battery ? "battery"
                                           : "other",
                       flags);
    return true;
  };
  core::Screens screens(windows, settings);
  status = screens.CreateScreen(ui::kNoWindow);
  screens.Place(status, core::Screens::Dialog::kStatus);
  screens.SetStatusDialog(status);
  screens.LayoutStatusScreen(status, {L"RLIFT v", L"", L"", L"", L"Status:", L"", L"", L""},
                             L"ABORT", L"RETRY");
  const ui::Rect whole{0, 0, 240, 320};
  EXPECT_EQ(windows.Position(status), whole);
  EXPECT_NE(windows.Style(status) & ui::kStyleTopmost, 0u);
  battery = screens.CreateScreen(status);
  screens.Place(battery, core::Screens::Dialog::kBattery);
  screens.LayoutStatusScreen(battery, {L"INSUFFICIENT", L"", L"", L"", L"", L"", L"", L""},
                             L"RETRY", L"ABORT");
  const ui::Rect template_size{0, 0, kTemplateWidth, kTemplateHeight};
  EXPECT_EQ(windows.Position(battery), c.battery_covers_screen ? whole : template_size);
  EXPECT_NE(windows.Style(battery) & ui::kStyleTopmost, 0u);
  EXPECT_NE(windows.Style(battery) & ui::kStyleTabStop, 0u);
  // What a closed application and the welcome timer call.
  screens.MakeFullScreen();
  EXPECT_EQ(calls, c.calls);
  EXPECT_EQ(windows.Position(status), whole);
}

INSTANTIATE_TEST_SUITE_P(Builds, Layout,
                         ::testing::Values(
                             // Once when the status dialog starts, then for the later dialog
                             // only; MakeFullScreen does nothing.
                             LayoutCase{
                                 "rlift_d", &kRliftD, {{"status", 0x2A}, {"battery", 0x2A}}, true},
                             // Every layout and every MakeFullScreen asks for the status dialog,
                             // twice in a layout.
                             LayoutCase{"rlift_a",
                                        &kRliftA,
                                        {{"status", 0x2A},
                                         {"status", 0x2A},
                                         {"status", 0x2A},
                                         {"status", 0x2A},
                                         {"status", 0x2A}},
                                        false},
                             LayoutCase{"rlift_f", &kReference, {}, true}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// A run of the job that meets a flat battery: the battery dialog as each
// build shows it.
class BatteryRun final : public core::JobRun {
 public:
  std::function<bool()> dialog;
  int Run() override { return dialog() ? -902 : 0; }
  int AfterRun(int result, bool*) override { return result; }
  bool networkError() const override { return false; }
};

struct BatteryCase {
  const char* name;
  const Profile* profile;
  std::wstring blank_line;
  bool focus_timer;  // the focus timers move the focus to a left button
};

class BatteryDialog : public core::testing::JobFixture,
                      public ::testing::WithParamInterface<BatteryCase> {};

TEST_P(BatteryDialog, LinesAndFocus) {
  const BatteryCase& c = GetParam();
  profile_ = c.profile;
  BatteryRun run;
  run.dialog = [this] { return job_->BatteryDialogAborts(); };
  strategies_.run = &run;
  AddImage("nk.bin", 0, Bytes(3000, 'n'));
  Start();
  ASSERT_TRUE(Eventually([&] { return job_->battery_dialog() != ui::kNoWindow; }))
      << trace_.Joined();
  const ui::Window dialog = job_->battery_dialog();
  EXPECT_EQ(windows_.ControlText(dialog, 1053), c.blank_line);
  EXPECT_EQ(windows_.ControlText(dialog, 1057), c.blank_line);
  EXPECT_EQ(windows_.ControlText(dialog, 1054), L"REPLACE");
  // Soft keys are active on this terminal (KT6400): the reference's focus
  // timers give a left button the focus every 3 seconds (the battery
  // dialog's or, when its timer comes second, the status dialog's).
  const auto shown = clock_.Now();
  ASSERT_TRUE(Eventually([&] { return clock_.Now() - shown > terminal::Milliseconds(10000); }));
  const ui::Window focus = windows_.Focus();
  EXPECT_EQ(focus == windows_.Control(dialog, core::kLeftButton) ||
                focus == windows_.Control(screens_->status_dialog(), core::kLeftButton),
            c.focus_timer);
  if (!c.focus_timer) {
    // Not even the status dialog's RETRY took it at the start.
    EXPECT_EQ(focus, ui::kNoWindow);
  }
  windows_.Tap(dialog, core::kRightButton);
  EXPECT_EQ(AbortAfterFailure(), -902);
}

INSTANTIATE_TEST_SUITE_P(Builds, BatteryDialog,
                         ::testing::Values(BatteryCase{"rlift_d", &kRliftD, L"", false},
                                           BatteryCase{"rlift_a", &kRliftA, L" ", true}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace client::targets
