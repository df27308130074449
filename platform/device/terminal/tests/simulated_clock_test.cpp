// The clock of a program on a simulated terminal: waits cost no wall time
// while every thread of the program waits, and run on the wall clock while
// one of them works.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/device/terminal/clock.h"

namespace platform::device::terminal {
namespace {

using namespace std::chrono_literals;
using Wall = std::chrono::steady_clock;

TEST(SimulatedClockTest, SettleTimesAndCountdownsOfAnIdleProgramCostNoWallTime) {
  SimulatedClock clock;
  ClockThread main_thread(clock);
  main_thread.Bind();
  const auto started = Wall::now();
  clock.SleepFor(3s);  // a settle time
  ClockEvent tapped(clock, /*manual_reset=*/false);
  for (int second = 0; second < 10; ++second) {  // a countdown nobody answers
    EXPECT_FALSE(tapped.WaitFor(1s));
  }
  EXPECT_GE(clock.Now(), 13s);
  EXPECT_GE(clock.skipped(), 12s);
  EXPECT_LT(Wall::now() - started, 2s);
}

// The job thread fetches over the network (wall time) while the screen's
// loop and the keep-awake thread wait: time must not race ahead of the work,
// or the keep-awake loop would spin through thousands of periods.
TEST(SimulatedClockTest, TimeRunsWithTheWallClockWhileAThreadOfTheProgramWorks) {
  SimulatedClock clock;
  ClockThread main_thread(clock);
  main_thread.Bind();
  ClockEvent finished(clock, /*manual_reset=*/true);
  ClockEvent stop(clock, /*manual_reset=*/true);
  std::atomic<int> periods{0};
  const auto started = Wall::now();
  std::thread keep_awake([&, counted = ClockThread(clock)]() mutable {
    counted.Bind();
    while (!stop.WaitFor(1s)) {
      ++periods;
    }
  });
  std::thread job([&, counted = ClockThread(clock)]() mutable {
    counted.Bind();
    std::this_thread::sleep_for(300ms);  // a transfer: no wait on the clock
    finished.Set();
  });
  EXPECT_TRUE(finished.WaitFor(5min));  // the status screen's loop
  const auto worked = Wall::now() - started;
  stop.Set();
  job.join();
  keep_awake.join();
  const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(worked).count();
  EXPECT_LE(periods.load(), whole_seconds + 1);
  EXPECT_GE(worked, 300ms);
  EXPECT_LT(clock.Now(), 5min);
}

// A settle time of the job thread while the screen's loop waits: both wait,
// so the settle time is skipped; the screen's earlier timer fires first.
TEST(SimulatedClockTest, WhenEveryThreadWaitsTheEarliestDeadlineComesFirst) {
  SimulatedClock clock;
  ClockThread main_thread(clock);
  main_thread.Bind();
  ClockEvent settled(clock, /*manual_reset=*/true);
  Milliseconds settled_at{0};
  const auto started = Wall::now();
  std::thread job([&, counted = ClockThread(clock)]() mutable {
    counted.Bind();
    clock.SleepFor(3s);
    settled_at = clock.Now();
    settled.Set();
  });
  ClockEvent timer(clock, /*manual_reset=*/false);
  EXPECT_FALSE(timer.WaitFor(500ms));
  const Milliseconds timer_at = clock.Now();
  EXPECT_TRUE(settled.WaitFor(1min));
  job.join();
  EXPECT_LT(timer_at, 3s);
  EXPECT_GE(settled_at, 3s);
  EXPECT_LT(settled_at, 1min);
  EXPECT_LT(Wall::now() - started, 2s);
}

// A message loop with nothing to do waits an hour at a time for a person: it
// must stay on the wall clock and take the tap when it comes.
TEST(SimulatedClockTest, AnIdleLoopWaitsForTheTapOnTheWallClock) {
  SimulatedClock clock;
  ClockThread main_thread(clock);
  main_thread.Bind();
  ClockEvent tapped(clock, /*manual_reset=*/false);
  std::thread person([&] {
    std::this_thread::sleep_for(200ms);
    tapped.Set();
  });
  EXPECT_TRUE(tapped.WaitFor(1h));
  person.join();
  EXPECT_LT(clock.Now(), SimulatedClock::kLongestSkip);
  EXPECT_GE(clock.Now(), 200ms);
}

// A screen waits for a person while the keep-awake thread and a soft-key
// timer wait on the clock: nothing else is due, yet the clock must not race
// through their periods; it runs with the wall clock until the answer.
TEST(SimulatedClockTest, WhileAPersonIsAwaitedTheClockRunsWithTheWall) {
  SimulatedClock clock;
  ClockThread main_thread(clock);
  main_thread.Bind();
  ClockEvent stop(clock, /*manual_reset=*/true);
  std::atomic<int> periods{0};
  ClockedThread keep_awake(clock, [&] {
    while (!stop.WaitFor(100ms)) {
      ++periods;
    }
  });
  ClockEvent tapped(clock, /*manual_reset=*/false);
  const auto started = Wall::now();
  {
    PersonAwaited waiting(clock);
    std::thread person([&] {
      std::this_thread::sleep_for(300ms);
      tapped.Set();
    });
    int timer_ticks = 0;
    while (!tapped.WaitFor(3s)) {  // the screen's soft-key timer
      ++timer_ticks;
    }
    person.join();
    EXPECT_EQ(timer_ticks, 0);
  }
  const auto waited = Wall::now() - started;
  EXPECT_GE(waited, 300ms);
  EXPECT_LE(periods.load(),
            std::chrono::duration_cast<std::chrono::milliseconds>(waited) / 100ms + 1);
  EXPECT_LT(clock.Now(), waited + 1s);
  // Once answered, the program's own waits are skipped again.
  const auto skipped_before = clock.skipped();
  clock.SleepFor(5s);
  EXPECT_GE(clock.skipped() - skipped_before, 4s);
  stop.Set();
  keep_awake.Join();
}

// With the wall standing, a thread that works takes no time at all: two
// threads that wait in turns see every deadline exactly, however slowly the
// host runs them (a sanitizer build, a loaded machine).
TEST(SimulatedClockTest, AStandingWallGivesExactTimesWhileThreadsWorkInTurns) {
  SimulatedClock clock(SimulatedClock::WallTime::kStands);
  ClockThread main_thread(clock);
  main_thread.Bind();
  std::vector<Milliseconds> woke;
  std::mutex woke_mutex;
  ClockedThread blinker(clock, [&] {
    for (int half = 0; half < 6; ++half) {
      std::this_thread::sleep_for(2ms);  // work: no time passes on the clock
      clock.SleepFor(500ms);
      std::lock_guard lock(woke_mutex);
      woke.push_back(clock.Now());
    }
  });
  clock.SleepFor(1200ms);
  EXPECT_EQ(clock.Now(), 1200ms);
  blinker.Join();
  EXPECT_EQ(clock.Now(), 3000ms);
  EXPECT_EQ(woke, (std::vector<Milliseconds>{500ms, 1000ms, 1500ms, 2000ms, 2500ms, 3000ms}));
}

// What stood until a skip is kept first: the hook runs before every skip,
// at the time the wait began, and may take its time (it waits for another
// thread that needs the clock, as the screen's saver does); a wait that
// ends on its own, without a skip, does not call it.
TEST(SimulatedClockTest, TheHookRunsBeforeEachSkipAtTheTimeTheWaitBegan) {
  SimulatedClock clock(SimulatedClock::WallTime::kStands);
  ClockThread main_thread(clock);
  main_thread.Bind();
  std::vector<Milliseconds> hooked;
  clock.SetBeforeSkip([&] {
    hooked.push_back(clock.Now());
    // Another thread uses the clock meanwhile.
    std::thread([&] { ClockEvent(clock, false).Set(); }).join();
  });
  clock.SleepFor(3s);  // a settle time
  ClockEvent tapped(clock, /*manual_reset=*/false);
  for (int second = 0; second < 3; ++second) EXPECT_FALSE(tapped.WaitFor(1s));
  tapped.Set();
  EXPECT_TRUE(tapped.WaitFor(1s));  // set already: no wait, no skip
  EXPECT_EQ(hooked, (std::vector<Milliseconds>{0s, 3s, 4s, 5s}));
  EXPECT_EQ(clock.Now(), 6s);
  clock.SetBeforeSkip(nullptr);
  clock.SleepFor(1s);
  EXPECT_EQ(hooked.size(), 4u);
}

}  // namespace
}  // namespace platform::device::terminal
