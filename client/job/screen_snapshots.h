// When rlift-f saves the terminal's screen as a PNG.  A status change that
// starts a new step (a new first line) is saved at once, so every screen a
// person would have seen is kept; progress texts that only move the second
// line are saved at most once per interval on the terminal's clock, so a
// large fetch reporting each block does not rewrite the picture thousands of
// times.  The final screen is saved by the caller regardless.
#pragma once

#include <optional>
#include <string>

#include "platform/device/terminal/clock.h"

namespace client::core {

class ScreenSnapshots {
 public:
  using Milliseconds = platform::device::terminal::Milliseconds;
  static constexpr Milliseconds kProgressInterval{500};

  explicit ScreenSnapshots(const platform::device::terminal::Clock& clock, Milliseconds interval = kProgressInterval)
      : clock_(clock), interval_(interval) {}

  // True when the screen with these status lines is to be saved now; the
  // caller then saves it.
  bool ShouldSave(const std::wstring& line1) {
    const Milliseconds now = clock_.Now();
    const bool new_step = !last_line1_ || *last_line1_ != line1;
    if (!new_step && last_save_ && now - *last_save_ < interval_) {
      return false;
    }
    last_line1_ = line1;
    last_save_ = now;
    return true;
  }

 private:
  const platform::device::terminal::Clock& clock_;
  Milliseconds interval_;
  std::optional<std::wstring> last_line1_;
  std::optional<Milliseconds> last_save_;
};

}  // namespace client::core
