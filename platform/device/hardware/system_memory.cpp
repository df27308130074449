/*
 * Simulates the terminal's memory manager over host memory. VirtualAlloc rounds a request up to
 * whole pages and checks it against the commit limit. It then takes host pages from one lazily
 * reserved arena, or from a mapping of their own when no free range fits, and records the region
 * with invented frame numbers. VirtualFree gives the pages back to the arena's free list, merging
 * neighbours, or unmaps them. Locking only records a page count and reports frames as physical
 * addresses.
 */
#include "platform/device/hardware/system_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace platform::device::hardware {
namespace {

// Address space only: pages are host memory once touched.
constexpr std::size_t kArenaBytes = std::size_t{1} << 30;

}  // namespace

SystemMemory::SystemMemory(InterruptState& interrupts, Options options)
    : interrupts_(interrupts), options_(options) {}

// Regions inside the arena are not unmapped one by one; the whole arena goes at once below.
SystemMemory::~SystemMemory() {
  for (auto& [base, region] : regions_)
    if (!region.in_arena) munmap(const_cast<void*>(base), region.size);
  if (arena_ != nullptr) munmap(arena_, arena_size_);
}

void* SystemMemory::ArenaTake(std::size_t size) {
  if (arena_ == nullptr) {
    void* reserved = mmap(nullptr, kArenaBytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) return nullptr;
    madvise(reserved, kArenaBytes, MADV_HUGEPAGE);
    arena_ = static_cast<std::uint8_t*>(reserved);
    arena_size_ = kArenaBytes;
    arena_free_.emplace(0, kArenaBytes);
  }
  // The free map is ordered by offset, so the first fitting range is the lowest one.
  for (auto it = arena_free_.begin(); it != arena_free_.end(); ++it) {
    if (it->second < size) continue;
    const std::size_t offset = it->first;
    const std::size_t left = it->second - size;
    arena_free_.erase(it);
    if (left > 0) arena_free_.emplace(offset + size, left);
    // Fresh pages, as the system's: what an earlier allocation left there is
    // cleared; pages never touched are zero already.
    if (offset < arena_touched_)
      std::memset(arena_ + offset, 0, std::min(size, arena_touched_ - offset));
    // Everything below this high-water mark counts as possibly dirty. Example: mark 0x3000, taking
    // 0x2000 bytes at 0x2000 clears 0x1000 bytes above and moves the mark to 0x4000.
    arena_touched_ = std::max(arena_touched_, offset + size);
    return arena_ + offset;
  }
  // No free range is large enough; VirtualAlloc then maps the pages separately.
  return nullptr;
}

void SystemMemory::ArenaGive(void* base, std::size_t size) {
  // base must have come from ArenaTake with this same size.
  std::size_t offset = static_cast<std::size_t>(static_cast<std::uint8_t*>(base) - arena_);
  auto next = arena_free_.lower_bound(offset);
  // A free range starting right at the end of this one is absorbed.
  if (next != arena_free_.end() && next->first == offset + size) {
    size += next->second;
    next = arena_free_.erase(next);
  }
  // A free range ending right at offset takes this one in. Example: free {0:0x1000,
  // 0x2000:0x1000}, giving back 0x1000 bytes at 0x1000 leaves {0:0x3000}.
  if (next != arena_free_.begin()) {
    auto before = std::prev(next);
    if (before->first + before->second == offset) {
      before->second += size;
      return;
    }
  }
  arena_free_.emplace(offset, size);
}

SystemMemory::Status SystemMemory::GlobalMemoryStatus() const {
  // Clamped at 0, since set_total_bytes may lower the limit below what is already committed.
  const std::uint64_t available =
      options_.total_bytes > committed_ ? options_.total_bytes - committed_ : 0;
  // A zero limit reports full load rather than dividing by zero; physical and virtual figures are
  // the same numbers.
  const std::uint32_t load =
      options_.total_bytes ? static_cast<std::uint32_t>(committed_ * 100 / options_.total_bytes)
                           : 100;
  return {options_.total_bytes, available, options_.total_bytes, available, load};
}

void* SystemMemory::VirtualAlloc(std::size_t bytes) {
  interrupts_.MayBlock("VirtualAlloc");
  if (bytes == 0) return nullptr;
  const std::size_t page = options_.page_size;
  // Example: 5000 bytes with 4096-byte pages gives 8192.
  const std::size_t size = (bytes + page - 1) / page * page;
  // The limit is checked before any host memory is taken, so a refused call changes nothing.
  if (committed_ + size > options_.total_bytes) return nullptr;
  void* base = ArenaTake(size);
  const bool in_arena = base != nullptr;
  if (!in_arena) {
    // Fresh anonymous pages: zeroed like the system's, and free to reserve.
    base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
  }
  Region region{size, {}, 0, in_arena};
  // Frames are given out as pages are committed; the fragmentation option
  // leaves a hole after every run.
  for (std::size_t i = 0; i < size / page; ++i) {
    region.frames.push_back(next_frame_++);
    // Example: with frames_per_run 2 and frames starting at 0x100 (256), frames 256 and 257 are
    // given, 258 is skipped, then 259 and 260, then 261 is skipped. No run is longer than two
    // pages.
    if (options_.frames_per_run != 0 && next_frame_ % (options_.frames_per_run + 1) == 0)
      ++next_frame_;
  }
  committed_ += size;
  regions_.emplace(base, std::move(region));
  return base;
}

bool SystemMemory::VirtualFree(void* base) {
  interrupts_.MayBlock("VirtualFree");
  auto it = regions_.find(base);
  if (it == regions_.end()) return false;
  committed_ -= it->second.size;
  if (it->second.in_arena)
    ArenaGive(base, it->second.size);
  else
    munmap(base, it->second.size);
  regions_.erase(it);
  return true;
}

std::size_t SystemMemory::RegionSize(const void* base) const {
  auto it = regions_.find(base);
  return it == regions_.end() ? 0 : it->second.size;
}

bool SystemMemory::LockPages(void* base, std::size_t bytes, std::vector<std::uint32_t>* frames) {
  interrupts_.MayBlock("LockPages");
  auto it = regions_.find(base);
  // bytes must be nonzero and lie within the region; locking again simply replaces the count.
  if (it == regions_.end() || bytes == 0 || bytes > it->second.size) return false;
  const std::size_t pages = (bytes + options_.page_size - 1) / options_.page_size;
  it->second.locked_pages = pages;
  if (frames != nullptr) {
    frames->clear();
    for (std::size_t i = 0; i < pages; ++i)
      frames->push_back(it->second.frames[i] * options_.page_size);
  }
  return true;
}

bool SystemMemory::UnlockPages(void* base, std::size_t bytes) {
  interrupts_.MayBlock("UnlockPages");
  auto it = regions_.find(base);
  if (it == regions_.end() || bytes > it->second.size) return false;
  // Any successful unlock clears the whole region's locked count; bytes is only checked against
  // the region size.
  it->second.locked_pages = 0;
  return true;
}

std::size_t SystemMemory::LockedPages() const {
  std::size_t pages = 0;
  for (const auto& [base, region] : regions_) pages += region.locked_pages;
  return pages;
}

}  // namespace platform::device::hardware
