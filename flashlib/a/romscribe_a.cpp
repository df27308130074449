/*
 * Builds the older board's PlatformProfile once and implements its board-specific calls.
 * set_BCRVal1 changes board control register 1 under a named mutex. It builds the new value from a
 * byte-wise shadow kept in memory, stores it back there and then writes the whole word to the
 * register. Both boots end in HardwareReset, which clears register bits through set_BCRVal1
 * without the mutex, then pulses bits of other registers with Modify.
 */
#include "flashlib/a/romscribe_a.h"

#include <cstdio>

namespace flashlib::a {
namespace {

constexpr ChipParameters kChips[] = {
    {0x0016, 32, 0, 0, 0}, {0x0017, 32, 0, 0, 0}, {0x0018, 32, 0, 0, 0},
    {0x8801, 64, 0, 0, 0}, {0x8802, 64, 0, 0, 0}, {0x8803, 64, 0, 0, 0},
    {0x880E, 64, 0, 0, 0}, {0x880F, 64, 0, 0, 0}, {0x8810, 64, 0, 0, 0},
};

constexpr FlashRegion kRegions[] = {
    {0xA0000000, 0x40000, 0x10000, 32},
    {0xA0040000, 0x3FC0000, 0x40000, 32},
};

constexpr std::uint32_t kMarkers[][2] = {
    {0xA800080C, 1}, {0xA800080E, 0xA5}, {0xA800080D, 0}, {0xA800080F, 0xA5}};

PlatformProfile MakeProfile() {
  PlatformProfile p;
  p.globals = {0xA0000000, 2560, 792, 796, 800, 808, 810};
  p.multiplied_partition_start = false;
  p.chips = kChips;
  p.fixed_regions = kRegions;
  p.limits.tries = 4;
  p.driver_rules.first_block_size_throughout = true;
  p.driver_rules.erase_on_sub_bar = true;
  // The chips erase 256 KB whatever step the table takes: keep what lies
  // outside a range across the whole chip block.
  p.driver_rules.keep_window = 0x40000;
  p.format_rules.p30_rule = false;
  p.format_rules.skip_comment_records = true;
  p.format_rules.upper_case_heads = true;
  p.format_rules.erase_at_header = true;
  p.format_rules.sub_bar = true;
  p.display = {"Drivers\\Display\\Intel", "Failed opening \\Drivers\\Display\\Intel\r\n"};
  p.frame_buffer_physical = 0x5C0004E0;
  p.display_options.two_bars = true;
  p.private_region_in_flash_update = true;
  p.trace_each_unloaded_driver = false;
  p.drivers_unloaded_text = "Drivers Unloaded:";
  return p;
}

}  // namespace

const PlatformProfile& Profile() {
  // The function-local static is built on the first call; later calls return the same object.
  static const PlatformProfile profile = MakeProfile();
  return profile;
}

std::uint32_t Library::set_BCRVal1(std::uint32_t set, std::uint32_t clear, bool skip_mutex) {
  char text[96];
  // The low 16 bits of set | clear must equal 1. HardwareReset's clear 0x4000001 passes (low half
  // 0x0001), while set 2 with clear 0 is refused.
  if (((set | clear) & 0xFFFF) != 1) {
    std::snprintf(text, sizeof text, "Wrong Parameter in set_BCRVal1.. %X %X\r\n", set, clear);
    DebugOutput(text);
    return 0;
  }
  std::unique_ptr<NamedMutexes::Handle> mutex;
  if (!skip_mutex) {
    std::uint32_t error = 0;
    // Without a NamedMutexes object the handle stays null and the call fails, reporting error 0.
    if (mutexes_ != nullptr) mutex = mutexes_->Open(kControlMutex, &error);
    if (mutex == nullptr) {
      std::snprintf(text, sizeof text, "Error %u in BCR1 CreateMutex\r\n", error);
      DebugOutput(text);
      return 0;
    }
    // On timeout the unique_ptr closes the handle without a Release.
    if (!mutex->Wait(kControlMutexWaitMs)) return 0;  // the handle closes here
  }
  auto& bus = machine().bus();
  std::uint32_t shadow = 0;
  // The shadow is read four bytes at a time, low byte first, and written back the same way.
  for (unsigned i = 0; i < 4; ++i)
    shadow |= std::uint32_t{bus.Read8(kControlShadow + i)} << (8 * i);
  // clear is applied after set, so a bit named in both ends cleared.
  shadow = (shadow | set) & ~clear;
  for (unsigned i = 0; i < 4; ++i)
    bus.Write8(kControlShadow + i, static_cast<std::uint8_t>(shadow >> (8 * i)));
  bus.Write32(kControlRegister1, shadow);
  // Only a taken mutex is released; the skip_mutex path has none.
  if (mutex) mutex->Release();
  return 1;
}

void Library::Modify(std::uint32_t address, std::uint32_t clear, std::uint32_t set) {
  auto& bus = machine().bus();
  // A read-modify-write where clear applies before set, so a bit in both ends set.
  bus.Write32(address, (bus.Read32(address) & ~clear) | set);
}

void Library::HardwareReset() {
  // skip_mutex is true here, so the reset does not wait for whoever holds the register.
  set_BCRVal1(0, 0x4000001, true);
  set_BCRVal1(0, 0x1000001, true);
  Modify(0xB0E00054, 0xC, 0);
  Modify(0xB0F0001C, 0x10, 0);
  machine().bus().Write32(0xB0E00024, 2);
  Modify(0xB0E0000C, 0, 0x2);
  // Bit 0x10 of 0xB0F0001C was cleared above and is set again here; bit 0x2 of 0xB0E0000C is set
  // and then cleared on the next line.
  Modify(0xB0F0001C, 0, 0x10);
  Modify(0xB0E0000C, 0x2, 0);
  Modify(0xB0E00054, 0, 0x4);
}

std::int32_t Library::FlashColdBoot() {
  for (const auto& [address, value] : kMarkers)
    machine().bus().Write8(address, static_cast<std::uint8_t>(value));
  HardwareReset();
  return 0;  // the reset did not happen
}

std::int32_t Library::FlashWarmBoot() {
  HardwareReset();
  return 0;
}

std::int32_t Library::StaticBoot(bool cold) {
  // The boot's own result is dropped; StaticBoot returns -102 whichever boot ran.
  cold ? FlashColdBoot() : FlashWarmBoot();
  return -102;
}

}  // namespace flashlib::a
