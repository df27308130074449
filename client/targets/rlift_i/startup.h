// rlift-i's process shell.  After the single-instance check, the library
// builds' system rule and the version trace, it reads the configuration,
// stops AlertTray, maps the board LEDs and runs their self-test (on, off,
// on, off, a second each); a configuration error then blinks all three LEDs
// (no "Config error" box) and ends with -1.  At the end the system
// configuration is put back, the LEDs go dark and AlertTray is started
// again, also after a configuration error.
#pragma once

#include <cstdint>
#include <functional>

#include "client/config/error_codes.h"
#include "client/indicators/alert_tray.h"
#include "client/indicators/led_errors.h"
#include "client/indicators/status_leds.h"
#include "platform/device/terminal/clock.h"

namespace client::targets::rlift_i {

constexpr int kExitOtherInstance = core::kExitFailed;
constexpr int kExitOldSystem = core::kExitOldSystem;
constexpr int kExitConfigFailed = core::kExitFailed;
constexpr int kExitNoMainWindow = core::kExitFailed;
constexpr platform::device::terminal::Milliseconds kAfterAlertTrayStop{1000};
constexpr platform::device::terminal::Milliseconds kSelfTestStep{1000};

struct StartupEnvironment {
  platform::device::terminal::Clock& clock;
  bool other_instance;
  // Brings the running instance's main window to the front.
  std::function<void()> bring_other_instance_forward;
  bool system_runs;  // the library builds' operating-system rule
  // "RomLift Version %s"
  std::function<void()> trace_version;
  indicators::RegisterStatusLeds& leds;
  indicators::LedErrors& led_errors;
  // Waits for the last blinking error to end, so nothing else drives the
  // LEDs when they are switched off.
  std::function<void()> end_led_errors;
  indicators::AlertTray& alert_tray;
  // Reads the configuration; 0 or its error code.
  std::function<int()> load_config;
  // Creates the main window and runs the status dialog and its message loop;
  // false when the main window cannot be created.
  std::function<bool()> run_main_window;
  // Puts back the saved system configuration.
  std::function<void()> clean_up;
  std::function<int()> job_result;
};

// The process exit code.
int WinMain(StartupEnvironment& environment);

}  // namespace client::targets::rlift_i
