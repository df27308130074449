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
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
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
