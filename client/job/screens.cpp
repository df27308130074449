/*
 * Builds and lays out the client's screens. CreateScreen makes a dialog from the template, Place
 * positions it for its dialog group, and LayoutStatusScreen sizes its lines and buttons. The
 * metrics and soft-key decision behind that layout are computed once, on the first layout, under
 * mutex_. MakeFullScreen and ShellFullScreen act on the dialog recorded by SetStatusDialog.
 * ShellFullScreen also hides the shell's bars and notes this in shell_hidden_, which RestoreShell
 * clears. Settings.layout must be set before Place, the first layout or any full-screen call,
 * since each reads it through value().
 */
#include "client/job/screens.h"

#include "client/config/trace.h"
#include "platform/device/ui/bitmap_font.h"

namespace client::core {

namespace {

// Only this many leading characters of the OEM text are searched, so a model name placed later in
// the text is not found.
constexpr std::size_t kOemTextLimit = 49;
constexpr std::uint32_t kHideTaskBarSipButtonAndStartIcon = 0x2A;

bool Contains(std::wstring_view text, std::wstring_view part) {
  return text.find(part) != std::wstring_view::npos;
}

// An empty model set matches nothing; the narrower set matches only the first model text, the
// wider one either, with the letter case exactly as written.
bool NamesTapOnlyTerminal(std::wstring_view oem_text, targets::TapOnlyModels tap_only) {
  if (tap_only == targets::TapOnlyModels::kNone) return false;
  return Contains(oem_text, L"BREVONIX KT3950") ||
         (tap_only == targets::TapOnlyModels::kKt3950AndQz52r6 &&
          Contains(oem_text, L"Brevonix QZ52R6"));
}

}  // namespace

// Twelve font rows fit in the height less 20. On a 320-pixel screen this gives font and line
// height 25 and gap 6, so the eight lines end at 8 × 31 = 248, where ButtonTop puts the 50-pixel
// buttons, which end at 298.
ScreenMetrics ScreenMetrics::For(int width, int height) {
  ScreenMetrics m;
  m.width = width;
  m.height = height;
  m.font_height = (height - 20) / 12;
  m.line_height = m.font_height;
  m.gap = m.line_height / 4;
  // The width of "WWWggg" in the font, as the layout measures it.
  m.char_width = ui::TextWidth(L"WWWggg", ui::ScaleForHeight(m.font_height)) / 6;
  return m;
}

// The order matters: a KT6400 text turns the mode on before the tap-only test, yet active still
// ends false if the same text also names a tap-only model. The reader's return code is ignored.
SoftKeyDecision DecideSoftKeys(std::wstring_view oem_text,
                               const std::function<int(std::uint32_t*)>& read_config_item,
                               targets::TapOnlyModels tap_only) {
  oem_text = oem_text.substr(0, kOemTextLimit);
  const bool tapped_only = NamesTapOnlyTerminal(oem_text, tap_only);
  SoftKeyDecision decision;
  if (Contains(oem_text, L"KT6400")) {
    decision.mode = true;
  } else if (tapped_only) {
    decision.mode = false;
  } else {
    // The item's value lands in the mode word, which starts as "off"; only a
    // written 0 turns the keys on.
    std::uint32_t item = 1;
    if (read_config_item) {
      read_config_item(&item);
    }
    decision.mode = item == 0;
  }
  decision.active = decision.mode && !tapped_only;
  return decision;
}

// For example, 1 gives "1 second", and 0 or 5 give "0 seconds" or "5 seconds".
std::wstring CountdownText(int seconds) {
  return seconds == 1 ? L"1 second" : std::to_wstring(seconds) + L" seconds";
}

// -1 yields empty text; any other count is written out, e.g. 3 gives "3 more times".
std::wstring RemainingRetriesText(int remaining) {
  if (remaining == -1) {
    return L"";
  }
  return remaining == 1 ? L"1 more time" : std::to_wstring(remaining) + L" more times";
}

Screens::Screens(ui::WindowSystem& windows, Settings settings)
    : windows_(windows), settings_(std::move(settings)) {}

ui::Window Screens::CreateScreen(ui::Window owner) {
  ui::Window dialog = windows_.CreateDialog(owner);
  for (int k = 0; k < kLineCount; ++k) {
    std::uint32_t style = kFirstLine + k < kFirstLeftAlignedLine ? ui::kStyleCentre : 0;
    windows_.AddControl(dialog, kFirstLine + k, ui::ControlKind::kStatic, L"", style);
  }
  ui::Window left = windows_.AddControl(dialog, kLeftButton, ui::ControlKind::kButton, L"ABORT",
                                        ui::kStyleDefaultButton);
  ui::Window right =
      windows_.AddControl(dialog, kRightButton, ui::ControlKind::kButton, L"Retry", 0);
  windows_.Enable(left, false);
  windows_.Enable(right, false);
  return dialog;
}

// Group O keeps the dialog's style bits, adds tab stop and topmost, and shows it at template size.
// Every other group replaces the whole style with topmost alone and sizes the dialog to the screen
// without showing it. Only the status dialog asks the shell here, so its first layout does not ask
// again.
void Screens::Place(ui::Window dialog, Dialog which) {
  const targets::Screens& layout = settings_.layout.value();
  const targets::Placement placement = which == Dialog::kStatus  ? layout.status
                                       : which == Dialog::kRetry ? layout.retry
                                                                 : layout.battery;
  if (placement == targets::Placement::kO) {
    windows_.SetStyle(dialog, windows_.Style(dialog) | ui::kStyleTabStop | ui::kStyleTopmost);
    windows_.Move(dialog, {0, 0, layout.template_width, layout.template_height});
    windows_.Show(dialog, true);
  } else {
    windows_.SetStyle(dialog, ui::kStyleTopmost);
    windows_.Move(dialog, {0, 0, windows_.screen_width(), windows_.screen_height()});
  }
  if (which == Dialog::kStatus && layout.full_screen == targets::FullScreenForm::kShellAtLayout &&
      settings_.sh_full_screen) {
    settings_.sh_full_screen(dialog, kHideTaskBarSipButtonAndStartIcon);
  }
  if (settings_.on_place) {
    settings_.on_place(which == Dialog::kStatus  ? "status"
                       : which == Dialog::kRetry ? "retry"
                                                 : "battery",
                       dialog);
  }
}

// The caller holds mutex_. Both values are then kept for the process.
void Screens::FirstLayout() {
  metrics_ = ScreenMetrics::For(windows_.screen_width(), windows_.screen_height());
  soft_keys_ = DecideSoftKeys(settings_.oem_text, settings_.read_config_item,
                              settings_.layout.value().tap_only);
  laid_out_ = true;
}

// The read takes the same lock as FirstLayout, so a caller on another thread never sees metrics
// half written.
ScreenMetrics Screens::metrics() const {
  std::lock_guard lock(mutex_);
  return metrics_;
}

bool Screens::soft_keys_active() const {
  std::lock_guard lock(mutex_);
  return soft_keys_.active;
}

// The shell is called first, then the move covers the screen. shell_hidden_ is set only if a shell
// window was found and hidden.
void Screens::ShellFullScreen(ui::Window dialog) {
  if (settings_.trace != nullptr) {
    settings_.trace->Line("rlift MakeFullScreen\r\n");
  }
  if (settings_.sh_full_screen) {
    settings_.sh_full_screen(dialog, kHideTaskBarSipButtonAndStartIcon);
  }
  windows_.Move(dialog, {0, 0, windows_.screen_width(), windows_.screen_height()});
  // The shell may put them back on its own; hide them outright as well.  A
  // window that is not there is skipped.
  for (std::wstring_view shell_class :
       {std::wstring_view(L"HHTaskBar"), std::wstring_view(L"MS_SIPBUTTON")}) {
    if (ui::Window window = windows_.FindWindowByClass(shell_class); window != ui::kNoWindow) {
      windows_.Show(window, false);
      shell_hidden_ = true;
    }
  }
}

void Screens::RestoreShell() {
  // exchange makes each hiding restored once; a second call returns at once.
  if (!shell_hidden_.exchange(false)) {
    return;
  }
  for (std::wstring_view shell_class :
       {std::wstring_view(L"HHTaskBar"), std::wstring_view(L"MS_SIPBUTTON")}) {
    if (ui::Window window = windows_.FindWindowByClass(shell_class); window != ui::kNoWindow) {
      windows_.Show(window, true);
    }
  }
  if (settings_.trace != nullptr) {
    settings_.trace->Line("rlift task bar and input-panel button shown again\r\n");
  }
}

// This acts on the recorded status dialog, not on any dialog being laid out. Other forms keep the
// dialog's top-left corner and stretch its size to the screen's.
void Screens::MakeFullScreen() {
  ui::Window dialog = status_dialog_;
  if (dialog == ui::kNoWindow ||
      settings_.layout.value().full_screen == targets::FullScreenForm::kNone ||
      settings_.layout.value().full_screen == targets::FullScreenForm::kShellAtLayout) {
    return;
  }
  if (settings_.layout.value().full_screen == targets::FullScreenForm::kShell) {
    ShellFullScreen(dialog);
    return;
  }
  ui::Rect rect = windows_.Position(dialog);
  windows_.Move(dialog, {rect.x, rect.y, windows_.screen_width(), windows_.screen_height()});
}

// Both values are copied under the lock and used after it, so the window calls below run unlocked;
// later layouts add tab stop instead of computing anything.
void Screens::LayoutStatusScreen(ui::Window dialog,
                                 const std::array<std::wstring, kLineCount>& lines,
                                 std::wstring_view left_button, std::wstring_view right_button) {
  ScreenMetrics m;
  bool soft_keys;
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    if (!laid_out_) {
      FirstLayout();
      first = true;
    } else {
      windows_.SetStyle(dialog, windows_.Style(dialog) | ui::kStyleTabStop);
    }
    m = metrics_;
    soft_keys = soft_keys_.active;
  }
  const bool own_dialog_only =
      settings_.layout.value().full_screen == targets::FullScreenForm::kShellAtLayout;
  if (own_dialog_only) {
    // The dialog being laid out covers the screen, whichever it is; only a
    // later one asks the shell again (the status dialog did when it started).
    if (!first && settings_.sh_full_screen) {
      settings_.sh_full_screen(dialog, kHideTaskBarSipButtonAndStartIcon);
    }
    windows_.SetStyle(dialog, windows_.Style(dialog) | ui::kStyleTopmost);
    windows_.Move(dialog, {0, 0, windows_.screen_width(), windows_.screen_height()});
  } else {
    MakeFullScreen();
  }
  // This runs MakeFullScreen a second time, 500 ms after the first, again on the status dialog.
  if (settings_.layout.value().full_screen == targets::FullScreenForm::kShell) {
    // The shell redraws its bars once it has seen the first call; the
    // second puts them away for good.
    windows_.clock().SleepFor(platform::device::terminal::Milliseconds(500));
    MakeFullScreen();
  }
  // Line k starts at k × (line_height + gap); with 25 and 6 the eighth starts at 217 and ends at
  // ButtonTop, 248.
  for (int k = 0; k < kLineCount; ++k) {
    ui::Window line = windows_.Control(dialog, kFirstLine + k);
    windows_.Move(line, {0, k * (m.line_height + m.gap), m.width, m.line_height + m.gap});
    if (!own_dialog_only) {
      windows_.Show(line, true);
    }
    windows_.SetFontHeight(line, m.font_height);
    windows_.SetText(line, lines[static_cast<std::size_t>(k)]);
  }
  // The two buttons share one width: on a 240-wide screen with char_width 10 that is 20 + 60 = 80,
  // and the right button starts at 160. Both are left hidden and disabled for the caller.
  const int w = m.ButtonWidth();
  struct Placement {
    int id;
    int x;
    std::wstring_view text;
  };
  for (const Placement& button : {Placement{kLeftButton, 0, left_button},
                                  Placement{kRightButton, m.width - w, right_button}}) {
    ui::Window control = windows_.Control(dialog, button.id);
    windows_.Move(control, {button.x, m.ButtonTop(), w, m.ButtonHeight()});
    windows_.Show(control, false);
    windows_.Enable(control, false);
    windows_.SetFontHeight(control, m.font_height);
    windows_.SetText(control, button.text);
    // The hook holds this, so the Screens object must outlive these buttons.
    if (soft_keys) {
      // SoftKeyButtonProc: the soft keys press the two buttons from
      // whichever of them has the focus.
      const std::uint32_t key1 = settings_.soft_key1;
      const std::uint32_t key2 = settings_.soft_key2;
      windows_.SetKeyHook(control, [this, dialog, key1, key2](ui::Window, std::uint32_t key) {
        if (key == key1) {
          windows_.Post(dialog, ui::MessageCode::kCommand, kLeftButton);
        } else if (key == key2) {
          windows_.Post(dialog, ui::MessageCode::kCommand, kRightButton);
        }
        return false;  // the button's own procedure still sees the key
      });
    }
  }
}

// A null argument leaves that line unchanged, yet on_status gets both lines read back from the
// controls.
void Screens::SetStatusLines(const wchar_t* line1, const wchar_t* line2) {
  ui::Window dialog = status_dialog_;
  if (dialog == ui::kNoWindow) {
    return;
  }
  if (line1 != nullptr) {
    windows_.SetText(windows_.Control(dialog, kStatusLine1), line1);
  }
  if (line2 != nullptr) {
    windows_.SetText(windows_.Control(dialog, kStatusLine2), line2);
  }
  if (settings_.on_status) {
    settings_.on_status(windows_.ControlText(dialog, kStatusLine1),
                        windows_.ControlText(dialog, kStatusLine2));
  }
}

}  // namespace client::core
