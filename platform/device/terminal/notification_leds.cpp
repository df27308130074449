/*
 * Validates LED settings, keeps each accepted change in memory and writes it as one "nled" event.
 * ParseLedEvent reads that same text back, so the snprintf format in NLedSetDevice and the sscanf
 * format there must stay in step. Mode and Changes answer from the in-memory list, while
 * ReadLedChanges answers from the log.
 */
#include "platform/device/terminal/notification_leds.h"

#include <cstdio>
#include <cstring>

#include "platform/device/terminal/event_log.h"

namespace platform::device::terminal {

namespace {
constexpr const char* kSource = "nled";
}  // namespace

const char* LedModeName(LedMode mode) {
  switch (mode) {
    case LedMode::kOff:
      return "off";
    case LedMode::kOn:
      return "on";
    case LedMode::kBlink:
      return "blink";
  }
  // Reached only for a value outside the enum.
  return "off";
}

NotificationLeds::NotificationLeds(const EventLog* events, const Clock& clock,
                                   std::uint32_t led_count)
    : events_(events), clock_(clock), led_count_(led_count) {}

bool NotificationLeds::NLedSetDevice(std::uint32_t device_id, const void* input) {
  NLED_SETTINGS_INFO settings;
  if (input != nullptr) {
    // The whole 28-byte record is copied before any check so the refusal line can name the LED
    // asked for; with null input it stays zeroed and the line says led 0.
    std::memcpy(&settings, input, sizeof settings);
  }
  const std::int64_t now = clock_.Now().count();
  // With the default count of 7, LedNum 7 is refused, as is an OffOnBlink of 3 or any id other
  // than NLED_SETTINGS_INFO_ID.
  if (device_id != NLED_SETTINGS_INFO_ID || input == nullptr || settings.LedNum >= led_count_ ||
      settings.OffOnBlink < 0 || settings.OffOnBlink > 2) {
    // A refusal text starts with "refused", which ParseLedEvent does not match, so refused calls
    // never come back as changes.
    if (events_ != nullptr) {
      events_->Append(kSource, "refused id " + std::to_string(device_id) + " led " +
                                   std::to_string(settings.LedNum) + " at " + std::to_string(now) +
                                   " ms");
    }
    return false;
  }
  LedChange change{settings.LedNum, static_cast<LedMode>(settings.OffOnBlink), now, settings};
  std::lock_guard lock(mutex_);
  changes_.push_back(change);
  if (events_ != nullptr) {
    char text[160];
    std::snprintf(text, sizeof text, "led %u %s at %lld ms cycle %d on %d off %d meta %d/%d",
                  settings.LedNum, LedModeName(change.mode), static_cast<long long>(now),
                  settings.TotalCycleTime, settings.OnTime, settings.OffTime, settings.MetaCycleOn,
                  settings.MetaCycleOff);
    events_->Append(kSource, text);
  }
  return true;
}

LedMode NotificationLeds::Mode(std::uint32_t led) const {
  std::lock_guard lock(mutex_);
  // Scanning from the newest change gives the last mode set; an LED never set, or out of range,
  // reads as off.
  for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
    if (it->led == led) {
      return it->mode;
    }
  }
  return LedMode::kOff;
}

std::vector<LedChange> NotificationLeds::Changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

std::optional<LedChange> ParseLedEvent(const std::string& text) {
  unsigned led = 0;
  char mode[8] = {};
  long long at = 0;
  NLED_SETTINGS_INFO s;
  // All eight fields must convert, and %7s keeps the mode word within its buffer; "led 5 blink at
  // 6000 ms cycle 1000 on 500 off 500 meta 5/5" gives LED 5, kBlink, 6000 ms and those timings.
  if (std::sscanf(text.c_str(), "led %u %7s at %lld ms cycle %d on %d off %d meta %d/%d", &led,
                  mode, &at, &s.TotalCycleTime, &s.OnTime, &s.OffTime, &s.MetaCycleOn,
                  &s.MetaCycleOff) != 8) {
    return std::nullopt;
  }
  LedChange change;
  change.led = led;
  change.at_ms = at;
  const std::string name(mode);
  if (name == "on") {
    change.mode = LedMode::kOn;
  } else if (name == "blink") {
    change.mode = LedMode::kBlink;
  } else if (name == "off") {
    change.mode = LedMode::kOff;
  } else {
    return std::nullopt;
  }
  // LedNum and OffOnBlink are not in the cycle part of the text, so they are rebuilt from the
  // parsed LED and mode.
  s.LedNum = led;
  s.OffOnBlink = static_cast<std::int32_t>(change.mode);
  change.settings = s;
  return change;
}

std::vector<LedChange> ReadLedChanges(const EventLog& events) {
  std::vector<LedChange> changes;
  for (const Event& event : events.ReadAll()) {
    if (event.source != kSource) {
      continue;
    }
    if (auto change = ParseLedEvent(event.text)) {
      changes.push_back(*change);
    }
  }
  return changes;
}

}  // namespace platform::device::terminal
