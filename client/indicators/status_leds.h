// The three status lights of the LED error scheme, as each build drives
// them: through the notification-LED driver (rlift-c: LEDs 4, 5 and 6) or
// through memory-mapped board registers (rlift-i: windows A, B and C).
//
// An LED error mask names the lights of a failure's kind: 1 connection,
// 2 battery, 4 flash buffer or archive space, 7 (all three) anything else.
#pragma once

#include <cstdint>

#include "platform/device/hardware/board_leds.h"
#include "platform/device/terminal/clock.h"
#include "platform/device/terminal/notification_leds.h"

namespace client::indicators {

constexpr int kLedMaskConnection = 1;
constexpr int kLedMaskBattery = 2;
constexpr int kLedMaskSpace = 4;
constexpr int kLedMaskAny = 7;

class StatusLeds {
 public:
  virtual ~StatusLeds() = default;
  virtual void LedsOn() = 0;
  virtual void LedsOff() = 0;
  // The blink thread's part: once before the first cycle, then the lit and
  // the dark half of each cycle.
  virtual void BlinkStart() = 0;
  virtual void BlinkLit(int mask) = 0;
  virtual void BlinkDark() = 0;
  // False when the lights cannot be driven at all (the blink thread then
  // does nothing).
  virtual bool Available() const = 0;
};

// rlift-c: one NLedSetDevice call per change, the result not used.
class NotificationStatusLeds final : public StatusLeds {
 public:
  static constexpr std::uint32_t kLedSpace = 6;       // mask bit 4
  static constexpr std::uint32_t kLedConnection = 5;  // mask bit 1
  static constexpr std::uint32_t kLedBattery = 4;     // mask bit 2

  explicit NotificationStatusLeds(platform::device::terminal::NotificationLeds& driver)
      : driver_(driver) {}

  void SetLed(std::uint32_t led, bool on);
  void LedsOn() override;
  void LedsOff() override;
  void BlinkStart() override {}
  void BlinkLit(int mask) override;
  void BlinkDark() override { LedsOff(); }
  bool Available() const override { return true; }

 private:
  platform::device::terminal::NotificationLeds& driver_;
};

// rlift-i: the board's LED registers, mapped once by LedInit and kept; every
// routine does nothing while windows A and C are not mapped.
class RegisterStatusLeds final : public StatusLeds {
 public:
  // Offsets in the windows.
  static constexpr std::uint32_t kConnectionByte = 0x10;  // A, bit 1: mask bit 1
  static constexpr std::uint8_t kConnectionBit = 0x02;
  static constexpr std::uint32_t kBatteryByte = 0x14;  // A, bit 0: mask bit 2
  static constexpr std::uint8_t kBatteryBit = 0x01;
  static constexpr std::uint32_t kBoardControl = 0x180;  // B, written 0x100 at start-up
  static constexpr std::uint32_t kSpaceLight = 4;        // C: 2 lights, 50 darkens (mask bit 4)
  static constexpr std::uint32_t kSpaceLit = 2;
  static constexpr std::uint32_t kSpaceDark = 50;

  RegisterStatusLeds(platform::device::hardware::IoSpace& io,
                     platform::device::terminal::Clock& clock)
      : io_(io), clock_(clock) {}

  // Maps the three windows, darkens C, waits 100 ms and writes B's control
  // word.
  void LedInit();
  void LedsOn() override;
  void LedsOff() override;
  void BlinkStart() override { LedsOff(); }
  void BlinkLit(int mask) override;
  void BlinkDark() override;
  bool Available() const override { return a_ != 0 && c_ != 0; }

 private:
  void SetBits(std::uint32_t address, std::uint8_t bits);
  void ClearBits(std::uint32_t address, std::uint8_t bits);

  platform::device::hardware::IoSpace& io_;
  platform::device::terminal::Clock& clock_;
  std::uint32_t a_ = 0;
  std::uint32_t b_ = 0;
  std::uint32_t c_ = 0;
};

}  // namespace client::indicators
