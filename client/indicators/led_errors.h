// LED errors: the lights of a failure's kind blink, 500 ms lit and 500 ms
// dark, until the person at the terminal acknowledges the message box
// "Acknowledge LED Error"; within one cycle after that every light is dark.
//
// ShowLedError holds its caller (the start-up thread, the job thread or the
// watcher) in the box while a blink thread drives the lights; afterwards a
// reaper thread waits for the blink thread to end, so the caller goes on at
// once.  `ledBlinking` is the blink thread's only signal and is atomic.  An
// error that follows another one first waits for the earlier blink thread
// (which ends within one cycle of its acknowledgement), so two blinkers
// never drive the lights at once.
//
// Every thread here counts on the program's clock; the threads that call
// ShowLedError and destroy the object must count on it too (ClockThread).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "client/indicators/status_leds.h"
#include "platform/device/terminal/clock.h"
#include "platform/device/ui/window_system.h"

namespace client::indicators {

inline constexpr wchar_t kLedErrorText[] = L"Acknowledge LED Error";
inline constexpr wchar_t kLedErrorCaption[] = L"Update Error";
constexpr platform::device::terminal::Milliseconds kBlinkHalfCycle{500};

class LedErrors {
 public:
  // `set_job_result` receives -1 at every error (the job result of a run
  // that showed one).
  LedErrors(StatusLeds& leds, platform::device::ui::WindowSystem& windows,
            platform::device::terminal::Clock& clock, std::function<void(int)> set_job_result);
  // Waits for the last blink thread to end.
  ~LedErrors();
  LedErrors(const LedErrors&) = delete;
  LedErrors& operator=(const LedErrors&) = delete;

  // Returns when the person has acknowledged the error.
  void ShowLedError(int mask);

  bool ledBlinking() const { return ledBlinking_.load(); }

 private:
  void LedBlinkThread(int mask);
  void LedBlinkReaper(platform::device::terminal::ClockedThread blinker);
  void WaitForLastBlinker();

  StatusLeds& leds_;
  platform::device::ui::WindowSystem& windows_;
  platform::device::terminal::Clock& clock_;
  std::function<void(int)> set_job_result_;
  std::atomic<bool> ledBlinking_{false};
  std::mutex reaper_mutex_;
  platform::device::terminal::ClockedThread
      reaper_;  // of the last error; ends once its blinker has
};

}  // namespace client::indicators
