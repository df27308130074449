/*
 * Turns a finished run's state into the finish or retry command; a retry first shows the LED error
 * and restores the retry count.
 */
#include "client/targets/rlift_c/watcher.h"

namespace client::targets::rlift_c {

std::uint32_t WatchProcessImage(WatcherState& state, indicators::LedErrors& led_errors) {
  if (state.jobResult >= 0) {
    return kFinishCommand;
  }
  // Non-network failures zero the count, so they finish.
  if (!state.networkError) {
    state.remainingRetries = 0;
  }
  if (state.remainingRetries != 0) {
    state.remainingRetries = state.retryCount;
    led_errors.ShowLedError(indicators::kLedMaskAny);
    state.batteryDialogDone = true;
    return kRetryCommand;
  }
  state.remainingRetries = 0;
  return kFinishCommand;
}

}  // namespace client::targets::rlift_c
