// The lights a library build shows while a partition is written: rlift-j's
// blinking notification LED, rlift-m's flash-activity register, read back
// over time.
#include "client/indicators/flash_indicators.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/device/terminal/event_log.h"

namespace client::indicators {
namespace {

namespace terminal = platform::device::terminal;
namespace hardware = platform::device::hardware;
using terminal::Milliseconds;

class FlashIndicatorTest : public ::testing::Test {
 protected:
  // Binding here, before SetUp and the test body, puts the test's own thread on the simulated
  // clock before any SleepFor runs on it.
  FlashIndicatorTest() { main_.Bind(); }
  void SetUp() override {
    // The folder name carries the process id, and leftovers from an earlier run are removed first,
    // so every test starts with an empty event log.
    folder_ = std::filesystem::path(::testing::TempDir()) /
              ("flash_indicators_" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    events_ = std::make_unique<terminal::EventLog>(folder_ / "events.log");
    // The board stamps each register write with the simulated clock's milliseconds, so ValueAt
    // times and write.at_ms are directly comparable with clock_.Now().
    board_.SetTimeSource([this] { return clock_.Now().count(); });
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // What a USL_UpdateRegion does around the library's flash call.
  void FlashOnePartition(FlashIndicator& indicator, Milliseconds flashing) {
    // The clock stands still between calls, so Flashing(1) and Flashing(0) land exactly `flashing`
    // milliseconds apart.
    indicator.Flashing(1);
    clock_.SleepFor(flashing);
    indicator.Flashing(0);
  }

  terminal::SimulatedClock clock_{terminal::SimulatedClock::WallTime::kStands};
  terminal::ClockThread main_{clock_};
  std::filesystem::path folder_;
  std::unique_ptr<terminal::EventLog> events_;
  hardware::LedBoard board_;
};

TEST_F(FlashIndicatorTest,
       NotificationLedZeroBlinksOneSecondOnOneSecondOffWhileEachPartitionIsFlashed) {
  terminal::NotificationLeds driver(events_.get(), clock_);
  std::vector<std::string> trace;
  FlashingNotificationLed indicator(driver,
                                    [&](const std::string& line) { trace.push_back(line); });
  // The first flash runs 0 to 7000, then 500 ms idle, then the second runs 7500 to 9500; these are
  // the four expected_at times.
  FlashOnePartition(indicator, Milliseconds(7000));
  clock_.SleepFor(Milliseconds(500));
  FlashOnePartition(indicator, Milliseconds(2000));

  auto changes = terminal::ReadLedChanges(*events_);
  ASSERT_EQ(changes.size(), 4u);
  const std::int64_t expected_at[] = {0, 7000, 7500, 9500};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // Changes alternate, so even indexes are the starts of a flash and odd indexes are the ends.
    const bool on = i % 2 == 0;
    SCOPED_TRACE(i);
    EXPECT_EQ(changes[i].led, 0u);
    EXPECT_EQ(changes[i].at_ms, expected_at[i]);
    EXPECT_EQ(changes[i].mode, on ? terminal::LedMode::kBlink : terminal::LedMode::kOff);
    // The off changes carry zero on and off times; the cycle fields are the same in both modes.
    EXPECT_EQ(changes[i].settings.OnTime, on ? 1000000 : 0);
    EXPECT_EQ(changes[i].settings.OffTime, on ? 1000000 : 0);
    EXPECT_EQ(changes[i].settings.TotalCycleTime, 0);
    EXPECT_EQ(changes[i].settings.MetaCycleOn, 0x40000000);
    EXPECT_EQ(changes[i].settings.MetaCycleOff, 0x40000000);
  }
  // After the last Flashing(0), the driver's own state agrees with the last logged change.
  EXPECT_EQ(driver.Mode(0), terminal::LedMode::kOff);
  EXPECT_EQ(trace, (std::vector<std::string>{"SetFlashingNotificationLED(1) use LED 0\r\n",
                                             "SetFlashingNotificationLED(0) use LED 0\r\n",
                                             "SetFlashingNotificationLED(1) use LED 0\r\n",
                                             "SetFlashingNotificationLED(0) use LED 0\r\n"}));
}

TEST_F(FlashIndicatorTest, ActivityRegisterHolds0x22WhileFlashingAnd0xF0Afterwards) {
  std::uint32_t window = 0;
  // The getter is read on each call, so the indicator sees the mapping made later in this test;
  // while it returns 0, no register is written.
  FlashActivityIndicator indicator(board_.io(), [&] { return window; });
  // Before the binding maps the block the indicator is inert.
  FlashOnePartition(indicator, Milliseconds(1000));
  EXPECT_TRUE(board_.window_b().Writes().empty());

  // The final enable value 0x8000002D still has bits 31 and 0 from this write, so the indicator
  // adds its bits rather than replacing the word.
  board_.window_b().Write(FlashActivityIndicator::kEnable, 4,
                          0x80000001);  // bits the indicator leaves alone
  window = board_.io().MmMapIoSpace(hardware::kLedWindowB, hardware::kLedWindowSize);
  ASSERT_NE(window, 0u);
  // The flash starts exactly at `start`, so start + 2000 is mid-flash and start + 4000 is the
  // moment of Flashing(0).
  const std::int64_t start = clock_.Now().count();
  FlashOnePartition(indicator, Milliseconds(4000));
  auto& block = board_.window_b();
  EXPECT_EQ(block.ValueAt(FlashActivityIndicator::kLight, 4, start + 2000), 0x22u);
  // Sampling at the very millisecond of Flashing(0) already shows its write.
  EXPECT_EQ(block.ValueAt(FlashActivityIndicator::kLight, 4, start + 4000), 0xF0u);
  EXPECT_EQ(block.ValueAt(FlashActivityIndicator::kEnable, 4, start + 4000), 0x8000002Du);
  std::vector<std::uint32_t> sequence;
  for (const auto& write : block.Writes()) {
    // Only the sequence register's writes made at the start of the flash are kept, in the order
    // they were written.
    if (write.physical == hardware::kLedWindowB + FlashActivityIndicator::kSequence &&
        write.at_ms == start) {
      sequence.push_back(write.value);
    }
  }
  EXPECT_EQ(sequence, (std::vector<std::uint32_t>{0x800, 0x1000, 0x10}));
}

TEST_F(FlashIndicatorTest, TheOtherLibraryBuildsShowNothing) {
  // This indicator must leave both records empty: no register writes and no event log lines.
  NoFlashIndicator indicator;
  FlashOnePartition(indicator, Milliseconds(1000));
  EXPECT_TRUE(board_.window_b().Writes().empty());
  EXPECT_TRUE(events_->ReadAll().empty());
}

}  // namespace
}  // namespace client::indicators
