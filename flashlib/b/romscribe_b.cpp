#include "flashlib/b/romscribe_b.h"

#include <cstdio>
#include <cstring>

namespace flashlib::b {
namespace {

using platform::device::hardware::AddressSpace;

constexpr ChipParameters kChips[] = {
    {0x0016, 32, 0, 0, 0},           {0x0017, 32, 0, 0, 0},
    {0x0018, 32, 0, 0, 0},           {0x8801, 64, 0, 0, 0},
    {0x8802, 64, 0, 0, 0},           {0x8803, 64, 0, 0, 0},
    {0x881A, 64, 0x10000, 0, 4},     {0x881B, 64, 0x10000, 0, 4},
    {0x891C, 64, 0x10000, 0, 4},
};

}  // namespace

std::span<const ChipParameters> ChipTable() { return kChips; }

void ConvertPartitionTable(std::span<const std::uint8_t> table, std::uint32_t flash_base,
                           PartitionEntry (&entries)[kPartitionEntries]) {
  flashlib::ConvertPartitionTable(table, flash_base, /*multiplied_form=*/true, entries);
}

void PutPlatformPartition(std::span<std::uint8_t> table, std::size_t index, std::uint32_t start,
                          std::uint32_t size) {
  const std::size_t at = 64 * (index + 1);
  if (at + 64 > table.size()) return;
  auto put = [&](std::size_t offset, std::uint32_t value, unsigned width) {
    for (unsigned b = 0; b < width; ++b) table[offset + b] = static_cast<std::uint8_t>(value >> (8 * b));
  };
  put(at + 32, start, 4);
  put(at + 36, size, 4);
  put(at + 40, 0x10, 2);  // the start is an address
  table[at + 48] = 0;     // units of one byte
}

DriverGlobals ReadDriverGlobals(AddressSpace& bus, std::uint32_t page) {
  DriverGlobals globals;
  globals.flash_base = bus.Read32(page + 2068);
  globals.flash_size = bus.Read32(page + 2072);
  globals.manufacturer = bus.Read16(page + 2084);
  globals.device = bus.Read16(page + 2086);
  globals.partition_table = bus.Read32(page + 2128);
  return globals;
}

std::optional<DisplayGeometry> ReadDisplayGeometry(
    RegistryReader& registry, const std::function<void(std::string_view)>& debug_output) {
  return flashlib::ReadDisplayGeometry(registry, {kDisplayKey, "Failed opening \\Drivers\\Display\\Intel\r\n"},
                                       debug_output);
}

Library::Library(platform::device::hardware::Machine& machine, RegistryReader& registry,
                 std::function<void(std::string_view)> debug_output)
    : machine_(machine), registry_(registry), debug_output_(std::move(debug_output)),
      heap_(machine.memory()), write_enable_(machine.bus()), display_(machine.bus()),
      flash_(machine.bus(), heap_, write_enable_, nullptr, &display_), link_timer_(machine.bus()),
      link_(machine.bus(), link_timer_),
      sleep_([this](std::uint32_t ms) {
        machine_.interrupts().MayBlock("Sleep");
        machine_.clock().Advance(std::uint64_t{ms} * 1'000'000);
      }),
      bluetooth_(machine.bus(), [this](std::uint32_t ms) { sleep_(ms); },
                 [this](std::string_view text) {
                   if (debug_output_) debug_output_(text);
                 }) {}

Library::~Library() { Release(); }

common::LARGE_BUFFER_ENTRY* Library::AllocateLargeBuffer(std::uint32_t size) {
  // A heap from an earlier call is given back rather than lost, and a failed
  // call leaves nothing allocated.
  if (!heap_.Create()) return nullptr;
  common::LARGE_BUFFER_ENTRY* table = AllocateLargeBufferTable(machine_.memory(), size);
  if (table == nullptr) heap_.Destroy();
  return table;
}

std::uint32_t Library::FreeLargeBuffer(common::LARGE_BUFFER_ENTRY* table) {
  heap_.Destroy();
  FreeLargeBufferTable(machine_.memory(), table);
  return 1;
}

bool Library::CommonInitialize() {
  AddressSpace& bus = machine_.bus();
  for (auto& entry : partitions_) entry = PartitionEntry{};
  for (std::size_t i = 0; i < kPartitionEntries; ++i) partitions_[i].index = static_cast<std::uint8_t>(i);
  partition_table_read_ = false;
  if (globals_page_ == 0) globals_page_ = bus.MmMapIoSpace(windows_.driver_globals, kDriverGlobalsSize, false);
  if (globals_page_ == 0) {
    Trace("Could not get driver globals.  HEX based downloads and flash routines will not work correctly.\r\n");
    return false;
  }
  globals_ = ReadDriverGlobals(bus, globals_page_);
  // The boot loader's table, read through the bus: an address that is not
  // there leaves the table empty, and record text cannot be placed.
  try {
    std::uint8_t table[kPartitionTableBytes];
    for (std::uint32_t i = 0; i < kPartitionTableBytes; i += 4) {
      const std::uint32_t word = bus.Read32(globals_.partition_table + i);
      std::memcpy(table + i, &word, 4);
    }
    ConvertPartitionTable(table, globals_.flash_base, partitions_);
    partition_table_read_ = true;
  } catch (const platform::device::hardware::BusFault&) {
    Trace("Could not get the partition table.  HEX based downloads will not work correctly.\r\n");
  }
  if (led_page_ == 0) led_page_ = bus.MmMapIoSpace(windows_.led_window, kLedWindowSize, false);
  EnsureTimer();
  return true;
}

bool Library::EnsureTimer() {
  AddressSpace& bus = machine_.bus();
  if (timer_page_ == 0) timer_page_ = bus.MmMapIoSpace(windows_.os_timer, kOsTimerSize, false);
  if (timer_page_ != 0 && !timer_) timer_.emplace(bus, timer_page_ + kOsTimerCounter);
  return timer_.has_value();
}

bool Library::InitializeFlash() {
  if (globals_page_ == 0 && !CommonInitialize()) return false;
  const FlashRegion regions[] = {{globals_.flash_base, globals_.flash_size, kBlockSize}, kSecondRegion};
  flash_.set_timer(timer());
  return flash_.Initialize(globals_.manufacturer, globals_.device, ChipTable(), regions);
}

bool Library::InitializeDisplay() {
  machine_.interrupts().MayBlock("registry read");
  const auto geometry = ReadDisplayGeometry(registry_, debug_output_);
  if (!geometry) return false;
  return display_.Initialize(*geometry, kFrameBufferPhysical);
}

bool Library::Release() {
  AddressSpace& bus = machine_.bus();
  bool ok = display_.Release();
  if (globals_page_ != 0) ok = bus.MmUnmapIoSpace(globals_page_, kDriverGlobalsSize) && ok;
  if (timer_page_ != 0) ok = bus.MmUnmapIoSpace(timer_page_, kOsTimerSize) && ok;
  if (led_page_ != 0) ok = bus.MmUnmapIoSpace(led_page_, kLedWindowSize) && ok;
  globals_page_ = timer_page_ = led_page_ = 0;
  timer_.reset();
  return ok;
}

}  // namespace flashlib::b
