/*
 * Puts the shell's task bar and input-panel button on the screen as two ownerless dialogs found by
 * class, and carries out SHFullScreen against them. The call toggles those windows' visibility
 * through the window system and keeps the start icon as a flag. Each successful call is counted
 * and reported to the optional event callback.
 */
#include "platform/device/ui/shell_full_screen.h"

#include <cstdio>
#include <string>

namespace platform::device::ui {

ShellScreen::ShellScreen(WindowSystem& windows, std::function<void(const std::string&)> event)
    : windows_(windows),
      task_bar_(windows.CreateDialog(kNoWindow, kTaskBarClass)),
      sip_button_(windows.CreateDialog(kNoWindow, kSipButtonClass)),
      event_(std::move(event)) {
  // On a 240x320 panel the task bar spans {0,0,240,26} and the button sits at {216,294,24,26}.
  const int width = windows.screen_width();
  const int height = windows.screen_height();
  windows.Move(task_bar_, {0, 0, width, kTaskBarHeight});
  windows.Move(sip_button_,
               {width - kSipButtonWidth, height - kTaskBarHeight, kSipButtonWidth, kTaskBarHeight});
  windows.Show(task_bar_, true);
  windows.Show(sip_button_, true);
}

// The window argument is only checked for existence. Every flag acts on the shared shell windows,
// not on that window.
bool ShellScreen::SHFullScreen(Window window, std::uint32_t flags) {
  if (!windows_.Exists(window)) {
    return false;
  }
  // Show is applied after hide for each part, so when both flags are set the part ends up shown.
  if (flags & kHideTaskBar) windows_.Show(task_bar_, false);
  if (flags & kShowTaskBar) windows_.Show(task_bar_, true);
  if (flags & kHideSipButton) windows_.Show(sip_button_, false);
  if (flags & kShowSipButton) windows_.Show(sip_button_, true);
  if (flags & kHideStartIcon) start_icon_visible_ = false;
  if (flags & kShowStartIcon) start_icon_visible_ = true;
  char text[64];
  // Formats as two hex digits at least; for example 0x2A gives "SHFullScreen 0x2A".
  std::snprintf(text, sizeof text, "SHFullScreen 0x%02X", static_cast<unsigned>(flags));
  // Counted only for an existing window, after the window check has passed.
  ++calls_;
  if (event_) {
    event_(text);
  }
  return true;
}

}  // namespace platform::device::ui
