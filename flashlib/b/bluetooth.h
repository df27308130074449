// The Bluetooth module's download mode and reset, through three bits of the
// board control register.  Runs with interrupts on: its waits are sleeps.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/device/hardware/address_space.h"

namespace flashlib::b {

constexpr std::uint32_t kBluetoothControl = 0xBFAE0000;
constexpr std::uint32_t kBluetoothRunBit = 0x1;      // 0 holds the module in reset
constexpr std::uint32_t kBluetoothNormalBoot = 0x2;  // 0 selects download mode out of reset
constexpr std::uint32_t kBluetoothEnableBit = 0x8;

class BluetoothModule {
 public:
  using Sleep = std::function<void(std::uint32_t ms)>;
  using Output = std::function<void(std::string_view)>;

  BluetoothModule(platform::device::hardware::AddressSpace& bus, Sleep sleep, Output debug_output)
      : bus_(bus), sleep_(std::move(sleep)), debug_output_(std::move(debug_output)) {}

  // BlueToothDnld: mode 1 enters download mode, 0 leaves it; 1 done, 0 for
  // any other mode (nothing touched).
  std::uint32_t Download(std::uint32_t mode);
  // BlueToothReset: always 1.
  std::uint32_t Reset();

 private:
  void Set(std::uint32_t bits) {
    bus_.Write32(kBluetoothControl, bus_.Read32(kBluetoothControl) | bits);
  }
  void Clear(std::uint32_t bits) {
    bus_.Write32(kBluetoothControl, bus_.Read32(kBluetoothControl) & ~bits);
  }
  void Say(std::string_view text) const {
    if (debug_output_) debug_output_(text);
  }

  platform::device::hardware::AddressSpace& bus_;
  Sleep sleep_;
  Output debug_output_;
};

}  // namespace flashlib::b
