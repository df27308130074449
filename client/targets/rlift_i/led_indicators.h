// rlift-i's lights: the board's three status LEDs and the notification
// application AlertTray, which the start-up stops before it maps the LEDs
// and starts again at the very end (startup.h).  In the job, LED errors at
// each failure point take the place of boxes and screens.  A connection
// failure blinks the connection light and never leads to an automatic
// retry; a low battery blinks the battery light; a flash buffer that cannot
// be had blinks the space light; a missing package, a file of the wrong size
// and a region the library did not write blink all three.  A failed run then
// ends as rlift-c's watcher decides.
#pragma once

#include <memory>

#include "client/indicators/alert_tray.h"
#include "client/indicators/led_errors.h"
#include "client/indicators/status_leds.h"
#include "client/targets/client_program.h"
#include "platform/device/hardware/board_leds.h"
#include "platform/device/terminal/applications.h"

namespace client::targets::rlift_i {

// The mask of the LED error a failure point shows; 0 for none.
int LedMaskForFailure(JobFailure where);

// What the start-up and the job's lights share for the life of the process.
// The board's writes go to the terminal's event log ("board"), AlertTray's
// stop and start to it as "process" events.  AlertTray runs on the terminal
// when its program "\Windows\Startup\AlertTray.exe" is there.
class BoardLights {
 public:
  explicit BoardLights(BuildContext& context);
  // Waits for a blinking error to end.
  ~BoardLights();
  BoardLights(const BoardLights&) = delete;
  BoardLights& operator=(const BoardLights&) = delete;

  indicators::RegisterStatusLeds& leds() { return leds_; }
  indicators::LedErrors& led_errors() { return *led_errors_; }
  // Waits for a blinking error to end; no LED error can be shown after it.
  void EndLedErrors() { led_errors_.reset(); }
  indicators::AlertTray& alert_tray() { return alert_tray_; }
  platform::device::terminal::DeviceApplications& applications() { return applications_; }

 private:
  platform::device::hardware::LedBoard board_;
  indicators::RegisterStatusLeds leds_;
  platform::device::terminal::DeviceApplications applications_;
  indicators::AlertTray alert_tray_;
  std::unique_ptr<indicators::LedErrors> led_errors_;
};

class LedIndicators final : public Indicators {
 public:
  explicit LedIndicators(BoardLights& lights) : lights_(lights) {}

  void JobStarted() override {}
  void Flashing(bool) override {}
  void JobEnded(int) override {}
  void LowBattery() override;
  bool FailureShown(JobFailure where, int code, bool network_error) override;
  AfterFailedRun FailedRunEnded(FailedRun& run) override;

 private:
  BoardLights& lights_;
};

}  // namespace client::targets::rlift_i
