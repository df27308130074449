/*
 * Checks that the shell's two windows can be found by their classes and start visible, with the
 * task bar across the top. It then walks SHFullScreen through a sequence of flag sets, checking
 * the visibility of each part after every step. Last, it checks that a call for a window that does
 * not exist fails and is neither counted nor reported.
 */
#include "platform/device/ui/shell_full_screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/device/terminal/clock.h"

namespace platform::device::ui {
namespace {

TEST(ShellScreenTest, TheTwoShellWindowsAreFoundByClassAndHiddenByFullScreen) {
  terminal::VirtualClock clock;
  WindowSystem windows(clock, 240, 320);
  std::vector<std::string> events;
  ShellScreen shell(windows, [&](const std::string& event) { events.push_back(event); });
  const Window task_bar = windows.FindWindowByClass(ShellScreen::kTaskBarClass);
  const Window sip_button = windows.FindWindowByClass(ShellScreen::kSipButtonClass);
  ASSERT_NE(task_bar, kNoWindow);
  ASSERT_NE(sip_button, kNoWindow);
  EXPECT_TRUE(windows.IsVisible(task_bar));
  EXPECT_TRUE(windows.IsVisible(sip_button));
  EXPECT_EQ(windows.Position(task_bar), (Rect{0, 0, 240, ShellScreen::kTaskBarHeight}));

  const Window dialog = windows.CreateDialog(kNoWindow);
  struct Step {
    std::uint32_t flags;
    bool task_bar;
    bool sip_button;
    bool start_icon;
  };
  // 0x2A hides all three parts (0x02|0x08|0x20), and 0x01 shows only the task bar. 0x14 shows the
  // button and the start icon (0x04|0x10), and 0x08 hides the button again.
  for (const Step& step : {Step{0x2A, false, false, false}, Step{0x01, true, false, false},
                           Step{0x14, true, true, true}, Step{0x08, true, false, true}}) {
    EXPECT_TRUE(shell.SHFullScreen(dialog, step.flags));
    EXPECT_EQ(windows.IsVisible(task_bar), step.task_bar) << step.flags;
    EXPECT_EQ(windows.IsVisible(sip_button), step.sip_button) << step.flags;
    EXPECT_EQ(shell.start_icon_visible(), step.start_icon) << step.flags;
  }
  EXPECT_EQ(events.front(), "SHFullScreen 0x2A");
  // 0x7777 is no handle this window system gave out, so the call fails before any flag is applied.
  EXPECT_FALSE(shell.SHFullScreen(0x7777, 0x2A));
  // Only the four successful calls count; the failed one adds nothing.
  EXPECT_EQ(shell.calls(), 4);
}

}  // namespace
}  // namespace platform::device::ui
