/*
 * Turns job failure points into board LED errors and owns the lights that the start-up and the job
 * share. BoardLights connects the LED board's clock and write sink to the build context. It
 * registers AlertTray when its program is present, and it sets how long the LED error message box
 * waits for acknowledgement. It creates LedErrors last, once the LEDs and windows it uses are in
 * place. LedIndicators passes a low battery and each failure point on to that LedErrors. For a
 * failed run it hands the run's fields to rlift_c's watcher, and the watcher's command decides
 * between retry and finish.
 */
#include "client/targets/rlift_i/led_indicators.h"

#include <string>

#include "client/targets/client_program.h"
#include "client/targets/rlift_c/watcher.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/ui/window_system.h"

namespace client::targets::rlift_i {

namespace terminal = platform::device::terminal;
namespace ui = platform::device::ui;

namespace {
constexpr wchar_t kAlertTrayProgram[] = L"\\Windows\\Startup\\AlertTray.exe";
}  // namespace

// For example, kBuffer gives the space mask, and kFileAccess, kLoading and kArchive give 0, so
// those failures light nothing.
int LedMaskForFailure(JobFailure where) {
  switch (where) {
    case JobFailure::kPackageMissing:
    case JobFailure::kActualSize:
    case JobFailure::kUpdating:
      return indicators::kLedMaskAny;
    case JobFailure::kBuffer:
      return indicators::kLedMaskSpace;
    case JobFailure::kConnection:
      return indicators::kLedMaskConnection;
    case JobFailure::kFileAccess:
    case JobFailure::kLoading:
    case JobFailure::kArchive:
      return 0;
  }
  // Only a value outside the listed enumerators reaches this line.
  return 0;
}

// Members are built in declaration order, so board_ exists before leds_ takes its io(), and
// applications_ exists before alert_tray_ takes it.
BoardLights::BoardLights(BuildContext& context)
    : leds_(board_.io(), context.clock),
      applications_(&context.terminal.events(), context.clock),
      alert_tray_(applications_, indicators::RegisterLedAlertTray()) {
  terminal::Clock& clock = context.clock;
  const terminal::EventLog& events = context.terminal.events();
  // Both lambdas capture references into the context, so the clock and event log must outlive
  // board_.
  board_.SetTimeSource([&clock] { return static_cast<std::int64_t>(clock.Now().count()); });
  board_.SetSink([&events](const std::string& write) { events.Append("board", write); });
  if (context.terminal.files().Exists(kAlertTrayProgram)) {
    // Started from the start-up folder when the terminal booted.
    applications_.Launch(terminal::ApplicationSpec{indicators::kAlertTrayExe,
                                                   L"AlertTrayWnd",
                                                   terminal::CloseAnswer::kCloses,
                                                   terminal::Milliseconds(200),
                                                   {}});
    // This program record makes applications_ know AlertTray as a program that keeps running and
    // owns the AlertTrayWnd window.
    terminal::TestProgram program;
    program.path = kAlertTrayProgram;
    program.keeps_running = true;
    program.window_class = L"AlertTrayWnd";
    applications_.AddProgram(program);
  }
  // Nobody can press this process's keys: the person acknowledges an LED
  // error once it has blinked for a while (ROMLIFT_ACKNOWLEDGE_MS), or never
  // (ROMLIFT_PERSON=none).
  const terminal::Milliseconds acknowledge = PersonAcknowledges();
  // Only the LED error box waits for the person's acknowledgement; every other box is answered at
  // once.
  context.windows.SetMessageBoxDelay([acknowledge](const ui::MessageBoxRecord& box) {
    return box.text == indicators::kLedErrorText ? acknowledge : terminal::Milliseconds(0);
  });
  led_errors_ = std::make_unique<indicators::LedErrors>(leds_, context.windows, clock, nullptr);
}

// Resetting here ends LedErrors while leds_ and the windows it drives are still alive.
BoardLights::~BoardLights() { led_errors_.reset(); }

void LedIndicators::LowBattery() { lights_.led_errors().ShowLedError(indicators::kLedMaskBattery); }

bool LedIndicators::FailureShown(JobFailure where, int /*code*/, bool network_error) {
  // A mask of 0 shows nothing. For example, kBuffer with network_error true shows the space LED
  // and still returns true.
  const int mask = LedMaskForFailure(where);
  if (mask != 0) {
    lights_.led_errors().ShowLedError(mask);
  }
  // A server that cannot be reached is told by its light alone: no
  // automatic retry follows it.
  return where == JobFailure::kConnection ? false : network_error;
}

AfterFailedRun LedIndicators::FailedRunEnded(FailedRun& run) {
  // The watcher works on a copy of the run's fields, and only networkError, remainingRetries and
  // batteryDialogDone are written back to the run.
  rlift_c::WatcherState state{run.jobResult, run.networkError, run.remainingRetries, run.retryCount,
                              run.batteryDialogDone};
  const std::uint32_t command = rlift_c::WatchProcessImage(state, lights_.led_errors());
  run.networkError = state.networkError;
  run.remainingRetries = state.remainingRetries;
  run.batteryDialogDone = state.batteryDialogDone;
  // Any command other than the retry command finishes the run.
  return command == rlift_c::kRetryCommand ? AfterFailedRun::kRetry : AfterFailedRun::kFinish;
}

}  // namespace client::targets::rlift_i
