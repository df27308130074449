// The library's own driver for the synchronous link to the power micro, used
// while interrupts are off (and, for the reboots and the power-micro update,
// after the platform's SPI driver that normally owns the link was unloaded).
//
// Every wait is a busy wait on the board's 3.6864 MHz counter and every wait
// for the micro is bounded by the link's 200 ms limit: a micro that stops
// answering costs a failed status, never a terminal hanging with interrupts
// off.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/device/hardware/address_space.h"

namespace flashlib::b {

constexpr std::uint32_t kLinkControl = 0xBF300240;
constexpr std::uint32_t kLinkStatus = 0xBF300244;
constexpr std::uint32_t kLinkReceive = 0xBF300248;
constexpr std::uint32_t kLinkTransmit = 0xBF30024C;
constexpr std::uint32_t kLinkCounter = 0xA6C00010;

constexpr std::uint32_t kLinkLimitMs = 200;

// Power-micro command words and reply kinds.
constexpr std::uint32_t kStopMonitoring = 0x12000000;
constexpr std::uint32_t kOpenBatteryBus = 0x12010000;
constexpr std::uint32_t kResumeMonitoring = 0x12020000;
constexpr std::uint32_t kQuery = 0x20000000;
constexpr std::uint8_t kKindBatteryByte = 0x14;
constexpr std::uint8_t kKindQuery = 0x20;

// A reply's kind: the low 6 bits of its top byte.
constexpr std::uint8_t ReplyKind(std::uint32_t word) {
  return static_cast<std::uint8_t>((word >> 24) & 0x3F);
}

// The free-running 3.6864 MHz counter.
class LinkTimer {
 public:
  static constexpr std::uint32_t kTicksPerMs = 3686;

  explicit LinkTimer(platform::device::hardware::AddressSpace& bus,
                     std::uint32_t counter = kLinkCounter)
      : bus_(bus), counter_(counter) {}

  std::uint32_t Now() { return bus_.Read32(counter_); }
  // Milliseconds since `start`; the large-difference branch keeps the
  // multiplication from overflowing.
  std::uint32_t ElapsedMs(std::uint32_t start);
  // Busy wait until ms * 3686 ticks have passed; when the end value wraps,
  // the counter's own wrap is waited for first.
  void Delay(std::uint32_t ms);
  // The time one turn of a polling loop takes besides its register reads.
  void Pause();

 private:
  // The simulated counter moves only when the hardware is used: rather than
  // millions of reads, a spin lets the board's clock run on by what is left.
  void Spin(std::uint32_t ticks);

  platform::device::hardware::AddressSpace& bus_;
  std::uint32_t counter_;
};

class PowerLink {
 public:
  using Trace = std::function<void(std::string_view)>;

  PowerLink(platform::device::hardware::AddressSpace& bus, LinkTimer& timer)
      : bus_(bus), timer_(timer) {}

  // Discards what the micro sent unasked, waits for the transmitter and
  // sends one word; -1 when the link was not ready within the limit.
  int Send(std::uint32_t word);
  // The next word from the micro; -1 when none came within the limit.
  int Receive(std::uint32_t* word);
  // Words until one of `kind`; -1 when a receive timed out first.
  int ReceiveKind(std::uint8_t kind, std::uint32_t* word);
  // A word written to the transmit register without looking at the link.
  void WriteTransmit(std::uint32_t word) { bus_.Write32(kLinkTransmit, word); }
  // Waits for receive data, or transmitter ready, within the limit.
  bool WaitReceive();
  bool WaitTransmitterReady();
  void SetControl(std::uint32_t value) { bus_.Write32(kLinkControl, value); }

  // Up to 10 queries; false (traced "Couldn't get PM response") when none
  // was answered.  The reply's two bytes in `version`.
  bool Query(const Trace& trace, std::uint16_t* version = nullptr);

  LinkTimer& timer() { return timer_; }
  platform::device::hardware::AddressSpace& bus() { return bus_; }

 private:
  std::uint32_t Status() { return bus_.Read32(kLinkStatus); }

  platform::device::hardware::AddressSpace& bus_;
  LinkTimer& timer_;
};

}  // namespace flashlib::b
