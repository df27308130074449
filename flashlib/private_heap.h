// Memory the library may use while interrupts are off: physically contiguous,
// locked blocks made beforehand, and a bump allocator over one of them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/device/hardware/system_memory.h"

namespace flashlib {

using platform::device::hardware::SystemMemory;

struct ContiguousBlock {
  void* base = nullptr;
  std::size_t size = 0;  // the region size the system reports (whole pages)
};

// n bytes (0 counts as 1) on consecutive physical page frames, locked.  Blocks
// that come back scattered are kept until a good one is found, so the system
// cannot hand the same frames out again, and then all given back.  Runs with
// interrupts on only.
ContiguousBlock AllocateContiguous(SystemMemory& memory, std::size_t bytes);
void FreeContiguous(SystemMemory& memory, void* base);

// A bump allocator with release-to-mark: an allocation is a pointer move, a
// release gives back everything allocated from that pointer on.  The last
// 64 KB of the region are a reserve that is never handed out.
class PrivateHeap {
 public:
  static constexpr std::size_t kRegionSize = 0x60000;
  static constexpr std::size_t kReserve = 0x10000;

  explicit PrivateHeap(SystemMemory& memory) : memory_(memory) {}
  ~PrivateHeap() { Destroy(); }
  PrivateHeap(const PrivateHeap&) = delete;
  PrivateHeap& operator=(const PrivateHeap&) = delete;

  // Gets the largest region up to `wanted` bytes, shrinking a page at a time;
  // fails when less than the reserve plus one page is to be had.  A region
  // from an earlier call is given back first.
  bool Create(std::size_t wanted = kRegionSize);
  void Destroy();
  // Zeroes the region and empties the heap; false without a region.
  bool Reset();

  void* Allocate(std::size_t bytes);
  void Release(void* pointer);
  // Aligned to `alignment` (a power of two); the skipped bytes stay used until
  // a release below them.
  void* AllocateAligned(std::size_t bytes, std::size_t alignment = 4);

  bool exists() const { return region_ != nullptr; }
  std::size_t heap_size() const { return heap_size_; }
  std::size_t region_size() const { return region_size_; }
  std::size_t available() const { return heap_size_ - static_cast<std::size_t>(bump_ - region_); }

  // zlib's allocation hooks (opaque is the heap).  Its allocations are aligned
  // for any object, as zlib keeps structures in them.
  static void* ZAlloc(void* opaque, unsigned items, unsigned size);
  static void ZFree(void* opaque, void* pointer);

 private:
  SystemMemory& memory_;
  std::uint8_t* region_ = nullptr;
  std::size_t region_size_ = 0;
  std::size_t heap_size_ = 0;
  std::uint8_t* bump_ = nullptr;
};

// Releases a heap allocation when the scope ends (release-to-mark order is
// kept because scopes nest).
class HeapMark {
 public:
  HeapMark(PrivateHeap& heap, void* pointer) : heap_(heap), pointer_(pointer) {}
  ~HeapMark() {
    if (pointer_ != nullptr) heap_.Release(pointer_);
  }
  HeapMark(const HeapMark&) = delete;
  HeapMark& operator=(const HeapMark&) = delete;

 private:
  PrivateHeap& heap_;
  void* pointer_;
};

}  // namespace flashlib
