/*
 * Blinks the status lights of an error until its message box is acknowledged. A blink thread loops
 * on an atomic flag, and a reaper thread joins that blink thread so the caller is not held.
 */
#include "client/indicators/led_errors.h"

namespace client::indicators {

namespace terminal = platform::device::terminal;
namespace ui = platform::device::ui;

LedErrors::LedErrors(StatusLeds& leds, ui::WindowSystem& windows, terminal::Clock& clock,
                     std::function<void(int)> set_job_result)
    : leds_(leds), windows_(windows), clock_(clock), set_job_result_(std::move(set_job_result)) {}

LedErrors::~LedErrors() { WaitForLastBlinker(); }

void LedErrors::WaitForLastBlinker() {
  // The reaper is moved out under the lock and joined outside it, so the join does not hold the
  // mutex that the next error needs.
  terminal::ClockedThread last;
  {
    std::lock_guard lock(reaper_mutex_);
    last = std::move(reaper_);
  }
  last.Join();
}

void LedErrors::ShowLedError(int mask) {
  if (set_job_result_) {
    set_job_result_(-1);
  }
  WaitForLastBlinker();
  // Set before the blinker starts, so its loop sees true at its first check.
  ledBlinking_ = true;
  terminal::ClockedThread blinker(clock_, [this, mask] { LedBlinkThread(mask); });
  windows_.MessageBox(ui::MessageBoxRecord{ui::kNoWindow, kLedErrorText, kLedErrorCaption, true});
  ledBlinking_ = false;
  // The blinker is handed to a reaper that joins it, so this call returns without waiting out up
  // to one more cycle.
  terminal::ClockedThread reaper(clock_, [this, blinker = std::move(blinker)]() mutable {
    LedBlinkReaper(std::move(blinker));
  });
  std::lock_guard lock(reaper_mutex_);
  reaper_ = std::move(reaper);
}

void LedErrors::LedBlinkThread(int mask) {
  if (!leds_.Available()) {
    return;
  }
  leds_.BlinkStart();
  // The flag is looked at once per cycle, so the thread ends within a cycle
  // of the acknowledgement, with every light dark.
  while (ledBlinking_) {
    leds_.BlinkLit(mask);
    clock_.SleepFor(kBlinkHalfCycle);
    leds_.BlinkDark();
    clock_.SleepFor(kBlinkHalfCycle);
  }
}

void LedErrors::LedBlinkReaper(terminal::ClockedThread blinker) { blinker.Join(); }

}  // namespace client::indicators
