// Time as the device code sees it.  Every wait the client makes (the 3 s
// after job completion, the keep-awake period, countdowns) goes through a
// Clock, so tests run them on a VirtualClock where a 60-second wait costs
// microseconds.
//
// Waits are made on a ClockEvent or as plain sleeps; both are deadlines on
// the clock.  A VirtualClock only moves when told: Advance() by a test, or,
// with auto-advance on, to the earliest deadline as soon as a thread starts
// waiting for it.  WaitForSleepers() lets a test step threads one wait at a
// time.
//
// A SimulatedClock is the clock of a program running on a simulated terminal:
// it runs with the wall clock while any of the program's threads works, and
// jumps to the earliest deadline once every one of them waits on it, so a
// settle time, a countdown or a pause costs no wall time, while network
// time-outs (on the wall clock, outside this class) keep guarding real
// sockets.  The program's threads are counted through ClockThread tokens
// (ClockedThread starts one with its token); a thread that joins another
// through ClockedThread::Join waits, for the clock, until that thread's end,
// and that end itself makes it a working thread again, before it has even
// been scheduled.  While a screen waits for a person (PersonAwaited) the
// clock runs with the wall clock whatever the threads do: a person answers
// in wall time, and timers that fire while nobody answers must not race
// through the hours.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace platform::device::terminal {

using Milliseconds = std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;

  // Milliseconds since the clock started.
  virtual Milliseconds Now() const = 0;
  void SleepFor(Milliseconds duration);

 protected:
  friend class ClockEvent;
  friend class ClockThread;
  friend class ClockedThread;
  friend class PersonAwaited;
  // A thread of the program starts (its number) or ends (see ClockThread);
  // only a SimulatedClock keeps count.
  virtual std::uint64_t ThreadStarts() { return 0; }
  virtual void ThreadEnds(std::uint64_t /*thread*/) {}
  // The calling thread joins thread `awaited`; true when the clock counts
  // the join (JoinEnds is then owed).
  virtual bool JoinStarts(std::uint64_t /*awaited*/) { return false; }
  virtual void JoinEnds(std::uint64_t /*awaited*/) {}
  virtual void PersonAwaitStarts() {}
  virtual void PersonAwaitEnds() {}
  // Waits under `lock` (which holds mutex()) until `ready` holds or the
  // deadline passes; returns ready().
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, Milliseconds deadline,
                         const std::function<bool()>& ready) = 0;
  // Wakes every waiter after a change made under mutex().
  void NotifyAll() { changed_.notify_all(); }
  std::mutex& mutex() const { return mutex_; }
  std::condition_variable& changed() { return changed_; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
};

class RealClock final : public Clock {
 public:
  RealClock();
  Milliseconds Now() const override;

 protected:
  bool WaitUntil(std::unique_lock<std::mutex>& lock, Milliseconds deadline,
                 const std::function<bool()>& ready) override;

 private:
  std::chrono::steady_clock::time_point start_;
};

class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(bool auto_advance = true);

  Milliseconds Now() const override;
  void Advance(Milliseconds duration);
  // Moves to the earliest pending deadline; false when nobody waits.
  bool AdvanceToNextDeadline();
  // Blocks (in real time) until at least `count` threads wait on the clock.
  void WaitForSleepers(std::size_t count);
  std::size_t sleepers() const;

 protected:
  bool WaitUntil(std::unique_lock<std::mutex>& lock, Milliseconds deadline,
                 const std::function<bool()>& ready) override;

 private:
  bool auto_advance_;
  std::atomic<Milliseconds::rep> now_{0};  // written under the mutex, read anywhere
  std::multiset<Milliseconds> deadlines_;  // one per thread waiting
};

class SimulatedClock final : public Clock {
 public:
  // A wait longer than this is an idle message loop's, not a settle time or a
  // countdown: it runs on the wall clock, so an idle terminal does not race
  // through the hours while it waits for a person.
  static constexpr Milliseconds kLongestSkip{10 * 60 * 1000};

  // kStands: no wall time passes at all; the clock moves only by skipping,
  // so a thread that works takes no time and every wait ends exactly at its
  // deadline.  For tests of threads that only wait on this clock (blinkers,
  // message boxes answered after a delay), whose timings are then exact.
  enum class WallTime { kFollows, kStands };

  explicit SimulatedClock(WallTime wall = WallTime::kFollows);
  Milliseconds Now() const override;
  // Runs `hook` (outside the clock's lock) before each skip, so that what
  // stood until the skip, such as the screen a person would have looked at
  // meanwhile, can be kept first; nothing for none.
  void SetBeforeSkip(std::function<void()> hook) {
    std::lock_guard lock(mutex());
    before_skip_ = std::move(hook);
  }
  // Wall time the clock has skipped so far.
  Milliseconds skipped() const { return Milliseconds(skipped_.load()); }

