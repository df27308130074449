// The job's steps as rlift-f wires them: the window model's other programs,
// the terminal's programs, its file system and its event log.
#include "client/job/terminal_steps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/config/tests/config_fixture.h"
#include "client/job/foreign_windows.h"
#include "platform/device/terminal/processes.h"
#include "platform/device/terminal/system_config.h"
#include "platform/device/ui/window_system.h"

namespace client::core {
namespace {

namespace terminal = platform::device::terminal;
namespace ui = platform::device::ui;

// Wires TerminalJobSteps to the terminal's process service, the foreign-window list and the
// fixture's files, events, state and clock; the screen callbacks record each shown text pair and
// count full-screen requests.
class TerminalStepsTest : public testing::TerminalFixture {
 protected:
  void SetUp() override {
    TerminalFixture::SetUp();
    processes_ =
        std::make_unique<terminal::TerminalProcesses>(folder_, device_->files(), device_->events());
    steps_ = std::make_unique<TerminalJobSteps>(
        TerminalStepServices{device_->files(), &trace_, &device_->events(), &state_,
                             processes_.get(), &foreign_, &clock_});
    // The first callback gets two texts, recorded here joined with '|'; the second only counts.
    steps_->SetScreen(
        [this](std::wstring_view a, std::wstring_view b) {
          shown_.push_back(std::wstring(a) + L"|" + std::wstring(b));
        },
        [this] { ++full_screen_; });
  }
  // Adds another program's window with the given title; hung marks it as not answering.
  ui::Window Foreign(const wchar_t* title, bool hung = false) {
    return windows_.AddForeignWindow(ui::ForeignWindow{ui::kNoWindow, title, true, hung, true});
  }
  std::vector<std::wstring> Titles() {
    std::vector<std::wstring> titles;
    for (const auto& window : windows_.ForeignWindows()) {
      titles.push_back(window.title);
    }
    return titles;
  }

  terminal::VirtualClock clock_{true};
  ui::WindowSystem windows_{clock_, 240, 320};
  ForeignWindowList foreign_{windows_};
  std::unique_ptr<terminal::TerminalProcesses> processes_;
  std::unique_ptr<TerminalJobSteps> steps_;
  std::vector<std::wstring> shown_;
  int full_screen_ = 0;
};

// Only Notes closes: the hung window and the listed PROGRAMS stay. One pass shows one closing
// message, asks for the full screen once and moves the clock by exactly kTitleReadLimit; a second
// pass finds nothing to close and returns 0.
TEST_F(TerminalStepsTest, ClosesTheModelsOtherProgramsButNotHungOrListedOnes) {
  Foreign(L"Notes");
  Foreign(L"Frozen", true);
  Foreign(L"PROGRAMS");
  EXPECT_EQ(steps_->CloseApplicationsPass(), 1);
  EXPECT_EQ(Titles(), (std::vector<std::wstring>{L"Frozen", L"PROGRAMS"}));
  EXPECT_EQ(shown_, std::vector<std::wstring>{L"Closing application|Notes"});
  EXPECT_EQ(full_screen_, 1);
  EXPECT_EQ(clock_.Now(), kTitleReadLimit);
  EXPECT_EQ(steps_->CloseApplicationsPass(), 0);
}

// A read-only match survives deletion until clearAttributes is set, after which it is removed.
TEST_F(TerminalStepsTest, DeletionsFollowTheClearAttributesOption) {
  WriteFile(L"\\Temp\\a.log", "x");
  ASSERT_TRUE(device_->files().SetAttributes(L"\\Temp\\a.log", terminal::kAttributeReadOnly));
  steps_->DeleteMatchingFiles(L"\\Temp\\*.log");
  EXPECT_TRUE(device_->files().Exists(L"\\Temp\\a.log"));
  state_.clearAttributes = true;
  steps_->DeleteMatchingFiles(L"\\Temp\\*.log");
  EXPECT_FALSE(device_->files().Exists(L"\\Temp\\a.log"));
}

// Only another package's descriptor is present, so the own package is reported missing and the
// output copy is emptied rather than left stale.
TEST_F(TerminalStepsTest, HousekeepingFindsTheMissingOwnPackage) {
  WriteFile(L"\\application\\veltrak\\pkg\\OTHER.apd", std::string("\0\3\0", 3));
  state_.packageName = L"PKG";
  std::wstring copy = L"stale";
  EXPECT_EQ(steps_->PackageHousekeeping(&copy), kErrOwnPackageMissing);
  EXPECT_TRUE(copy.empty());
}

// Restoring before PrepareDevice writes nothing; after it, the sysconfig source logs exactly two
// word writes, the first zero and then the installed value 0x2.
TEST_F(TerminalStepsTest, SystemConfigurationIsRestoredAfterPreparation) {
  ASSERT_TRUE(terminal::SystemConfigStandIn::Install(device_->files(), true, true, 0x2));
  steps_->RestoreSystemConfig();  // nothing saved yet: nothing written
  steps_->PrepareDevice();
  steps_->RestoreSystemConfig();
  std::vector<std::string> words;
  for (const auto& event : device_->events().ReadAll()) {
    if (event.source == "sysconfig") {
      words.push_back(event.text);
    }
  }
  EXPECT_EQ(words, (std::vector<std::string>{"word 0x00000000", "word 0x00000002"}));
}

// Built with only files and trace, every step is a no-op: no window closes, housekeeping returns
// 0, and preparing or restoring does not fail.
TEST_F(TerminalStepsTest, StepsWithoutTheirServicesFindNothingToDo) {
  TerminalJobSteps bare(device_->files(), &trace_);
  Foreign(L"Notes");
  EXPECT_EQ(bare.CloseApplicationsPass(), 0);
  std::wstring copy;
  EXPECT_EQ(bare.PackageHousekeeping(&copy), 0);
  bare.PrepareDevice();
  bare.RestoreSystemConfig();
  EXPECT_EQ(Titles().size(), 1u);
}

}  // namespace
}  // namespace client::core
