// Busy waiting on the board's free-running timer, the only way the library may
// wait while interrupts are off.
#pragma once

#include <cstdint>

#include "platform/device/hardware/address_space.h"

namespace flashlib {

class HardwareTimer {
 public:
  static constexpr std::uint32_t kTicksPerMs = 3250;

  // counter_address: the 3.25 MHz counter register (kernel address).
  HardwareTimer(platform::device::hardware::AddressSpace& bus, std::uint32_t counter_address)
      : bus_(bus), counter_(counter_address) {}

  std::uint32_t Now() { return bus_.Read32(counter_); }
  // Ticks since `start`, correct across one wrap of the counter.
  std::uint32_t Since(std::uint32_t start) { return Now() - start; }
  // Spins until `ms` have passed.  The simulated counter only moves when the
  // hardware is used, so instead of millions of reads the wait lets the
  // board's clock run on to the deadline, which is what spinning would do.
  void BusyWaitMs(std::uint32_t ms) {
    const std::uint32_t start = Now();
    const std::uint64_t ticks = std::uint64_t{ms} * kTicksPerMs;
    for (std::uint32_t passed = Since(start); passed < ticks; passed = Since(start)) {
      const std::uint64_t left_ns = (ticks - passed) * 4000 / 13 + 1;
      bus_.clock().Advance(left_ns);
    }
  }

 private:
  platform::device::hardware::AddressSpace& bus_;
  std::uint32_t counter_;
};

}  // namespace flashlib
