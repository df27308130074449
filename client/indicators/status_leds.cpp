/*
 * Drives the three status lights in one of two ways: NotificationStatusLeds makes one driver call
 * per light change, and RegisterStatusLeds does read-modify-write on board registers in windows
 * that LedInit maps. Blinking is split into start, lit and dark steps that the blink thread calls
 * in turn.
 */
#include "client/indicators/status_leds.h"

namespace client::indicators {

namespace terminal = platform::device::terminal;
namespace hardware = platform::device::hardware;

// Every call sends the same timing fields; only OffOnBlink changes, 1 for lit and 0 for dark.
void NotificationStatusLeds::SetLed(std::uint32_t led, bool on) {
  terminal::NLED_SETTINGS_INFO settings;
  settings.LedNum = led;
  settings.OffOnBlink = on ? 1 : 0;  // the driver's own blink mode is not used
  settings.TotalCycleTime = 1000;
  settings.OnTime = 500;
  settings.OffTime = 500;
  settings.MetaCycleOn = 5;
  settings.MetaCycleOff = 5;
  driver_.NLedSetDevice(terminal::NLED_SETTINGS_INFO_ID, &settings);
}

void NotificationStatusLeds::LedsOn() {
  SetLed(kLedSpace, true);
  SetLed(kLedBattery, true);
  SetLed(kLedConnection, true);
}

void NotificationStatusLeds::LedsOff() {
  SetLed(kLedSpace, false);
  SetLed(kLedBattery, false);
  SetLed(kLedConnection, false);
}

// Only lights named in the mask are lit; the others stay dark because the preceding BlinkDark
// turned all three off, and mask 7 lights all three.
void NotificationStatusLeds::BlinkLit(int mask) {
  if ((mask & kLedMaskSpace) != 0) {
    SetLed(kLedSpace, true);
  }
  if ((mask & kLedMaskConnection) != 0) {
    SetLed(kLedConnection, true);
  }
  if ((mask & kLedMaskBattery) != 0) {
    SetLed(kLedBattery, true);
  }
}

void RegisterStatusLeds::LedInit() {
  // A window that fails to map stays 0; while A or C is 0 Available is false, and B's write below
  // is skipped while B is 0.
  a_ = io_.MmMapIoSpace(hardware::kLedWindowA, hardware::kLedWindowSize);
  b_ = io_.MmMapIoSpace(hardware::kLedWindowB, hardware::kLedWindowSize);
  c_ = io_.MmMapIoSpace(hardware::kLedWindowC, hardware::kLedWindowSize);
  if (c_ != 0) {
    io_.Write32(c_ + kSpaceLight, kSpaceDark);
  }
  clock_.SleepFor(terminal::Milliseconds(100));
  if (b_ != 0) {
    io_.Write32(b_ + kBoardControl, 0x100);
  }
}

// Reading first keeps the byte's other bits; ClearBits does the same with the complement.
void RegisterStatusLeds::SetBits(std::uint32_t address, std::uint8_t bits) {
  io_.Write8(address, static_cast<std::uint8_t>(io_.Read8(address) | bits));
}

void RegisterStatusLeds::ClearBits(std::uint32_t address, std::uint8_t bits) {
  io_.Write8(address, static_cast<std::uint8_t>(io_.Read8(address) & ~bits));
}

void RegisterStatusLeds::LedsOff() {
  if (!Available()) {
    return;
  }
  io_.Write32(c_ + kSpaceLight, kSpaceDark);
  ClearBits(a_ + kBatteryByte, kBatteryBit);
  ClearBits(a_ + kConnectionByte, kConnectionBit);
}

void RegisterStatusLeds::LedsOn() {
  // Starts from all lights dark.
  LedsOff();
  if (!Available()) {
    return;
  }
  io_.Write32(c_ + kSpaceLight, kSpaceLit);
  SetBits(a_ + kBatteryByte, kBatteryBit);
  SetBits(a_ + kConnectionByte, kConnectionBit);
}

void RegisterStatusLeds::BlinkLit(int mask) {
  if (!Available()) {
    return;
  }
  // Connection is cleared and set again only if masked; for example, mask 6 lights space and
  // battery and leaves connection dark.
  ClearBits(a_ + kConnectionByte, kConnectionBit);
  if ((mask & kLedMaskSpace) != 0) {
    io_.Write32(c_ + kSpaceLight, kSpaceLit);
  }
  if ((mask & kLedMaskConnection) != 0) {
    SetBits(a_ + kConnectionByte, kConnectionBit);
  }
  if ((mask & kLedMaskBattery) != 0) {
    SetBits(a_ + kBatteryByte, kBatteryBit);
  }
}

void RegisterStatusLeds::BlinkDark() {
  if (!Available()) {
    return;
  }
  io_.Write32(c_ + kSpaceLight, kSpaceDark);
  ClearBits(a_ + kBatteryByte, kBatteryBit);
  ClearBits(a_ + kConnectionByte, kConnectionBit);
}

}  // namespace client::indicators
