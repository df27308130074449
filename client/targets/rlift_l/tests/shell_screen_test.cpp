// rlift-l's status screen made full screen through the shell: the task bar
// and the input-panel button stay hidden while the status dialog is shown,
// also after the shell or a closed application brought them back, and come
// back when the client ends without a reboot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/config/trace.h"
#include "client/job/screens.h"
#include "client/targets/reference_profile.h"
#include "client/targets/rlift_l/profile.h"
#include "platform/device/terminal/clock.h"
#include "platform/device/ui/shell_full_screen.h"

namespace client::core {
namespace {

namespace terminal = platform::device::terminal;

struct ShellFixture {
  explicit ShellFixture(const targets::Profile& build)
      : thread(clock),
        windows(clock, 240, 320),
        shell(windows, [this](const std::string& e) { events.push_back(e); }) {
    thread.Bind();
    Screens::Settings settings;
    settings.layout = build.screens;
    settings.trace = &trace;
    settings.sh_full_screen = [this](ui::Window window, std::uint32_t flags) {
      return shell.SHFullScreen(window, flags);
    };
    screens = std::make_unique<Screens>(windows, settings);
    dialog = screens->CreateScreen(ui::kNoWindow);
    screens->Place(dialog, Screens::Dialog::kStatus);
    screens->SetStatusDialog(dialog);
    screens->LayoutStatusScreen(dialog, {L"RLIFT v 0.92", L"", L"", L"", L"Status:", L"", L"", L""},
                                L"ABORT", L"RETRY");
  }
  bool ShellShown() const {
    return windows.IsVisible(shell.task_bar()) || windows.IsVisible(shell.sip_button());
  }

  terminal::SimulatedClock clock;
  terminal::ClockThread thread;
  ui::WindowSystem windows;
  std::vector<std::string> events;
  ui::ShellScreen shell;
  MemoryTrace trace;
  std::unique_ptr<Screens> screens;
  ui::Window dialog = ui::kNoWindow;
};

TEST(RliftLShellScreen, HidesTheShellWhileTheStatusDialogIsShownAndRestoresIt) {
  ShellFixture f(targets::kRliftL);
  EXPECT_FALSE(f.ShellShown());
  EXPECT_FALSE(f.shell.start_icon_visible());
  EXPECT_EQ(f.windows.Position(f.dialog), (ui::Rect{0, 0, 240, 320}));
  // Once on the first layout and once more half a second later.
  EXPECT_EQ(f.events, (std::vector<std::string>{"SHFullScreen 0x2A", "SHFullScreen 0x2A"}));
  EXPECT_NE(f.trace.Joined().find("rlift MakeFullScreen\r\n"), std::string::npos);

  // The shell puts its bars back (an application that was closed showed
  // them); the next full-screen step hides them again.
  f.shell.SHFullScreen(f.dialog, ui::ShellScreen::kShowTaskBar | ui::ShellScreen::kShowSipButton);
  ASSERT_TRUE(f.ShellShown());
  f.screens->MakeFullScreen();
  EXPECT_FALSE(f.ShellShown());

  f.screens->RestoreShell();
  EXPECT_TRUE(f.windows.IsVisible(f.shell.task_bar()));
  EXPECT_TRUE(f.windows.IsVisible(f.shell.sip_button()));
}

TEST(RliftLShellScreen, TheReferenceFormLeavesTheShellAlone) {
  ShellFixture f(targets::kReference);
  EXPECT_TRUE(f.ShellShown());
  EXPECT_TRUE(f.events.empty());
  f.screens->RestoreShell();
  EXPECT_TRUE(f.events.empty());
}

}  // namespace
}  // namespace client::core
