#include "platform/device/hardware/system_memory.h"

#include <sys/mman.h>

namespace platform::device::hardware {

SystemMemory::SystemMemory(InterruptState& interrupts, Options options)
    : interrupts_(interrupts), options_(options) {}

SystemMemory::~SystemMemory() {
  for (auto& [base, region] : regions_) munmap(const_cast<void*>(base), region.size);
}

SystemMemory::Status SystemMemory::GlobalMemoryStatus() const {
  const std::uint64_t available = options_.total_bytes > committed_ ? options_.total_bytes - committed_ : 0;
  const std::uint32_t load =
      options_.total_bytes ? static_cast<std::uint32_t>(committed_ * 100 / options_.total_bytes) : 100;
  return {options_.total_bytes, available, options_.total_bytes, available, load};
}

void* SystemMemory::VirtualAlloc(std::size_t bytes) {
  interrupts_.MayBlock("VirtualAlloc");
  if (bytes == 0) return nullptr;
  const std::size_t page = options_.page_size;
  const std::size_t size = (bytes + page - 1) / page * page;
  if (committed_ + size > options_.total_bytes) return nullptr;
  // Fresh anonymous pages: zeroed like the system's, and free to reserve.
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  Region region{size, {}, 0};
  // Frames are given out as pages are committed; the fragmentation option
  // leaves a hole after every run.
  for (std::size_t i = 0; i < size / page; ++i) {
    region.frames.push_back(next_frame_++);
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
  it->second.locked_pages = 0;
  return true;
}

std::size_t SystemMemory::LockedPages() const {
  std::size_t pages = 0;
  for (const auto& [base, region] : regions_) pages += region.locked_pages;
  return pages;
}

}  // namespace platform::device::hardware
