/*
 * Maps the update job's failure hooks onto rlift-c's LED errors: a failure blinks the mask
 * LedMaskFor picks, a failed update adds a 2000 ms pause, and a failed run that ends goes to the
 * watcher, whose command chooses between a retry and the finish.
 */
#include "client/targets/rlift_c/job_lights.h"

#include "client/indicators/status_leds.h"
#include "client/targets/rlift_c/led_error_masks.h"
#include "client/targets/rlift_c/watcher.h"

namespace client::targets::rlift_c {

void JobLights::LowBattery() { led_errors_.ShowLedError(indicators::kLedMaskBattery); }

bool JobLights::FailureShown(JobFailure where, int /*code*/, bool network_error) {
  // A zero mask, from a broken transfer, shows nothing here; the watcher's LED error follows once
  // the run ends.
  if (const int mask = LedMaskFor(where); mask != 0) {
    led_errors_.ShowLedError(mask);
  }
  if (where == JobFailure::kUpdating) {
    clock_.SleepFor(kAfterUpdateFailure);
  }
  // A server that cannot be reached is not retried by itself.
  return where == JobFailure::kConnection ? false : network_error;
}

AfterFailedRun JobLights::FailedRunEnded(FailedRun& run) {
  WatcherState state{run.jobResult, run.networkError, run.remainingRetries, run.retryCount,
                     run.batteryDialogDone};
  // The watcher works on a copy, so the network error, retries left and battery-dialog flag are
  // written back for the next run; the retry count is not written back.
  const std::uint32_t command = WatchProcessImage(state, led_errors_);
  run.networkError = state.networkError;
  run.remainingRetries = state.remainingRetries;
  run.batteryDialogDone = state.batteryDialogDone;
  return command == kRetryCommand ? AfterFailedRun::kRetry : AfterFailedRun::kFinish;
}

}  // namespace client::targets::rlift_c
