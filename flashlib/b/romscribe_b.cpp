/*
 * Supplies the RomScribe-b board's data and glue to the shared flash library: a table of flash
 * chip parameters, one fixed flash region, and a profile built once that bundles the board's
 * addresses and settings for PlatformLibrary. The partition and display helpers forward to the
 * shared implementations with this board's choices, which are the multiplied partition starts and
 * the Intel display key. Library layers a link timer, the power-micro link, a sleep callback and
 * the Bluetooth module over PlatformLibrary. Members are built in declaration order, so the timer
 * exists before the link that uses it, and sleep_ before the module that calls it.
 */
#include "flashlib/b/romscribe_b.h"

#include <cstdio>
#include <cstring>

namespace flashlib::b {
namespace {

// Nine entries; ChipTable and the profile's chips field both hand out this same array.
constexpr ChipParameters kChips[] = {
    {0x0016, 32, 0, 0, 0},       {0x0017, 32, 0, 0, 0},       {0x0018, 32, 0, 0, 0},
    {0x8801, 64, 0, 0, 0},       {0x8802, 64, 0, 0, 0},       {0x8803, 64, 0, 0, 0},
    {0x881A, 64, 0x10000, 0, 4}, {0x881B, 64, 0x10000, 0, 4}, {0x891C, 64, 0x10000, 0, 4},
};

// Only the second region is fixed; the profile takes the first from the driver globals through
// first_region_from_globals.
constexpr FlashRegion kFixedRegions[] = {kSecondRegion};

}  // namespace

std::span<const ChipParameters> ChipTable() { return kChips; }

void ConvertPartitionTable(std::span<const std::uint8_t> table, std::uint32_t flash_base,
                           PartitionEntry (&entries)[kPartitionEntries]) {
  // Passes true for multiplied_form, matching the profile's multiplied_partition_start.
  flashlib::ConvertPartitionTable(table, flash_base, /*multiplied_form=*/true, entries);
}

void PutPlatformPartition(std::span<std::uint8_t> table, std::size_t index, std::uint32_t start,
                          std::uint32_t size) {
  // Each entry is 64 bytes, and the first follows the 64-byte header: index 0 starts at 64 and
  // index 2 at 192.
  const std::size_t at = 64 * (index + 1);
  // An entry that would run past the table is dropped without notice; in an 8 KB table that is any
  // index above 126.
  if (at + 64 > table.size()) return;
  // Stores value little-endian, lowest byte first, in width bytes.
  auto put = [&](std::size_t offset, std::uint32_t value, unsigned width) {
    for (unsigned b = 0; b < width; ++b)
      table[offset + b] = static_cast<std::uint8_t>(value >> (8 * b));
  };
  put(at + 32, start, 4);
  put(at + 36, size, 4);
  put(at + 40, 0x10, 2);  // the start is an address
  table[at + 48] = 0;     // units of one byte
}

std::optional<DisplayGeometry> ReadDisplayGeometry(
    RegistryReader& registry, const std::function<void(std::string_view)>& debug_output) {
  return flashlib::ReadDisplayGeometry(
      registry, {kDisplayKey, "Failed opening \\Drivers\\Display\\Intel\r\n"}, debug_output);
}

const PlatformProfile& Profile() {
  // The lambda runs on the first call only; every later call and every Library get the same
  // object.
  static const PlatformProfile profile = [] {
    PlatformProfile p;
    p.globals = {kDriverGlobalsPhysical, kDriverGlobalsSize, 2068, 2072, 2128, 2084, 2086};
    p.multiplied_partition_start = true;
    p.chips = kChips;
    p.first_region_from_globals = true;
    p.fixed_regions = kFixedRegions;
    p.default_block_size = kBlockSize;
    p.write_enable_set = kWriteEnableSet;
    p.write_enable_clear = kWriteEnableClear;
    p.write_enable_bit = kWriteEnableBit;
    p.led_window_physical = kLedWindowPhysical;
    p.led_window_size = kLedWindowSize;
    p.wrong_chip_on_debug_output = false;
    p.os_timer_physical = kOsTimerPhysical;
    p.os_timer_size = kOsTimerSize;
    p.display = {kDisplayKey, "Failed opening \\Drivers\\Display\\Intel\r\n"};
    p.frame_buffer_physical = kFrameBufferPhysical;
    return p;
  }();
  return profile;
}

Library::Library(platform::device::hardware::Machine& machine, RegistryReader& registry,
                 std::function<void(std::string_view)> debug_output)
    : PlatformLibrary(machine, Profile(), {&registry, nullptr, nullptr, std::move(debug_output)}),
      link_timer_(machine.bus()),
      link_(machine.bus(), link_timer_),
      sleep_([this](std::uint32_t ms) {
        // Tells the interrupt model the call may block, then moves the virtual clock on by ms in
        // nanoseconds. The 64-bit widening keeps a large ms from overflowing 32 bits: 5000 ms is
        // 5,000,000,000 ns.
        this->machine().interrupts().MayBlock("Sleep");
        this->machine().clock().Advance(std::uint64_t{ms} * 1'000'000);
      }),
      bluetooth_(
          machine.bus(), [this](std::uint32_t ms) { sleep_(ms); },
          [this](std::string_view text) { DebugOutput(text); }) {}

Library::~Library() = default;

}  // namespace flashlib::b
