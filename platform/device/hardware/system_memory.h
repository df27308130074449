// The terminal's memory manager as the flash library uses it: committed,
// uncached virtual allocations that can be locked to learn their physical page
// frames.  Physical frames are handed out from a simulated pool; with the
// fragmentation option no run of frames is longer than a set number of pages,
// so large physically contiguous requests fail and the halving paths run.
//
// Every call may block: each one asks the interrupt guard first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "platform/device/hardware/interrupts.h"

namespace platform::device::hardware {

class SystemMemory {
 public:
  struct Options {
    std::uint32_t page_size = 4096;
    std::uint64_t total_bytes = 256ull * 1024 * 1024;  // what the system will commit
    // 0: frames are consecutive; n: every n frames a frame is skipped, so no
    // physically contiguous run is longer than n pages.
    std::uint32_t frames_per_run = 0;
  };
  struct Status {
    std::uint64_t total_physical;
    std::uint64_t available_physical;
    std::uint64_t total_virtual;
    std::uint64_t available_virtual;
    std::uint32_t memory_load;  // percent in use
  };

  SystemMemory(InterruptState& interrupts, Options options);
  ~SystemMemory();
  SystemMemory(const SystemMemory&) = delete;
  SystemMemory& operator=(const SystemMemory&) = delete;

  std::uint32_t PageSize() const { return options_.page_size; }
  Status GlobalMemoryStatus() const;

  // Committed read-write uncached memory, whole pages; nullptr when the
  // system has none left.  The memory is host memory the caller may use.
  void* VirtualAlloc(std::size_t bytes);
  bool VirtualFree(void* base);
  // The size of the region starting at base (whole pages), 0 when base is
  // not the start of an allocation.
  std::size_t RegionSize(const void* base) const;
  // Locks [base, base + bytes) and gives the physical address of every page.
  bool LockPages(void* base, std::size_t bytes, std::vector<std::uint32_t>* frames);
  bool UnlockPages(void* base, std::size_t bytes);

  // For tests: allocations and locked pages still held.
  std::size_t LiveAllocations() const { return regions_.size(); }
  std::size_t LockedPages() const;
  void set_frames_per_run(std::uint32_t n) { options_.frames_per_run = n; }
  void set_total_bytes(std::uint64_t n) { options_.total_bytes = n; }

 private:
  struct Region {
    std::size_t size;
    std::vector<std::uint32_t> frames;
    std::size_t locked_pages = 0;
    bool in_arena = false;
  };

  // Host memory for the allocations: one reservation, mapped on first use and
  // unmapped once, with a first-fit list of free ranges.  Handing every
  // allocation its own host mapping made each free a TLB shootdown, which
  // cost more than the work on a loaded machine.  An allocation that does
  // not fit gets a mapping of its own.
  void* ArenaTake(std::size_t size);
  void ArenaGive(void* base, std::size_t size);

  InterruptState& interrupts_;
  Options options_;
  std::uint64_t committed_ = 0;
  std::uint32_t next_frame_ = 0x100;
  std::map<const void*, Region> regions_;
  std::uint8_t* arena_ = nullptr;
  std::size_t arena_size_ = 0;
  std::size_t arena_touched_ = 0;                  // bytes below this may hold old data
  std::map<std::size_t, std::size_t> arena_free_;  // offset -> length
};

}  // namespace platform::device::hardware
