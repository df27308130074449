/*
 * Configures the flash library for the newer board and implements its board-specific actions. A
 * static profile, built once, gathers the chip and block-size tables, the driver-globals layout,
 * the driver and format rules, the timer and display settings and the closing debug message. Reset
 * writes boot data into the driver globals, mapping them itself when the library holds no page. It
 * then drives a GPIO reset line low. StaticBoot arms the OS-timer watchdog before a cold boot so
 * that a board ignoring the reset line is still reset.
 */
#include "flashlib/c/romscribe_c.h"

#include <cstring>

#include "platform/device/hardware/flash_chip.h"
#include "platform/device/hardware/machine.h"

namespace flashlib::c {
namespace {

namespace hw = platform::device::hardware;

constexpr ChipParameters kChips[] = {
    {0x0016, 32, 0, 0, 0}, {0x0017, 32, 0, 0, 0}, {0x0018, 32, 0, 0, 0}, {0x8801, 64, 0, 0, 0},
    {0x8802, 64, 0, 0, 0}, {0x8803, 64, 0, 0, 0}, {0x881A, 64, 0, 0, 0}, {0x881B, 64, 0, 0, 0},
    {0x891C, 64, 0, 0, 0}, {0x8810, 64, 0, 0, 0},
};

using hw::flash_chip::kManufacturerId;
// Two device codes of kChips, 0x0016 and 0x0017, have no row here, so they rely on
// default_block_size.
constexpr BlockSizeRow kBlockSizes[] = {
    {kManufacturerId, 0x0018, 0x40000}, {kManufacturerId, 0x8801, 0x40000},
    {kManufacturerId, 0x8802, 0x40000}, {kManufacturerId, 0x8803, 0x40000},
    {kManufacturerId, 0x8810, 0x40000}, {kManufacturerId, 0x881A, 0x20000},
    {kManufacturerId, 0x881B, 0x20000}, {kManufacturerId, 0x891C, 0x20000},
};

// A 332-byte window of GPIO registers, mapped only for the length of a reset.
constexpr std::uint32_t kGpioPhysical = 0x40E00000;
constexpr std::uint32_t kGpioSize = 332;
constexpr std::uint32_t kGpioDirection = 0x10;
constexpr std::uint32_t kGpioClear = 0x28;
// The reset line is bit 24 in both the direction and the clear register.
constexpr std::uint32_t kResetLine = 1u << 24;
// OS-timer register offsets: the match register the watchdog compares against, the free-running
// counter and the watchdog enable.
constexpr std::uint32_t kMatch3 = 0x0C;
constexpr std::uint32_t kCounter = 0x10;
constexpr std::uint32_t kWatchdogEnable = 0x18;

PlatformProfile MakeProfile() {
  PlatformProfile p;
  p.globals = {0xA0138000, 0x1000, 2068, 2072, 2128, 2084, 2086};
  p.multiplied_partition_start = true;
  p.chips = kChips;
  p.region_list_offset = 1792;
  p.block_sizes = kBlockSizes;
  p.default_block_size = 0x40000;
  p.limits.tries = 5;
  p.driver_rules.erase_in_one_region = true;
  p.driver_rules.first_block_size_throughout = true;
  p.driver_rules.erase_on_sub_bar = true;
  p.driver_rules.word_readback_fails_at_once = true;
  p.format_rules.p30_rule = false;
  p.format_rules.skip_comment_records = true;
  p.format_rules.sub_bar = true;
  p.format_rules.verify_conditions = true;
  p.os_timer_physical = 0x40A00000;
  p.os_timer_fallback = 0xA6C00000;
  p.display = {"Drivers\\Display", "Failed opening \\\\Drivers\\\\Display\r\n"};
  p.frame_buffer_physical = 0;  // asked from the display driver
  p.display_options = {.two_bars = true, .byte_columns_at_8bpp = true, .size_by_depth = true};
  p.private_region_ask = 0xD0000;
  p.per_operation_interrupts = true;
  p.unknown_format_skips_post_update = true;
  p.release_keeps_frame_buffer = true;
  p.trace_built_in = false;
  p.returning_message = "\n System Interrupts enabled Returning FlashUpdate\r\n";
  return p;
}

}  // namespace

const PlatformProfile& Profile() {
  // Built on first use and shared by every Library; the constructor passes it to PlatformLibrary.
  static const PlatformProfile profile = MakeProfile();
  return profile;
}

std::uint32_t QueryVersionInfo(void* record) {
  if (record == nullptr) return 0;
  // Value-initialised, so every byte the fields below leave alone, including the reserved tail,
  // goes out as 0.
  VersionInfo info{};
  info.version = 7;
  // 12 bytes take the date's own NUL, filling build_date exactly.
  std::memcpy(info.build_date, "Aug  5 2008", 12);
  // Six characters with no NUL; the remaining five bytes of the field stay 0 from the
  // value-initialisation.
  std::memcpy(info.platform, "KT6400", 6);
  std::memcpy(info.os, "WINCE420", 8);
  info.major = 1;
  info.minor = 6;
  // Writes all 64 bytes, so `record` must have room for a whole VersionInfo.
  std::memcpy(record, &info, sizeof info);
  return 1;
}

std::int32_t Library::Reset(bool cold) {
  hw::AddressSpace& bus = machine().bus();
  // A failed mapping returns 0; the GPIO steps below are then skipped, but the boot data are still
  // written.
  const std::uint32_t gpio = bus.MmMapIoSpace(kGpioPhysical, kGpioSize, false);
  // The boot data go into the driver globals, mapped for this if the
  // library has let them go.
  std::uint32_t globals = globals_page();
  // A zero page means the library has released the globals, so they are mapped here and unmapped
  // once written.
  const bool own = globals == 0;
  if (own) globals = bus.MmMapIoSpace(Profile().globals.physical, Profile().globals.size, false);
  if (globals != 0) {
    if (cold) {
      // Write32 of 1 at the cold byte also zeroes the three bytes after it, as the header's layout
      // expects.
      bus.Write32(globals + kBootDataWord, 0);
      bus.Write32(globals + kBootDataCold, 1);
    }
    // Written for both kinds: 0 for cold, 1 for warm.
    bus.Write8(globals + kBootKind, cold ? 0 : 1);
    if (own) bus.MmUnmapIoSpace(globals, Profile().globals.size);
  }
  if (gpio != 0) {
    // The line is made an output before the clear register drives it low; in the other order the
    // clear would not reach the pin.
    bus.Write32(gpio + kGpioDirection, bus.Read32(gpio + kGpioDirection) | kResetLine);
    bus.Write32(gpio + kGpioClear, kResetLine);  // the reset line goes low
    bus.MmUnmapIoSpace(gpio, kGpioSize);
  }
  // 0 whether or not either mapping succeeded; reaching this return means the reset did not take
  // effect.
  return 0;
}

void Library::ArmWatchdog() {
  hw::AddressSpace& bus = machine().bus();
  std::uint32_t timer = timer_page();
  const bool own = timer == 0;
  if (own) timer = bus.MmMapIoSpace(Profile().os_timer_physical, Profile().os_timer_size, false);
  // If the timer cannot be mapped, the fixed fallback address is used directly, and it is never
  // unmapped.
  if (timer == 0) timer = Profile().os_timer_fallback;
  const std::uint32_t now = bus.Read32(timer + kCounter);
  // The match is set 10 × 3,250,000 = 32,500,000 counter ticks ahead; unsigned addition wraps with
  // the counter if it is near its top.
  bus.Write32(timer + kMatch3, now + kWatchdogSeconds * 3'250'000u);
  bus.Write32(timer + kWatchdogEnable, 1);
  // Unmaps only a mapping made here, never the library's page or the fallback.
  if (own && timer != Profile().os_timer_fallback)
    bus.MmUnmapIoSpace(timer, Profile().os_timer_size);
}

std::int32_t Library::StaticBoot(bool cold) {
  if (cold) {
    std::uint32_t globals = globals_page();
    // The boot kind is marked cold only when the globals page is held. The watchdog is armed
    // before FlashColdBoot, so an ignored reset line still ends in a reset about ten seconds
    // later.
    if (globals != 0) machine().bus().Write8(globals + kBootKind, 0);
    ArmWatchdog();
    FlashColdBoot();
  } else {
    // A warm static boot arms no watchdog.
    FlashWarmBoot();
  }
  // Returned only when the boot call came back instead of resetting the board.
  return -102;
}

}  // namespace flashlib::c
