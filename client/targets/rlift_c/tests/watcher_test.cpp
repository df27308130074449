// rlift-c's watcher after a run: which failures run the job again (after
// LED error 7 is acknowledged) and which finish with their code.
#include "client/targets/rlift_c/watcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/notification_leds.h"
#include "platform/device/ui/window_system.h"

namespace client::targets::rlift_c {
namespace {

namespace terminal = platform::device::terminal;
namespace ui = platform::device::ui;

struct WatchCase {
  const char* name;
  int job_result;
  bool network_error;
  int remaining;  // before the watcher
  int retry_count;
  std::uint32_t command;
  int remaining_after;
  bool led_error;
};

class RliftCWatcherTest : public ::testing::TestWithParam<WatchCase> {
 protected:
  void SetUp() override { main_.Bind(); }
  terminal::SimulatedClock clock_{terminal::SimulatedClock::WallTime::kStands};
  terminal::ClockThread main_{clock_};
  terminal::NotificationLeds driver_{nullptr, clock_};
  indicators::NotificationStatusLeds leds_{driver_};
  ui::WindowSystem windows_{clock_, 480, 640};
};

TEST_P(RliftCWatcherTest, RunsAgainOnlyAfterANetworkErrorWithRetriesLeft) {
  const WatchCase& c = GetParam();
  windows_.SetMessageBoxDelay(
      [](const ui::MessageBoxRecord&) { return terminal::Milliseconds(1200); });
  int led_error_result = 0;
  indicators::LedErrors led_errors(leds_, windows_, clock_,
                                   [&](int result) { led_error_result = result; });
  WatcherState state{c.job_result, c.network_error, c.remaining, c.retry_count, false};
  EXPECT_EQ(WatchProcessImage(state, led_errors), c.command);
  EXPECT_EQ(state.remainingRetries, c.remaining_after);
  EXPECT_EQ(state.batteryDialogDone, c.led_error);
  EXPECT_EQ(windows_.MessageBoxes().size(), c.led_error ? 1u : 0u);
  if (c.led_error) {
    // All three lights blinked until the acknowledgement at 1200 ms.
    EXPECT_EQ(led_error_result, -1);
    EXPECT_EQ(clock_.Now().count(), 1200);
    for (std::uint32_t led : {4u, 5u, 6u}) {
      int lit = 0;
      for (const auto& change : driver_.Changes()) {
        lit += change.led == led && change.mode == terminal::LedMode::kOn ? 1 : 0;
      }
      EXPECT_EQ(lit, 2) << "LED " << led;
    }
  } else {
    EXPECT_TRUE(driver_.Changes().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Results, RliftCWatcherTest,
    ::testing::Values(
        WatchCase{"success_finishes", 0, false, 3, 3, kFinishCommand, 3, false},
        // A broken transfer with -y 3: again, with the count set back.
        WatchCase{"broken_transfer_runs_again", -813, true, 3, 3, kRetryCommand, 3, true},
        WatchCase{"broken_transfer_again_and_again", -813, true, 1, 3, kRetryCommand, 3, true},
        // A connection failure cleared networkError after its own LED error.
        WatchCase{"connection_failure_never_retries", -801, false, 3, 3, kFinishCommand, 0, false},
        WatchCase{"flash_failure_finishes", -915, false, 3, 3, kFinishCommand, 0, false},
        WatchCase{"no_retries_configured", -813, true, 0, 0, kFinishCommand, 0, false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace client::targets::rlift_c
