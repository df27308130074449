// The shell's part of the screen on a terminal with the hand-held shell:
// the task bar (window class "HHTaskBar", a strip along the top) and the
// input-panel button (class "MS_SIPBUTTON", at the bottom right), and
// SHFullScreen, by which a program hides or shows them and the start icon
// for its own window.  Programs find the two windows by class, as on the
// device, and may hide or move them themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/device/ui/window_system.h"

namespace platform::device::ui {

class ShellScreen {
 public:
  static constexpr std::wstring_view kTaskBarClass = L"HHTaskBar";
  static constexpr std::wstring_view kSipButtonClass = L"MS_SIPBUTTON";
  static constexpr int kTaskBarHeight = 26;
  static constexpr int kSipButtonWidth = 24;

  // SHFullScreen's flags.
  static constexpr std::uint32_t kShowTaskBar = 0x01;
  static constexpr std::uint32_t kHideTaskBar = 0x02;
  static constexpr std::uint32_t kShowSipButton = 0x04;
  static constexpr std::uint32_t kHideSipButton = 0x08;
  static constexpr std::uint32_t kShowStartIcon = 0x10;
  static constexpr std::uint32_t kHideStartIcon = 0x20;

  // Opens the two shell windows, visible, on `windows`; every SHFullScreen
  // call is told to `event` ("SHFullScreen 0x2A") when one is given.
  explicit ShellScreen(WindowSystem& windows,
                       std::function<void(const std::string&)> event = nullptr);

  // As the shell's SHFullScreen: false for a window that does not exist;
  // each hide flag hides its part, each show flag shows it.
  bool SHFullScreen(Window window, std::uint32_t flags);

  Window task_bar() const { return task_bar_; }
  Window sip_button() const { return sip_button_; }
  bool start_icon_visible() const { return start_icon_visible_; }
  int calls() const { return calls_; }

 private:
  WindowSystem& windows_;
  Window task_bar_;
  Window sip_button_;
  std::function<void(const std::string&)> event_;
  std::atomic<bool> start_icon_visible_{true};
  std::atomic<int> calls_{0};
};

}  // namespace platform::device::ui
