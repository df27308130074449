#include "flashlib/b/romscribe_b.h"

#include <cstdio>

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
  auto say = [&](std::string_view text) {
    if (debug_output) debug_output(text);
  };
  if (!registry.KeyExists(kDisplayKey)) {
    say("Failed opening \\Drivers\\Display\\Intel\r\n");
    return std::nullopt;
  }
  char text[64];
  const auto width = registry.ReadDword(kDisplayKey, "CxScreen");
  if (!width.found) {
    std::snprintf(text, sizeof text, "Failed to get display x value, Error 0x%X\r\n", width.error);
    say(text);
    return std::nullopt;
  }
  const auto height = registry.ReadDword(kDisplayKey, "CyScreen");
  if (!height.found) {
    std::snprintf(text, sizeof text, "Failed to get display y value, Error 0x%X\r\n", height.error);
    say(text);
    return std::nullopt;
  }
  const auto bpp = registry.ReadDword(kDisplayKey, "Bpp");
  return DisplayGeometry{width.value, height.value, bpp.found ? bpp.value : 0};
}

Library::Library(platform::device::hardware::Machine& machine, RegistryReader& registry,
                 std::function<void(std::string_view)> debug_output)
    : machine_(machine), registry_(registry), debug_output_(std::move(debug_output)),
      heap_(machine.memory()), write_enable_(machine.bus()), display_(machine.bus()),
      flash_(machine.bus(), heap_, write_enable_, nullptr, &display_) {}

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

bool Library::InitializeFlash() {
  AddressSpace& bus = machine_.bus();
  if (globals_page_ == 0) globals_page_ = bus.MmMapIoSpace(kDriverGlobalsPhysical, kDriverGlobalsSize, false);
  if (globals_page_ == 0) return false;
  if (timer_page_ == 0) timer_page_ = bus.MmMapIoSpace(kOsTimerPhysical, 0x80, false);
  if (timer_page_ != 0) timer_.emplace(bus, timer_page_ + kOsTimerCounter);
  globals_ = ReadDriverGlobals(bus, globals_page_);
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
  if (timer_page_ != 0) ok = bus.MmUnmapIoSpace(timer_page_, 0x80) && ok;
  globals_page_ = timer_page_ = 0;
  timer_.reset();
  return ok;
}

}  // namespace flashlib::b