 protected:
  bool WaitUntil(std::unique_lock<std::mutex>& lock, Milliseconds deadline,
                 const std::function<bool()>& ready) override;
  std::uint64_t ThreadStarts() override;
  void ThreadEnds(std::uint64_t thread) override;
  bool JoinStarts(std::uint64_t awaited) override;
  void JoinEnds(std::uint64_t awaited) override;
  void PersonAwaitStarts() override;
  void PersonAwaitEnds() override;

 private:
  struct Waiter {
    Milliseconds deadline;
    const std::function<bool()>* ready;
    bool counted;  // a thread of the program
  };
  // True when nothing can happen before `deadline`: nobody waits for a
  // person, every thread of the program waits, none of them is about to
  // wake, and no wait ends earlier.
  bool NothingDueBefore(Milliseconds deadline) const;

  std::chrono::steady_clock::time_point start_;
  bool wall_stands_;
  std::atomic<Milliseconds::rep> skipped_{0};  // written under the mutex
  std::uint64_t next_thread_ = 1;
  std::set<std::uint64_t> alive_;                 // counted threads alive
  std::map<std::uint64_t, std::size_t> joiners_;  // counted threads joining an alive one
  std::size_t blocked_ = 0;                       // the sum of joiners_
  std::size_t persons_awaited_ = 0;
  std::list<Waiter> waiters_;
  std::function<void()> before_skip_;  // under mutex()
};

// One thread of the program, as a SimulatedClock counts it.  The thread that
// starts another makes the token (so the clock counts the new thread before
// it runs) and moves it into the new thread, which calls Bind() first; the
// token ends the count when it is destroyed or End() is called.  A program's
// first thread makes and binds its own.  Other clocks ignore tokens.
class ClockThread {
 public:
  explicit ClockThread(Clock& clock);
  ClockThread(ClockThread&& other) noexcept;
  ClockThread& operator=(ClockThread&&) = delete;
  ClockThread(const ClockThread&) = delete;
  ~ClockThread();
  void Bind();
  // The thread's work is over: it no longer counts.
  void End();
  // The number the clock knows this thread by.
  std::uint64_t id() const { return id_; }

 private:
  Clock* clock_;
  std::uint64_t id_;
};

// A thread of the program: counted by the clock from its start until its
// function has returned and everything the function held is gone.  Join()
// waits for it; meanwhile the clock sees the caller as waiting, and the end
// of this thread makes the caller a working thread again at once, so no
// other wait is skipped in the moment between that end and the caller's
// return from the join.  Destroying a joinable one joins it.
class ClockedThread {
 public:
  ClockedThread() = default;
  template <typename Function>
  ClockedThread(Clock& clock, Function&& function) : clock_(&clock) {
    ClockThread token(clock);
    id_ = token.id();
    thread_ = std::thread(
        [token = std::move(token), function = std::forward<Function>(function)]() mutable {
          token.Bind();
          {
            auto run = std::move(function);
            run();
          }
          token.End();
        });
  }
  ClockedThread(ClockedThread&& other) noexcept
      : clock_(other.clock_), id_(other.id_), thread_(std::move(other.thread_)) {}
  ClockedThread& operator=(ClockedThread&& other) noexcept;
  ClockedThread(const ClockedThread&) = delete;
  ClockedThread& operator=(const ClockedThread&) = delete;
  ~ClockedThread() { Join(); }

  bool joinable() const { return thread_.joinable(); }
  void Join();

 private:
  Clock* clock_ = nullptr;
  std::uint64_t id_ = 0;
  std::thread thread_;
};

// A screen waits for a person while this lives: the clock follows the wall
// clock (see SimulatedClock).  Movable, so the thread that shows a screen
// may hand it to the one that takes the answer.
class PersonAwaited {
 public:
  explicit PersonAwaited(Clock& clock);
  PersonAwaited(PersonAwaited&& other) noexcept : clock_(std::exchange(other.clock_, nullptr)) {}
  PersonAwaited& operator=(PersonAwaited&&) = delete;
  PersonAwaited(const PersonAwaited&) = delete;
  ~PersonAwaited();

 private:
  Clock* clock_;
};

// A manual- or auto-reset event whose waits run on a Clock.
class ClockEvent {
 public:
  ClockEvent(Clock& clock, bool manual_reset);

  void Set();
  void Reset();
  // True when the event was set before the time-out ran out.
  bool WaitFor(Milliseconds timeout);

 private:
  Clock& clock_;
  bool manual_reset_;
  bool signalled_ = false;
};

}  // namespace platform::device::terminal
