// rlift-c's indicators in the update job: every failure becomes an LED error
// at the point where the job shows it, the job waits for its acknowledgement,
// and no failure screen follows.  A connection failure never leads to an
// automatic retry; after a broken transfer with retries left the watcher
// shows LED error 7 and runs the job again at the failed entry.
#pragma once

#include "client/config/strategies.h"
#include "client/indicators/led_errors.h"
#include "platform/device/terminal/clock.h"

namespace client::targets::rlift_c {

// After a partition or archive that was not applied.
constexpr platform::device::terminal::Milliseconds kAfterUpdateFailure{2000};

class JobLights final : public Indicators {
 public:
  JobLights(indicators::LedErrors& led_errors, platform::device::terminal::Clock& clock)
      : led_errors_(led_errors), clock_(clock) {}

  // The lights stay on while the job works; nothing changes them but the
  // LED errors.
  void JobStarted() override {}
  void Flashing(bool) override {}
  void JobEnded(int) override {}
  void LowBattery() override;

  bool FailureShown(JobFailure where, int code, bool network_error) override;
  AfterFailedRun FailedRunEnded(FailedRun& run) override;
  const wchar_t* BufferFailureText() const override { return L"ERROR ALLOCATING"; }
  bool BoxesFailedRelease() const override { return false; }

 private:
  indicators::LedErrors& led_errors_;
  platform::device::terminal::Clock& clock_;
};

}  // namespace client::targets::rlift_c
