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
// sockets.  The program's threads are counted through ClockThread tokens.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <set>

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
  friend class ClockBlocked;
  // A thread of the program starts or ends (see ClockThread); only a
  // SimulatedClock keeps count.
  virtual void ThreadStarts() {}
  virtual void ThreadEnds() {}
  virtual void ThreadBlocks() {}
  virtual void ThreadUnblocks() {}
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
  // Wall time the clock has skipped so far.
  Milliseconds skipped() const { return Milliseconds(skipped_.load()); }

 protected:
  bool WaitUntil(std::unique_lock<std::mutex>& lock, Milliseconds deadline,
                 const std::function<bool()>& ready) override;
  void ThreadStarts() override;
  void ThreadEnds() override;
  void ThreadBlocks() override;
  void ThreadUnblocks() override;

 private:
  struct Waiter {
    Milliseconds deadline;
    const std::function<bool()>* ready;
    bool counted;  // a thread of the program
  };
  // True when nothing can happen before `deadline`: every thread of the
  // program waits, none of them is about to wake, and no wait ends earlier.
  bool NothingDueBefore(Milliseconds deadline) const;

  std::chrono::steady_clock::time_point start_;
  bool wall_stands_;
  std::atomic<Milliseconds::rep> skipped_{0};  // written under the mutex
  std::size_t threads_ = 0;                    // counted threads alive
  std::size_t blocked_ = 0;                    // counted threads in a ClockBlocked
  std::list<Waiter> waiters_;
};

// One thread of the program, as a SimulatedClock counts it.  The thread that
// starts another makes the token (so the clock counts the new thread before
// it runs) and moves it into the new thread, which calls Bind() first; the
// token ends the count when it is destroyed.  A program's first thread makes
// and binds its own.  Other clocks ignore tokens.
class ClockThread {
 public:
  explicit ClockThread(Clock& clock);
  ClockThread(ClockThread&& other) noexcept;
  ClockThread& operator=(ClockThread&&) = delete;
  ClockThread(const ClockThread&) = delete;
  ~ClockThread();
  void Bind();

 private:
  Clock* clock_;
};

// A counted thread blocks on another counted thread (joins it, say): it can
// do nothing before that one does, so for the clock it waits.
class ClockBlocked {
 public:
  explicit ClockBlocked(Clock& clock) : clock_(clock) { clock_.ThreadBlocks(); }
  ClockBlocked(const ClockBlocked&) = delete;
  ClockBlocked& operator=(const ClockBlocked&) = delete;
  ~ClockBlocked() { clock_.ThreadUnblocks(); }

 private:
  Clock& clock_;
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
