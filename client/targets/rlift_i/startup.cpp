/*
 * Runs rlift-i's process in a fixed order: instance and system checks, the configuration read, the
 * AlertTray stop, the LED self-test, then either the job or an LED error. From the configuration
 * read on, every path ends in the same way: clean-up, the end of LED errors, dark LEDs, and
 * AlertTray started again.
 */
#include "client/targets/rlift_i/startup.h"

namespace client::targets::rlift_i {

int WinMain(StartupEnvironment& env) {
  // These early returns come before AlertTray or the LEDs are touched, so there is nothing to put
  // back.
  if (env.other_instance) {
    if (env.bring_other_instance_forward) {
      env.bring_other_instance_forward();
    }
    return kExitOtherInstance;
  }
  if (!env.system_runs) {
    return kExitOldSystem;
  }
  if (env.trace_version) {
    env.trace_version();
  }
  // The configuration result is held and acted on only after the self-test.
  const int config = env.load_config();
  env.alert_tray.StopAlertTray();
  env.clock.SleepFor(kAfterAlertTrayStop);
  env.leds.LedInit();
  env.leds.LedsOn();
  env.clock.SleepFor(kSelfTestStep);
  env.leds.LedsOff();
  env.clock.SleepFor(kSelfTestStep);
  env.leds.LedsOn();
  env.clock.SleepFor(kSelfTestStep);
  env.leds.LedsOff();

  int exit_code = kExitConfigFailed;
  if (config != 0) {
    env.led_errors.ShowLedError(indicators::kLedMaskAny);
  } else {
    if (!env.run_main_window()) {
      // The lights and AlertTray are put back all the same.
      exit_code = kExitNoMainWindow;
    } else {
      exit_code = env.job_result();
    }
  }
  env.clean_up();
  // LED errors end before LedsOff, so a blinking error cannot turn the LEDs back on.
  if (env.end_led_errors) {
    env.end_led_errors();
  }
  env.leds.LedsOff();
  env.alert_tray.StartAlertTray();
  return exit_code;
}

}  // namespace client::targets::rlift_i
