/*
 * Implements the simulated bus: RamDevice keeps plain bytes, and AddressSpace keeps windows in the
 * order they were made, physical ranges for MmMapIoSpace, and two hot slots that the inline Access
 * in the header checks first. When both slots miss, SlowAccess checks alignment and mode, finds a
 * window and refreshes a slot. The burst methods use HotOffset to hand a whole run to the device
 * when the device agrees, and fall back to single accesses otherwise, with the same clock and
 * access counts either way. The hot slots hold copies, so every change to windows_ empties both.
 */
#include "platform/device/hardware/address_space.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/device/hardware/kernel_mode.h"

namespace platform::device::hardware {
namespace {

// Formats eight upper-case hex digits for fault messages, e.g. 0x80001000 becomes "0x80001000".
std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// Uses 64-bit sums so a window reaching the top of the 32-bit space cannot wrap, e.g. start
// 0xFFFFF000 with size 0x1000 ends at 0x100000000.
bool Covers(std::uint64_t start, std::uint64_t size, std::uint64_t address, std::uint64_t width) {
  return address >= start && address + width <= start + size;
}

}  // namespace

std::uint32_t RamDevice::Read(std::uint32_t offset, unsigned width) {
  std::uint32_t value = 0;
  // Little-endian: the byte at `offset` goes in the low bits, so bytes 0x34,0x12 at width 2 read
  // as 0x1234. at() throws std::out_of_range past the end.
  for (unsigned i = 0; i < width; ++i) value |= std::uint32_t{bytes_.at(offset + i)} << (8 * i);
  return value;
}

void RamDevice::Write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  for (unsigned i = 0; i < width; ++i)
    bytes_.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

void AddressSpace::MapFixed(std::uint32_t kernel_address, std::uint32_t size, BusDevice& device,
                            std::uint32_t device_offset) {
  // Stored under the canonical address so either alias finds the window; both hot slots are
  // emptied, as the header's rule requires when a window comes.
  windows_.push_back({Canonical(kernel_address), size, &device, device_offset, false});
  hot_[0] = hot_[1] = {};
}

void AddressSpace::AddPhysical(std::uint32_t physical, std::uint32_t size, BusDevice& device) {
  physical_.push_back({physical, size, &device});
}

// The `cached` flag is ignored, and size 0 fails with 0 like an uncovered range. The first
// physical range covering the whole request wins.
std::uint32_t AddressSpace::MmMapIoSpace(std::uint32_t physical, std::uint32_t size, bool) {
  if (size == 0) return 0;
  for (const auto& range : physical_) {
    if (!Covers(range.start, range.size, physical, size)) continue;
    // Keep the offset within the page, as the real call does.
    const std::uint32_t in_page = physical & 0xFFF;
    // Rounds the page offset plus size up to whole pages, e.g. physical 0x10000234 with size 0x100
    // gives in_page 0x234 and span 0x1000; the first such call returns 0xD0000234 and moves
    // next_dynamic_ to 0xD0002000.
    const std::uint64_t span = (std::uint64_t{in_page} + size + 0xFFF) & ~std::uint64_t{0xFFF};
    // Dynamic windows stay below 0xF0000000; running out returns 0, the same as no device.
    if (std::uint64_t{next_dynamic_} + span > 0xF0000000u) return 0;
    const std::uint32_t base = next_dynamic_;
    // With an unmapped page between windows, an access running off a window's end hits no window
    // and throws instead of reaching the next device.
    next_dynamic_ += static_cast<std::uint32_t>(span) + 0x1000;  // a guard page between windows
    windows_.push_back({base + in_page, size, range.device, physical - range.start, true});
    hot_[0] = hot_[1] = {};
    return base + in_page;
  }
  return 0;
}

bool AddressSpace::MmUnmapIoSpace(std::uint32_t virtual_address, std::uint32_t size) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const Window& w) {
    // Only a dynamic window with exactly the returned address, in-page offset included, and the
    // same size comes off; fixed windows cannot be removed.
    return w.dynamic && w.start == virtual_address && w.size == size;
  });
  if (it == windows_.end()) return false;
  windows_.erase(it);
  hot_[0] = hot_[1] = {};
  return true;
}

std::size_t AddressSpace::LiveMappings() const {
  return static_cast<std::size_t>(
      std::count_if(windows_.begin(), windows_.end(), [](const Window& w) { return w.dynamic; }));
}

// Takes the first matching window in the order made. Toggling recent_ before filling the slot
// keeps the window hit before in the other slot, so two devices used in turn both stay hot.
const AddressSpace::Window* AddressSpace::Find(std::uint32_t canonical, unsigned width) {
  for (const Window& w : windows_) {
    if (Covers(w.start, w.size, canonical, width)) {
      recent_ ^= 1;  // the other slot keeps the window hit before
      hot_[recent_] = {w.start, std::uint64_t{w.start} + w.size, w.device, w.device_offset};
      return &w;
    }
  }
  return nullptr;
}

