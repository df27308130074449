/*
 * Implements the three clocks and the helpers that wait on them. A wait takes the clock's mutex
 * and goes through WaitUntil with a deadline and a readiness test: RealClock waits against
 * steady_clock, VirtualClock records deadlines so time can be moved to them, and SimulatedClock
 * records waiters and skips forward once every counted thread waits or is joining and nobody
 * awaits a person. ClockThread, ClockedThread and PersonAwaited keep the counts that decide a
 * skip, and changes under the mutex are followed by NotifyAll so waiters check again.
 */
#include "platform/device/terminal/clock.h"

#include <algorithm>
#include <utility>

namespace platform::device::terminal {

namespace {
// The clock whose count the calling thread belongs to (ClockThread::Bind).
thread_local const Clock* bound_clock = nullptr;
}  // namespace

// The deadline is taken under the lock, and the never-true test makes the wait end only at it.
void Clock::SleepFor(Milliseconds duration) {
  std::unique_lock lock(mutex());
  Milliseconds deadline = Now() + duration;
  WaitUntil(lock, deadline, [] { return false; });
}

RealClock::RealClock() : start_(std::chrono::steady_clock::now()) {}

Milliseconds RealClock::Now() const {
  return std::chrono::duration_cast<Milliseconds>(std::chrono::steady_clock::now() - start_);
}

bool RealClock::WaitUntil(std::unique_lock<std::mutex>& lock, Milliseconds deadline,
                          const std::function<bool()>& ready) {
  // The clock-relative deadline becomes a steady_clock point from start_; the predicate form
  // absorbs spurious wake-ups.
  return changed().wait_until(lock, start_ + deadline, ready);
}

VirtualClock::VirtualClock(bool auto_advance) : auto_advance_(auto_advance) {}

Milliseconds VirtualClock::Now() const { return Milliseconds(now_.load()); }

void VirtualClock::Advance(Milliseconds duration) {
  std::lock_guard lock(mutex());
  now_ += duration.count();
  NotifyAll();
}

bool VirtualClock::AdvanceToNextDeadline() {
  std::lock_guard lock(mutex());
  if (deadlines_.empty()) {
    return false;
  }
  // max keeps time from going back: at now 500 with a stale deadline of 300 the clock stays at
  // 500.
  now_ = std::max(now_.load(), deadlines_.begin()->count());
  NotifyAll();
  return true;
}

void VirtualClock::WaitForSleepers(std::size_t count) {
  std::unique_lock lock(mutex());
  // Wakes because WaitUntil notifies after recording each new deadline.
  changed().wait(lock, [&] { return deadlines_.size() >= count; });
}

std::size_t VirtualClock::sleepers() const {
  std::lock_guard lock(mutex());
  return deadlines_.size();
}

bool VirtualClock::WaitUntil(std::unique_lock<std::mutex>& lock, Milliseconds deadline,
                             const std::function<bool()>& ready) {
  if (ready()) {
    return true;
  }
  // The saved iterator removes exactly this thread's entry even when others share the same
  // deadline.
  auto mine = deadlines_.insert(deadline);
  NotifyAll();  // a test may be waiting for this sleeper
  while (!ready() && Now() < deadline) {
    // Only the thread with the earliest deadline jumps: with 100 and 300 pending, the first moves
    // now to 100 and leaves; the second then finds its own deadline earliest and jumps to 300.
    if (auto_advance_ && *deadlines_.begin() == deadline) {
      // Nothing is due before this deadline: jump to it.
      now_ = deadline.count();
      NotifyAll();
      break;
    }
    changed().wait(lock);
  }
  deadlines_.erase(mine);
  NotifyAll();
  // A deadline reached with the condition met still reports true.
  return ready();
}

SimulatedClock::SimulatedClock(WallTime wall)
    : start_(std::chrono::steady_clock::now()), wall_stands_(wall == WallTime::kStands) {}

Milliseconds SimulatedClock::Now() const {
  if (wall_stands_) {
    // When the wall stands, time is only the sum of skips.
    return Milliseconds(skipped_.load());
  }
  return std::chrono::duration_cast<Milliseconds>(std::chrono::steady_clock::now() - start_) +
         Milliseconds(skipped_.load());
}

std::uint64_t SimulatedClock::ThreadStarts() {
  std::lock_guard lock(mutex());
  const std::uint64_t thread = next_thread_++;
  alive_.insert(thread);
  return thread;
}

void SimulatedClock::ThreadEnds(std::uint64_t thread) {
  std::lock_guard lock(mutex());
  alive_.erase(thread);
  // Whoever joins this thread works again from this moment, not from when
  // the host gets round to running it.
  if (auto joined = joiners_.find(thread); joined != joiners_.end()) {
    // Every thread joining this one counts as working again, so blocked_ drops by their number.
    blocked_ -= joined->second;
    joiners_.erase(joined);
  }
  NotifyAll();  // the others may all be waiting now
}

bool SimulatedClock::JoinStarts(std::uint64_t awaited) {
  std::lock_guard lock(mutex());
  // A thread the clock does not count blocks nothing it counts; a thread
  // that has ended already is joined at once.
  if (bound_clock != this || alive_.count(awaited) == 0) {
    return false;
  }
  ++joiners_[awaited];
  ++blocked_;
  NotifyAll();
  return true;
}

void SimulatedClock::JoinEnds(std::uint64_t awaited) {
  std::lock_guard lock(mutex());
  if (auto joined = joiners_.find(awaited); joined != joiners_.end()) {
    // The entry may already be gone, erased by ThreadEnds, and then there is nothing to undo.
    --blocked_;
    if (--joined->second == 0) {
      joiners_.erase(joined);
    }
  }
}

void SimulatedClock::PersonAwaitStarts() {
  std::lock_guard lock(mutex());
  ++persons_awaited_;
}

void SimulatedClock::PersonAwaitEnds() {
  std::lock_guard lock(mutex());
  --persons_awaited_;
  // A wait that was held back by the person may skip now.
  NotifyAll();
}

bool SimulatedClock::NothingDueBefore(Milliseconds deadline) const {
  if (persons_awaited_ > 0) {
    return false;
  }
  std::size_t waiting_threads = 0;
  for (const Waiter& waiter : waiters_) {
    // Another waiter due sooner, or one whose condition already holds, means something happens
    // before this deadline.
    if (waiter.deadline < deadline || (*waiter.ready)()) {
      return false;
    }
    waiting_threads += waiter.counted ? 1 : 0;
  }
  // Example: 3 counted threads alive, 2 waiting here and 1 joining gives 2 + 1 == 3, so the clock
  // may skip.
  return waiting_threads + blocked_ == alive_.size();
}

bool SimulatedClock::WaitUntil(std::unique_lock<std::mutex>& lock, Milliseconds deadline,
                               const std::function<bool()>& ready) {
  if (ready()) {
    return true;
  }
  // Under kFollows a wait more than kLongestSkip ahead (say 15 minutes) never skips and runs on
  // wall time.
  const bool skippable = wall_stands_ || deadline - Now() <= kLongestSkip;
  // The waiter counts only when the calling thread is bound to this clock; the ready pointer stays
  // valid because the entry is erased before return.
  auto mine = waiters_.insert(waiters_.end(), Waiter{deadline, &ready, bound_clock == this});
  NotifyAll();  // a thread waiting for a later deadline may jump now
  bool hooked = false;
  while (!ready()) {
    const Milliseconds now = Now();
    if (now >= deadline) {
      break;
    }
    if (skippable && NothingDueBefore(deadline)) {
      if (before_skip_ && !hooked) {
        // The hook may wait for threads that need this lock; whatever they
        // change meanwhile is looked at again before the skip.
        hooked = true;
        // The hook is copied so it can run outside the lock; after it the loop checks everything
        // again before skipping.
        const std::function<void()> hook = before_skip_;
        lock.unlock();
        hook();
        lock.lock();
        continue;
      }
      hooked = false;
      // Adding the remainder brings Now() to the deadline: at now 1200 with deadline 4200,
      // skipped_ grows by 3000.
      skipped_ += (deadline - now).count();
      NotifyAll();
      break;
    }
    if (wall_stands_) {
      changed().wait(lock);
    } else {
      // The host time of the deadline is start_ plus the deadline less what was skipped: deadline
      // 5000 with 3000 skipped waits until 2000 ms of wall time after start.
      changed().wait_until(lock, start_ + (deadline - Milliseconds(skipped_.load())));
    }
  }
  waiters_.erase(mine);
  NotifyAll();
  return ready();
}

ClockThread::ClockThread(Clock& clock) : clock_(&clock), id_(clock.ThreadStarts()) {}

// The moved-from token holds no clock, so its destructor ends nothing.
ClockThread::ClockThread(ClockThread&& other) noexcept
    : clock_(std::exchange(other.clock_, nullptr)), id_(other.id_) {}

ClockThread::~ClockThread() { End(); }

void ClockThread::End() {
  if (clock_ != nullptr) {
    // Unbinds only when the calling thread is bound to this token's clock.
    if (bound_clock == clock_) {
      bound_clock = nullptr;
    }
    std::exchange(clock_, nullptr)->ThreadEnds(id_);
  }
}

void ClockThread::Bind() { bound_clock = clock_; }

ClockedThread& ClockedThread::operator=(ClockedThread&& other) noexcept {
  if (this != &other) {
    // Joins the current thread first, since assigning over a joinable std::thread terminates the
    // program.
    Join();
    clock_ = other.clock_;
    id_ = other.id_;
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void ClockedThread::Join() {
  if (!thread_.joinable()) {
    return;
  }
  // JoinStarts comes before the host join, so the clock already sees the caller as blocked while
  // it waits.
  const bool counted = clock_->JoinStarts(id_);
  thread_.join();
  if (counted) {
    clock_->JoinEnds(id_);
  }
}

PersonAwaited::PersonAwaited(Clock& clock) : clock_(&clock) { clock_->PersonAwaitStarts(); }

PersonAwaited::~PersonAwaited() {
  if (clock_ != nullptr) {
    clock_->PersonAwaitEnds();
  }
}

ClockEvent::ClockEvent(Clock& clock, bool manual_reset)
    : clock_(clock), manual_reset_(manual_reset) {}

void ClockEvent::Set() {
  std::lock_guard lock(clock_.mutex());
  signalled_ = true;
  clock_.NotifyAll();
}

void ClockEvent::Reset() {
  std::lock_guard lock(clock_.mutex());
  // No notify: nothing waits for the event to become unset.
  signalled_ = false;
}

bool ClockEvent::WaitFor(Milliseconds timeout) {
  std::unique_lock lock(clock_.mutex());
  bool set = clock_.WaitUntil(lock, clock_.Now() + timeout, [this] { return signalled_; });
  // An auto-reset event is cleared under the lock, so the first waiter to return consumes the Set
  // and the others keep waiting.
  if (set && !manual_reset_) {
    signalled_ = false;
  }
  return set;
}

}  // namespace platform::device::terminal
