// rlift-c's watcher: what follows a run once the job thread has ended.  No
// failure screen and no countdown: a success finishes; a failure shows
// LED error 7 and runs the job again only after a network error with
// retries left (the count set back each time, so it repeats as long as
// transfers break); every other failure finishes with its code.
#pragma once

#include <cstdint>

#include "client/indicators/led_errors.h"
#include "client/job/screens.h"

namespace client::targets::rlift_c {

constexpr std::uint32_t kFinishCommand = core::kLeftButton;  // the status dialog's left button
constexpr std::uint32_t kRetryCommand = core::kRightButton;  // its right button

struct WatcherState {
  int jobResult = 0;
  bool networkError = false;
  int remainingRetries = 0;
  int retryCount = 0;
  bool batteryDialogDone = false;
};

// The command the watcher sends the status dialog.
std::uint32_t WatchProcessImage(WatcherState& state, indicators::LedErrors& led_errors);

}  // namespace client::targets::rlift_c
