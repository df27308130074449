// rlift-i: see profile.h for how it differs from the reference build.  Its
// process shell (startup.h) stops AlertTray and tests the board LEDs once
// the configuration is read; the job tells every failure through the LEDs
// (led_indicators.h).
#include <memory>
#include <string>

#include "client/config/trace.h"
#include "client/job/win_main.h"
#include "client/library_binding/library_strategies.h"
#include "client/targets/client_program.h"
#include "client/targets/rlift_i/led_indicators.h"
#include "client/targets/rlift_i/profile.h"
#include "client/targets/rlift_i/startup.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/text.h"
#include "platform/device/ui/window_system.h"

namespace {

namespace targets = client::targets;
namespace terminal = platform::device::terminal;
namespace ui = platform::device::ui;

}  // namespace

int main(int argc, char** argv) {
  // This points at the shell's BoardLights only while the shell lambda runs, so the indicators
  // factory can tell whether lights exist.
  targets::rlift_i::BoardLights* lights = nullptr;  // while the shell runs
  auto strategies = client::library_binding::LibraryStrategies(targets::kRliftI);
  strategies.shell = [&lights](targets::BuildContext& context, targets::ShellSteps& steps) {
    // own lives for this shell call only, and its destructor waits for any blinking error to end.
    targets::rlift_i::BoardLights own(context);
    lights = &own;
    const std::string version(targets::kRliftI.version.value);
    targets::rlift_i::StartupEnvironment environment{
        context.clock,
        steps.other_instance,
        [&context] {
          // When the other instance's main window is found it is brought forward; otherwise only a
          // "foreground" event is logged.
          if (ui::Window running =
                  context.windows.FindWindowByClass(client::core::kMainWindowClass);
              running != ui::kNoWindow) {
            context.windows.BringToFront(running);
          } else {
            context.terminal.events().Append(
                "rlift", "foreground " + terminal::ToUtf8(client::core::kMainWindowClass));
          }
        },
        targets::kRliftI.os_rule.value(steps.os_major, steps.os_minor),
        [&context, &version] {
          // Without a trace, no version line is written.
          if (context.trace != nullptr) {
            context.trace->Format("RomLift Version %s\r\n", version.c_str());
          }
        },
        own.leds(),
        own.led_errors(),
        [&own] { own.EndLedErrors(); },
        own.alert_tray(),
        steps.load_config,
        steps.run_main_window,
        steps.clean_up,
        steps.job_result};
    // WinMain runs the whole job, so indicators created during it find lights set.
    const int code = targets::rlift_i::WinMain(environment);
    // The pointer is cleared before own is destroyed at the end of the lambda, so the factory
    // never sees a destroyed BoardLights.
    lights = nullptr;
    return code;
  };
  strategies.indicators =
      [&lights](targets::BuildContext&) -> std::unique_ptr<targets::Indicators> {
    // Outside the shell there are no lights, so no indicators are made.
    if (lights == nullptr) {
      return nullptr;
    }
    return std::make_unique<targets::rlift_i::LedIndicators>(*lights);
  };
  // The client run calls the shell and the indicators factory given in strategies.
  return targets::RunClient(targets::kRliftI, strategies, argc, argv);
}
