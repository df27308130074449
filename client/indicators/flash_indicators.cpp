/*
 * Shows flash activity on a light in one of two ways. FlashingNotificationLed drives notification
 * LED 0 through the LED driver. FlashActivityIndicator writes a fixed sequence of registers in a
 * mapped block.
 */
#include "client/indicators/flash_indicators.h"

#include <cstdio>

namespace client::indicators {

namespace terminal = platform::device::terminal;

void FlashingNotificationLed::SetFlashingNotificationLED(int on) {
  if (trace_) {
    char line[80];
    std::snprintf(line, sizeof line, "SetFlashingNotificationLED(%d) use LED %u\r\n", on, kLed);
    trace_(line);
  }
  terminal::NLED_SETTINGS_INFO settings;
  settings.LedNum = kLed;
  if (on != 0) {
    settings.OffOnBlink = 2;
    settings.TotalCycleTime = 0;
    settings.OnTime = 1'000'000;
    settings.OffTime = 1'000'000;
  }
  settings.MetaCycleOn = 0x40000000;
  settings.MetaCycleOff = 0x40000000;
  driver_.NLedSetDevice(terminal::NLED_SETTINGS_INFO_ID, &settings);
}

void FlashActivityIndicator::Flashing(int on) {
  const std::uint32_t window = window_ ? window_() : 0;
  if (window == 0) {
    return;
  }
  // Does nothing while no block is mapped. Otherwise it ORs 0x2C into the enable register, keeping
  // the register's other bits, writes the three sequence values in this order, and then sets the
  // light on or off.
  io_.Write32(window + kEnable, io_.Read32(window + kEnable) | 0x2C);
  io_.Write32(window + kSequence, 0x800);
  io_.Write32(window + kSequence, 0x1000);
  io_.Write32(window + kSequence, 0x10);
  io_.Write32(window + kLight, on != 0 ? kLightOn : kLightOff);
}

}  // namespace client::indicators
