// rlift-i's lights: the board's three status LEDs, mapped and tested once
// before the job, and its LED errors at each failure point of the job in
// place of boxes and screens.  A connection failure blinks the connection
// light and never leads to an automatic retry; a low battery blinks the
// battery light; a flash buffer that cannot be had blinks the space light;
// a missing package, a file of the wrong size and a region the library did
// not write blink all three.  A failed run then ends as rlift-c's watcher
// decides.
#pragma once

#include <memory>

#include "client/indicators/led_errors.h"
#include "client/indicators/status_leds.h"
#include "client/targets/client_program.h"
#include "platform/device/hardware/board_leds.h"

namespace client::targets::rlift_i {

// The mask of the LED error a failure point shows; 0 for none.
int LedMaskForFailure(JobFailure where);

class LedIndicators final : public Indicators {
 public:
  // Maps the LED windows and runs the self-test (on, off, on, off, a second
  // each).  The board's writes go to the terminal's event log ("board").
  explicit LedIndicators(BuildContext& context);
  // Waits for a blinking error to end, then darkens every light.
  ~LedIndicators() override;

  void JobStarted() override {}
  void Flashing(bool) override {}
  void JobEnded(int) override {}
  void LowBattery() override;
  bool FailureShown(JobFailure where, int code, bool network_error) override;
  AfterFailedRun FailedRunEnded(FailedRun& run) override;

 private:
  platform::device::hardware::LedBoard board_;
  indicators::RegisterStatusLeds leds_;
  std::unique_ptr<indicators::LedErrors> led_errors_;
};

}  // namespace client::targets::rlift_i
