// What a build shows on its lights while the flash library writes a
// partition: its USL_UpdateRegion calls the indicator with on before the
// flash call and with off after it.  Most library builds show nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/device/hardware/board_leds.h"
#include "platform/device/terminal/notification_leds.h"

namespace client::indicators {

class FlashIndicator {
 public:
  virtual ~FlashIndicator() = default;
  virtual void Flashing(int on) = 0;
};

class NoFlashIndicator final : public FlashIndicator {
 public:
  void Flashing(int) override {}
};

// rlift-j: notification LED 0 blinks, 1 s lit and 1 s dark (times in
// microseconds), while a partition is written.
class FlashingNotificationLed final : public FlashIndicator {
 public:
  static constexpr std::uint32_t kLed = 0;

  // `trace` receives the build's trace line (may be empty).
  FlashingNotificationLed(platform::device::terminal::NotificationLeds& driver,
                          std::function<void(const std::string&)> trace)
      : driver_(driver), trace_(std::move(trace)) {}

  void SetFlashingNotificationLED(int on);
  void Flashing(int on) override { SetFlashingNotificationLED(on); }

 private:
  platform::device::terminal::NotificationLeds& driver_;
  std::function<void(const std::string&)> trace_;
};

// rlift-m: the flash-activity light of the register block its library
// binding maps at 0x10000000; inert while that block is not mapped yet.
class FlashActivityIndicator final : public FlashIndicator {
 public:
  static constexpr std::uint32_t kEnable = 0x118;    // bits 0x2C set
  static constexpr std::uint32_t kSequence = 0x184;  // 0x800, 0x1000, 0x10
  static constexpr std::uint32_t kLight = 0x108;     // 0x22 on, 0xF0 off
  static constexpr std::uint32_t kLightOn = 0x22;
  static constexpr std::uint32_t kLightOff = 0xF0;

  // `window` gives the mapped block's address, 0 while there is none.
  FlashActivityIndicator(platform::device::hardware::IoSpace& io,
                         std::function<std::uint32_t()> window)
      : io_(io), window_(std::move(window)) {}

  void Flashing(int on) override;

 private:
  platform::device::hardware::IoSpace& io_;
  std::function<std::uint32_t()> window_;
};

}  // namespace client::indicators
