// The simulated hardware's own time.  It moves only when the hardware is used
// (every bus access costs a little) or when a busy device is waited for, so a
// test that spins on a status register costs microseconds of real time, not the
// seconds a real chip would take.
#pragma once

#include <cstdint>

namespace platform::device::hardware {

class VirtualClock {
 public:
  // The board's free-running timer counts at 3.25 MHz.
  static constexpr std::uint64_t kTimerHz = 3'250'000;

  std::uint64_t NowNs() const { return now_ns_; }
  void Advance(std::uint64_t ns) { now_ns_ += ns; }

  // The 32-bit timer counter register; it wraps like the real one.
  std::uint32_t TimerCount() const {
    return static_cast<std::uint32_t>(now_ns_ * 13 / 4000);  // 3.25 ticks per microsecond
  }

 private:
  std::uint64_t now_ns_ = 0;
};

}  // namespace platform::device::hardware