// Access has tried the two windows hit last; the rest are tried in the
// order they were made.
std::uint32_t AddressSpace::SlowAccess(std::uint32_t address, unsigned width, bool write,
                                       std::uint32_t value) {
  // Width 1 is never unaligned; a 2- or 4-byte access must start at a multiple of its width.
  if (address % width != 0)
    throw BusFault("unaligned " + std::to_string(width * 8) + "-bit access at " + Hex(address),
                   address);
  // The mode check uses the address as given, before the alias bit is cleared; both aliases of the
  // kernel range are covered.
  if (address >= 0x80000000u && address < 0xC0000000u && !InKernelMode())
    throw BusFault(std::string(write ? "write" : "read") + " of kernel space at " + Hex(address) +
                       " from a thread in user mode",
                   address);
  const std::uint32_t canonical = Canonical(address);
  const Window* window = Find(canonical, width);
  if (window == nullptr)
    throw BusFault(std::string(write ? "write" : "read") + " of nothing at " + Hex(address),
                   address);
  // E.g. a window at 0x80100000 with device_offset 0x40, reached at 0xA0100008, becomes canonical
  // 0x80100008 and device offset 0x48.
  const std::uint32_t offset = window->device_offset + (canonical - window->start);
  if (write) {
    window->device->Write(offset, width, value);
    return 0;
  }
  return window->device->Read(offset, width);
}

std::optional<std::uint32_t> AddressSpace::HotOffset(std::uint32_t address, std::uint64_t bytes,
                                                     unsigned alignment) const {
  // The mask test assumes `alignment` is a power of two; an empty run never qualifies.
  if ((address & (alignment - 1)) != 0 || bytes == 0) return std::nullopt;
  const std::uint64_t end = std::uint64_t{address} + bytes;
  const bool kernel = address >= 0x80000000u && address < 0xC0000000u;
  // Canonical addresses are consecutive only within one alias range.
  if (kernel ? end > 0xC0000000u : (address < 0x80000000u && end > 0x80000000u))
    return std::nullopt;
  const std::uint32_t canonical = Canonical(address);
  const HotWindow& hot = hot_[recent_];
  // Only the slot hit last is tried, unlike Access, which also tries the other one.
  if (!hot.Holds(canonical, bytes)) return std::nullopt;
  if (kernel && !InKernelMode()) return std::nullopt;
  return hot.device_offset + (canonical - hot.start);
}

void AddressSpace::WriteBurst32(std::uint32_t address, const std::uint32_t* words,
                                std::uint32_t count) {
  // Time and the access count move here only when the device took the burst; the fallback charges
  // each Write32 itself.
  if (const auto offset = HotOffset(address, std::uint64_t{4} * count);
      offset && hot_[recent_].device->WriteBurst32(*offset, words, count)) {
    clock_.Advance(kAccessNs * count);
    accesses_ += count;
    return;
  }
  for (std::uint32_t i = 0; i < count; ++i) Write32(address + 4 * i, words[i]);
}

std::uint32_t AddressSpace::CompareBurst32(std::uint32_t address, const std::uint8_t* expected,
                                           std::uint32_t count) {
  std::uint32_t matched = 0;
  if (const auto offset = HotOffset(address, std::uint64_t{4} * count);
      offset && hot_[recent_].device->CompareBurst32(*offset, expected, count, &matched)) {
    // On a mismatch the differing word was read too, e.g. count 8 with 3 matched charges 4 reads,
    // 400 ns.
    const std::uint32_t reads = matched < count ? matched + 1 : count;
    clock_.Advance(kAccessNs * reads);
    accesses_ += reads;
    return matched;
  }
  for (; matched < count; ++matched) {
    std::uint32_t want;
    // memcpy reads the word from bytes that may not be 4-byte aligned.
    std::memcpy(&want, expected + 4 * matched, 4);
    // A BusFault from Read32 propagates, and the count matched so far is lost with it.
    if (Read32(address + 4 * matched) != want) break;
  }
  return matched;
}

void AddressSpace::ReadBurst32(std::uint32_t address, std::uint8_t* into, std::uint32_t count) {
  // Advances address, destination and count, so the burst path and the loop below continue where
  // the single reads stopped.
  auto single = [&] {
    const std::uint32_t word = Read32(address);
    std::memcpy(into, &word, 4);
    address += 4;
    into += 4;
    --count;
  };
  if (count == 0) return;
  // A window not hot yet becomes so with the first read.
  if (!HotOffset(address, std::uint64_t{4} * count)) single();
  if (const auto offset = HotOffset(address, std::uint64_t{4} * count);
      count > 0 && offset && hot_[recent_].device->ReadBurst32(*offset, into, count)) {
    clock_.Advance(kAccessNs * count);
    accesses_ += count;
    return;
  }
  while (count > 0) single();
}

void AddressSpace::FillBurst(std::uint32_t address, unsigned width, std::uint16_t value,
                             std::uint32_t count) {
  auto single = [&](std::uint32_t at) {
    // At width 1 only the low 8 bits of `value` are written.
    width == 1 ? Write8(at, static_cast<std::uint8_t>(value)) : Write16(at, value);
  };
  if (count == 0) return;
  // A window not hot yet becomes so with the first write.
  if (!HotOffset(address, std::uint64_t{width} * count, width)) {
    single(address);
    address += width;
    --count;
  }
  // If the single write used up the count, HotOffset gets 0 bytes, returns nothing, and the loop
  // below runs zero times.
  if (const auto offset = HotOffset(address, std::uint64_t{width} * count, width);
      offset && hot_[recent_].device->FillBurst(*offset, width, value, count)) {
    clock_.Advance(kAccessNs * count);
    accesses_ += count;
    return;
  }
  // Each single write charges its own time and access.
  for (std::uint32_t i = 0; i < count; ++i) single(address + width * i);
}

}  // namespace platform::device::hardware
