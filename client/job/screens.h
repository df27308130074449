// The client's three full-screen screens (status, battery, automatic retry),
// all made from one template of eight text lines and two buttons, their
// layout, the soft keys and the two status lines the job writes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/config/profile.h"
#include "platform/device/ui/window_system.h"

namespace client::core {

namespace ui = platform::device::ui;
class Trace;

constexpr const char* kClientVersion = "0.93";  // the reference build's

// Control numbers of the screen template.
constexpr int kFirstLine = 1050;  // eight lines, 1050 to 1057
constexpr int kLineCount = 8;
constexpr int kFirstLeftAlignedLine = 1054;  // the template centres the lines above it
constexpr int kStatusLine1 = 1055;
constexpr int kStatusLine2 = 1056;
constexpr int kLastLine = 1057;
constexpr int kLeftButton = 1058;
constexpr int kRightButton = 1059;

// Timers of the screens.
constexpr std::uint32_t kTimerWelcome = 1;    // status: keep in front of the welcome screen
constexpr std::uint32_t kTimerCountdown = 1;  // retry: one second of the countdown
constexpr std::uint32_t kTimerSoftKeyFocus = 10;

// Line height, gap and character width for a screen, from the font the
// first layout creates.
struct ScreenMetrics {
  int width = 0;
  int height = 0;
  int font_height = 0;
  int line_height = 0;
  int gap = 0;
  int char_width = 0;

  static ScreenMetrics For(int width, int height);
  int ButtonWidth() const { return 2 * char_width + width / 4; }
  int ButtonHeight() const { return 2 * line_height; }
  int ButtonTop() const { return 8 * (line_height + gap); }
};

// Whether the terminal's soft keys drive the buttons, from its OEM text and
// (when that text names no known terminal) configuration item 7.
struct SoftKeyDecision {
  bool mode = false;    // the soft-key mode
  bool active = false;  // the buttons are subclassed
};
// `read_config_item` stands for ReadConfigManagerItem: it returns -1 when the
// configuration library is missing, and may write the item's value.
// `tap_only` names the models whose soft keys are never used.
SoftKeyDecision DecideSoftKeys(
    std::wstring_view oem_text, const std::function<int(std::uint32_t*)>& read_config_item,
    targets::TapOnlyModels tap_only = targets::TapOnlyModels::kKt3950AndQz52r6);

// Texts of the automatic-retry screen.
std::wstring CountdownText(int seconds);
std::wstring RemainingRetriesText(int remaining);

class Screens {
 public:
  struct Settings {
    std::wstring oem_text;  // SPI_GETOEMINFO; only the first 49 characters count
    std::function<int(std::uint32_t*)> read_config_item;  // none: the libraries are missing
    std::uint32_t soft_key1 = 123;
    std::uint32_t soft_key2 = 124;
    // Told each time the status lines change, e.g. to note it in the event
    // log and save the screen for a person.
    std::function<void(const std::wstring& line1, const std::wstring& line2)> on_status;
    // The build's placement of each dialog, its template size and how the
    // status dialog is made full screen, from its profile.  Screens without
    // it cannot be shown.
    std::optional<targets::Screens> layout;
    // The shell's SHFullScreen (window, flags), for the shell form; none on a
    // terminal without the hand-held shell.
    std::function<bool(ui::Window, std::uint32_t)> sh_full_screen;
    Trace* trace = nullptr;
    // Told where a dialog ("status", "retry" or "battery") was placed when
    // it started, e.g. to note it in the event log.
    std::function<void(std::string_view dialog, ui::Window window)> on_place;
  };

  enum class Dialog { kStatus, kRetry, kBattery };

  Screens(ui::WindowSystem& windows, Settings settings);

  ui::WindowSystem& windows() { return windows_; }

  // A screen of template 163, owned by `owner`, on the calling thread.
  ui::Window CreateScreen(ui::Window owner);
  // Places a new screen as the build places that dialog when it starts:
  // group N covers the screen, group O moves it to the top-left corner with
  // its template's size; both make it topmost.
  void Place(ui::Window dialog, Dialog which);

  void LayoutStatusScreen(ui::Window dialog, const std::array<std::wstring, kLineCount>& lines,
                          std::wstring_view left_button, std::wstring_view right_button);
  void SetStatusLines(const wchar_t* line1, const wchar_t* line2);
  void MakeFullScreen();
  // Shows the task bar and input-panel button again where the shell form
  // hid them (the client ends without a reboot).
  void RestoreShell();

  void SetStatusDialog(ui::Window dialog) { status_dialog_ = dialog; }
  ui::Window status_dialog() const { return status_dialog_; }
  ScreenMetrics metrics() const;
  bool soft_keys_active() const;

 private:
  void FirstLayout();  // under mutex_
  void ShellFullScreen(ui::Window dialog);

  ui::WindowSystem& windows_;
  Settings settings_;
  std::atomic<ui::Window> status_dialog_{ui::kNoWindow};
  mutable std::mutex mutex_;
  bool laid_out_ = false;
  ScreenMetrics metrics_;
  SoftKeyDecision soft_keys_;
  std::atomic<bool> shell_hidden_{false};
};

}  // namespace client::core
