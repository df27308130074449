#include "client/targets/rlift_c/startup.h"

namespace client::targets::rlift_c {

int WinMain(StartupEnvironment& env) {
  if (std::uint32_t first = env.applications.FindWindowByClass(kMainWindowClass); first != 0) {
    // The running instance's window comes to the front; this one leaves the
    // lights and AlertTray alone.
    env.applications.SetForegroundWindow(first);
    return kExitOtherInstance;
  }
  if (env.os_major < 7) {
    return kExitOldSystem;
  }
  env.alert_tray.StopAlertTray();
  env.clock.SleepFor(kStartupStep);
  env.leds.LedsOff();
  env.clock.SleepFor(kStartupStep);
  env.leds.LedsOn();
  env.clock.SleepFor(kStartupStep);

  if (env.load_config() != 0) {
    // The LED error leaves -1 as the job result, which is the exit code.
    env.led_errors.ShowLedError(indicators::kLedMaskAny);
  } else if (!env.run_main_window()) {
    return kExitNoMainWindow;
  }
  env.clean_up();
  env.leds.LedsOff();
  env.alert_tray.StartAlertTray();
  return env.job_result();
}

}  // namespace client::targets::rlift_c
