// rlift-c: see profile.h for how it differs from the reference build.  Its
// process shell (startup.h) stops AlertTray and drives the three status
// lights; the job tells every failure through them (job_lights.h).
//
// The person at the terminal acknowledges an LED error after
// ROMLIFT_ACKNOWLEDGE_MS milliseconds of the terminal's clock (3000 by
// default), so the blinking can be read back from the event log; with
// ROMLIFT_PERSON=none nobody does, and the lights blink on.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "client/indicators/alert_tray.h"
#include "client/indicators/led_errors.h"
#include "client/indicators/status_leds.h"
#include "client/targets/client_program.h"
#include "client/targets/rlift_c/job_lights.h"
#include "client/targets/rlift_c/profile.h"
#include "client/targets/rlift_c/startup.h"
#include "platform/device/terminal/applications.h"
#include "platform/device/terminal/notification_leds.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/ui/window_system.h"

namespace {

namespace targets = client::targets;
namespace indicators = client::indicators;
namespace terminal = platform::device::terminal;
namespace ui = platform::device::ui;

// What the shell and the job's lights share for the life of the process.
struct Lights {
  Lights(targets::BuildContext& context, std::function<void(int)> set_job_result)
      : applications(&context.terminal.events(), context.clock),
        driver(&context.terminal.events(), context.clock),
        leds(driver),
        led_errors(leds, context.windows, context.clock, std::move(set_job_result)),
        alert_tray(applications, indicators::NotificationLedAlertTray()) {
    // AlertTray and the other applications the terminal runs.
    terminal::RunProfileApplications(applications, context.terminal.profile());
  }

  terminal::DeviceApplications applications;
  terminal::NotificationLeds driver;
  indicators::NotificationStatusLeds leds;
  indicators::LedErrors led_errors;
  indicators::AlertTray alert_tray;
};

}  // namespace

int main(int argc, char** argv) {
  Lights* lights = nullptr;  // while the shell runs
  targets::BuildStrategies strategies;
  strategies.shell = [&lights](targets::BuildContext& context, targets::ShellSteps& steps) {
    // The job result as the shell sees it: 0 at the start, -1 after an LED
    // error, the job's own once the status dialog has ended.
    std::atomic<int> job_result{0};
    Lights own(context, [&job_result](int result) { job_result = result; });
    lights = &own;
    const terminal::Milliseconds acknowledge = targets::PersonAcknowledges();
    context.windows.SetMessageBoxDelay([acknowledge](const ui::MessageBoxRecord& box) {
      return box.caption == indicators::kLedErrorCaption ? acknowledge : terminal::Milliseconds(0);
    });
    // A first instance is found by its main window's class among the
    // terminal's processes, whatever its file name.
    own.applications.SeeTerminalProcesses(steps.process_table);
    auto run_main_window = [&steps, &job_result] {
      if (!steps.run_main_window()) {
        return false;
      }
      job_result = steps.job_result();
      return true;
    };
    targets::rlift_c::StartupEnvironment environment{
        own.applications,  context.clock,
        steps.os_major,    own.leds,
        own.led_errors,    own.alert_tray,
        steps.load_config, run_main_window,
        steps.clean_up,    [&job_result] { return job_result.load(); }};
    const int code = targets::rlift_c::WinMain(environment);
    lights = nullptr;
    return code;
  };
  strategies.indicators =
      [&lights](targets::BuildContext& context) -> std::unique_ptr<targets::Indicators> {
    if (lights == nullptr) {
      return nullptr;
    }
    return std::make_unique<targets::rlift_c::JobLights>(lights->led_errors, context.clock);
  };
  return targets::RunClient(targets::kRliftC, strategies, argc, argv);
}
