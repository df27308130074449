// The notification-LED driver stand-in: what it takes, what it refuses, and
// the changes read back from the event log with their times.
#include "platform/device/terminal/notification_leds.h"

#include <gtest/gtest.h>

#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/tests/temp_folder.h"

namespace platform::device::terminal {
namespace {

// Times come from the simulated clock: the checks expect the first change at 0 ms and the second
// at 3000 ms, so between the two calls it moves only by the SleepFor below.
TEST(NotificationLedsTest, ChangesAreLoggedWithTheClockAndReadBack) {
  testing::TempFolder temp;
  EventLog events(temp.path() / "events.log");
  SimulatedClock clock(SimulatedClock::WallTime::kStands);
  ClockThread main(clock);
  main.Bind();
  NotificationLeds leds(&events, clock);
  // Fields in order: LED 5, mode 1 (kOn), cycle 1000, on 500, off 500, meta-cycle on and off 5;
  // the log line checked at the end spells them out in this same order.
  NLED_SETTINGS_INFO on{5, 1, 1000, 500, 500, 5, 5};
  // LED 0 in mode 2 (kBlink); the large times and meta values are read back from the log
  // unchanged.
  NLED_SETTINGS_INFO blink{0, 2, 0, 1000000, 1000000, 0x40000000, 0x40000000};
  EXPECT_TRUE(leds.NLedSetDevice(NLED_SETTINGS_INFO_ID, &on));
  clock.SleepFor(Milliseconds(3000));
  EXPECT_TRUE(leds.NLedSetDevice(NLED_SETTINGS_INFO_ID, &blink));
  EXPECT_EQ(leds.Mode(5), LedMode::kOn);
  EXPECT_EQ(leds.Mode(0), LedMode::kBlink);
  // An LED that no call has set reads as kOff.
  EXPECT_EQ(leds.Mode(6), LedMode::kOff);

  // Only accepted calls turn up as LED changes, in the order they were made.
  auto read = ReadLedChanges(events);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].led, 5u);
  EXPECT_EQ(read[0].mode, LedMode::kOn);
  EXPECT_EQ(read[0].at_ms, 0);
  EXPECT_EQ(read[0].settings.OnTime, 500);
  EXPECT_EQ(read[1].led, 0u);
  EXPECT_EQ(read[1].mode, LedMode::kBlink);
  EXPECT_EQ(read[1].at_ms, 3000);
  EXPECT_EQ(read[1].settings.OnTime, 1000000);
  EXPECT_EQ(read[1].settings.MetaCycleOff, 0x40000000);
  EXPECT_EQ(events.ReadAll().at(0).text, "led 5 on at 0 ms cycle 1000 on 500 off 500 meta 5/5");
}

struct RefusedCase {
  const char* name;
  std::uint32_t id;
  NLED_SETTINGS_INFO settings;
};

class RefusedLedCallTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedLedCallTest, ChangesNothingAndIsLoggedAsRefused) {
  testing::TempFolder temp;
  EventLog events(temp.path() / "events.log");
  SimulatedClock clock(SimulatedClock::WallTime::kStands);
  // The led_the_driver_lacks case relies on LED 7 lying outside a driver built with 7.
  NotificationLeds leds(&events, clock, 7);
  EXPECT_FALSE(leds.NLedSetDevice(GetParam().id, &GetParam().settings));
  EXPECT_TRUE(leds.Changes().empty());
  EXPECT_TRUE(ReadLedChanges(events).empty());
  ASSERT_EQ(events.ReadAll().size(), 1u);
  // rfind with position 0 is a starts-with test: the one logged event must open with "refused id
  // ".
  EXPECT_EQ(events.ReadAll()[0].text.rfind("refused id ", 0), 0u);
}

// The first case differs from a good call only in its id; the other two use id 2 and change only
// the LED (7) or the mode (3).
INSTANTIATE_TEST_SUITE_P(
    Calls, RefusedLedCallTest,
    ::testing::Values(RefusedCase{"other_settings_id", 1, {5, 1, 1000, 500, 500, 5, 5}},
                      RefusedCase{"led_the_driver_lacks", 2, {7, 1, 1000, 500, 500, 5, 5}},
                      RefusedCase{"unknown_mode", 2, {4, 3, 1000, 500, 500, 5, 5}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace platform::device::terminal
