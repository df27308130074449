#include "client/indicators/led_errors.h"

namespace client::indicators {

namespace terminal = platform::device::terminal;
namespace ui = platform::device::ui;

LedErrors::LedErrors(StatusLeds& leds, ui::WindowSystem& windows, terminal::Clock& clock,
                     std::function<void(int)> set_job_result)
    : leds_(leds), windows_(windows), clock_(clock), set_job_result_(std::move(set_job_result)) {}

LedErrors::~LedErrors() {
  WaitForLastBlinker();
}

void LedErrors::WaitForLastBlinker() {
  std::thread last;
  {
    std::lock_guard lock(reaper_mutex_);
    last = std::move(reaper_);
  }
  if (last.joinable()) {
    terminal::ClockBlocked blocked(clock_);
    last.join();
  }
}

void LedErrors::ShowLedError(int mask) {
  if (set_job_result_) {
    set_job_result_(-1);
  }
  WaitForLastBlinker();
  ledBlinking_ = true;
  terminal::ClockThread blink_token(clock_);
  std::thread blinker([this, mask, token = std::move(blink_token)]() mutable {
    token.Bind();
    LedBlinkThread(mask);
  });
  windows_.MessageBox(ui::MessageBoxRecord{ui::kNoWindow, kLedErrorText, kLedErrorCaption, true});
  ledBlinking_ = false;
  terminal::ClockThread reaper_token(clock_);
  std::thread reaper([this, blinker = std::move(blinker), token = std::move(reaper_token)]() mutable {
    token.Bind();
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

void LedErrors::LedBlinkReaper(std::thread blinker) {
  terminal::ClockBlocked blocked(clock_);
  blinker.join();
}

}  // namespace client::indicators
