// The terminal's notification-LED driver as `NLedSetDevice` reaches it.
// Every accepted call is one line in the event log, stamped with the
// caller's clock, so a test (or a person) can read back what each LED did
// over time:
//
//   nled led 5 on at 6000 ms cycle 1000 on 500 off 500 meta 5/5
//
// The driver knows a fixed number of LEDs (0 .. count-1); a call for another
// LED, or with another settings id, is refused and also logged.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/device/terminal/clock.h"

namespace platform::device::terminal {

class EventLog;

constexpr std::uint32_t NLED_SETTINGS_INFO_ID = 2;

// The settings record the driver takes, field for field.
struct NLED_SETTINGS_INFO {
  std::uint32_t LedNum = 0;
  std::int32_t OffOnBlink = 0;  // 0 off, 1 on, 2 blink
  std::int32_t TotalCycleTime = 0;
  std::int32_t OnTime = 0;
  std::int32_t OffTime = 0;
  std::int32_t MetaCycleOn = 0;
  std::int32_t MetaCycleOff = 0;
};
static_assert(sizeof(NLED_SETTINGS_INFO) == 28);

enum class LedMode { kOff = 0, kOn = 1, kBlink = 2 };

// One LED change as the event log holds it.
struct LedChange {
  std::uint32_t led = 0;
  LedMode mode = LedMode::kOff;
  std::int64_t at_ms = 0;
  NLED_SETTINGS_INFO settings;
};

class NotificationLeds {
 public:
  // `events` may be null (nothing logged); `clock` stamps the changes.
  NotificationLeds(const EventLog* events, const Clock& clock, std::uint32_t led_count = 7);

  // True when the driver took the settings.
  bool NLedSetDevice(std::uint32_t device_id, const void* input);

  // The mode each LED was last set to.
  LedMode Mode(std::uint32_t led) const;
  std::vector<LedChange> Changes() const;

 private:
  const EventLog* events_;
  const Clock& clock_;
  std::uint32_t led_count_;
  mutable std::mutex mutex_;
  std::vector<LedChange> changes_;
};

// The LED changes recorded in a terminal's event log, in order.
std::vector<LedChange> ReadLedChanges(const EventLog& events);

// Parses one "nled" event text; nothing for a refused call or another text.
std::optional<LedChange> ParseLedEvent(const std::string& text);

const char* LedModeName(LedMode mode);

}  // namespace platform::device::terminal
