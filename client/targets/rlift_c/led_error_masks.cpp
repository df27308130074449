/*
 * Picks the LED mask for each job failure: the connection light, the space light, all three
 * lights, or 0 for a loading failure, which the job does not blink itself.
 */
#include "client/targets/rlift_c/led_error_masks.h"

#include "client/indicators/status_leds.h"

namespace client::targets::rlift_c {

int LedMaskFor(JobFailure where) {
  switch (where) {
    case JobFailure::kConnection:
      return indicators::kLedMaskConnection;
    case JobFailure::kBuffer:
      return indicators::kLedMaskSpace;
    case JobFailure::kPackageMissing:
    case JobFailure::kFileAccess:
    case JobFailure::kActualSize:
    case JobFailure::kArchive:
    case JobFailure::kUpdating:
      return indicators::kLedMaskAny;
    case JobFailure::kLoading:
      return 0;
  }
  // Reached only for a value outside the listed enumerators, which then blinks all the lights.
  return indicators::kLedMaskAny;
}

}  // namespace client::targets::rlift_c
