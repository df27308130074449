/*
 * Tests the virtual and real clocks. A VirtualClock's time moves only when it is advanced. With
 * auto-advance, a sleep or timed wait jumps straight to its deadline. Without it, a test steps the
 * clock, using WaitForSleepers to know a waiter is asleep. ClockEvent waits are timed on that
 * clock, while RealClock sleeps on the host.
 */
#include "platform/device/terminal/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace platform::device::terminal {
namespace {

using namespace std::chrono_literals;

TEST(VirtualClockTest, ASixtySecondSleepCostsNoRealTime) {
  VirtualClock clock;
  auto started = std::chrono::steady_clock::now();
  clock.SleepFor(60s);
  EXPECT_EQ(clock.Now(), 60s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(VirtualClockTest, AnEventSetBeforeItsTimeOutWakesTheWaiter) {
  // Without auto-advance the 30 s wait cannot time out by itself. WaitForSleepers(1) makes sure
  // the waiter is asleep before the clock moves 10 s, so Set lands inside the wait and WaitFor
  // returns true at 10 s.
  VirtualClock clock(/*auto_advance=*/false);
  ClockEvent event(clock, /*manual_reset=*/true);
  bool result = false;
  std::thread waiter([&] { result = event.WaitFor(30s); });
  clock.WaitForSleepers(1);
  clock.Advance(10s);
  event.Set();
  waiter.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(clock.Now(), 10s);
}

// A keep-awake style loop: the waiter times out each period until stopped.
TEST(VirtualClockTest, ThreadsAreSteppedOneDeadlineAtATime) {
  VirtualClock clock(/*auto_advance=*/false);
  ClockEvent stop(clock, /*manual_reset=*/true);
  std::atomic<int> periods{0};
  std::thread keep_awake([&] {
    while (!stop.WaitFor(30s)) {
      ++periods;
    }
  });
  // Each round waits for the loop to be asleep, then jumps to its 30 s deadline. The waiter times
  // out and counts a period. The spin holds the next round until that count is seen, so three
  // rounds give 3 × 30 s = 90 s and no sleeper is left after stop.
  for (int i = 0; i < 3; ++i) {
    clock.WaitForSleepers(1);
    ASSERT_TRUE(clock.AdvanceToNextDeadline());
    while (periods.load() != i + 1) {
      std::this_thread::yield();
    }
  }
  clock.WaitForSleepers(1);
  stop.Set();
  keep_awake.join();
  EXPECT_EQ(periods.load(), 3);
  EXPECT_EQ(clock.Now(), 90s);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(VirtualClockTest, AutoAdvanceServesTheEarliestDeadlineFirst) {
  VirtualClock clock;
  ClockEvent never(clock, /*manual_reset=*/false);
  // Nothing sets the event, so auto-advance jumps the clock to the 3000 ms deadline. The Set wait
  // then returns at once without moving time, and the 1 ms wait times out at 3001 ms.
  EXPECT_FALSE(never.WaitFor(3000ms));
  EXPECT_EQ(clock.Now(), 3000ms);
  never.Set();
  EXPECT_TRUE(never.WaitFor(1h));
  EXPECT_FALSE(never.WaitFor(1ms));  // auto-reset: the first wait consumed it
  EXPECT_EQ(clock.Now(), 3001ms);
}

TEST(RealClockTest, SleepsAtLeastTheTimeAsked) {
  RealClock clock;
  auto before = clock.Now();
  clock.SleepFor(20ms);
  EXPECT_GE(clock.Now() - before, 20ms);
}

}  // namespace
}  // namespace platform::device::terminal
