/*
 * Finds physically contiguous locked memory by allocating and locking blocks until one lands on
 * consecutive page frames, then runs a bump allocator over it. Create shrinks its request a page
 * at a time until AllocateContiguous succeeds and keeps the last kReserve bytes out of the heap.
 * Allocations move bump_ up and releases move it back to a mark. The zlib hooks route through
 * AllocateAligned and Release.
 */
#include "flashlib/private_heap.h"

#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

namespace flashlib {

ContiguousBlock AllocateContiguous(SystemMemory& memory, std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  const std::size_t page = memory.PageSize();
  std::vector<void*> rejected;
  ContiguousBlock found;
  std::vector<std::uint32_t> frames;
  for (;;) {
    void* block = memory.VirtualAlloc(bytes);
    if (block == nullptr) break;
    // A lock failure ends the search; this block is freed here because it never joins rejected.
    if (!memory.LockPages(block, bytes, &frames)) {
      memory.VirtualFree(block);
      break;
    }
    bool consecutive = true;
    // Each frame must lie exactly one page above the one before, e.g. 0x1000, 0x2000, 0x3000 with
    // 4 KB pages.
    for (std::size_t i = 1; i < frames.size() && consecutive; ++i)
      consecutive = frames[i] == frames[i - 1] + page;
    if (consecutive) {
      found = {block, memory.RegionSize(block)};
      break;
    }
    rejected.push_back(block);
  }
  // Only scattered blocks are given back; the found block stays locked for its caller.
  for (void* block : rejected) {
    memory.UnlockPages(block, bytes);
    memory.VirtualFree(block);
  }
  return found;
}

void FreeContiguous(SystemMemory& memory, void* base) {
  if (base == nullptr) return;
  memory.UnlockPages(base, memory.RegionSize(base));
  memory.VirtualFree(base);
}

bool PrivateHeap::Create(std::size_t wanted) {
  Destroy();
  const std::size_t page = memory_.PageSize();
  ContiguousBlock block;
  // With 4 KB pages, a wanted size of 0x60000 tries 0x60000, 0x5F000 and so on down to one page;
  // stopping at one page keeps the unsigned size from wrapping.
  for (std::size_t size = wanted; size >= page; size -= page) {
    block = AllocateContiguous(memory_, size);
    if (block.base != nullptr) break;
  }
  if (block.base == nullptr) return false;
  if (block.size < kReserve + page) {
    FreeContiguous(memory_, block.base);
    return false;
  }
  region_ = static_cast<std::uint8_t*>(block.base);
  region_size_ = block.size;
  heap_size_ = block.size - kReserve;
  bump_ = region_;
  return true;
}

void PrivateHeap::Destroy() {
  if (region_ == nullptr) return;
  FreeContiguous(memory_, region_);
  region_ = bump_ = nullptr;
  region_size_ = heap_size_ = 0;
}

bool PrivateHeap::Reset() {
  if (region_ == nullptr) return false;
  std::memset(region_, 0, region_size_);
  bump_ = region_;
  return true;
}

void* PrivateHeap::Allocate(std::size_t bytes) {
  if (region_ == nullptr || available() < bytes) return nullptr;
  void* pointer = bump_;
  bump_ += bytes;
  return pointer;
}

void PrivateHeap::Release(void* pointer) {
  auto* p = static_cast<std::uint8_t*>(pointer);
  // Pointers outside the heap or above bump_ are ignored.
  if (region_ != nullptr && p >= region_ && p < region_ + heap_size_ && p <= bump_) bump_ = p;
}

void* PrivateHeap::AllocateAligned(std::size_t bytes, std::size_t alignment) {
  if (region_ == nullptr) return nullptr;
  // Bump at 0x1006 with alignment 8 skips 2 bytes; an aligned bump skips 0.
  const std::size_t skip =
      (alignment - reinterpret_cast<std::uintptr_t>(bump_) % alignment) % alignment;
  // Testing skip first keeps available() - skip from wrapping below zero.
  if (available() < skip || available() - skip < bytes) return nullptr;
  bump_ += skip;
  return Allocate(bytes);
}

void* PrivateHeap::ZAlloc(void* opaque, unsigned items, unsigned size) {
  // The 64-bit product cannot overflow for any two unsigned operands.
  const std::uint64_t bytes = std::uint64_t{items} * size;
  if (bytes > std::numeric_limits<std::size_t>::max()) return nullptr;
  return static_cast<PrivateHeap*>(opaque)->AllocateAligned(static_cast<std::size_t>(bytes),
                                                            alignof(std::max_align_t));
}

void PrivateHeap::ZFree(void* opaque, void* pointer) {
  static_cast<PrivateHeap*>(opaque)->Release(pointer);
}

}  // namespace flashlib
