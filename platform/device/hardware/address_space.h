// The terminal's 32-bit address space as the flash library sees it from kernel
// mode.  Reads and writes go to device models; nothing here is host memory the
// library could scribble on by mistake.
//
// - Fixed windows live in the statically mapped kernel range 0x80000000 to
//   0xBFFFFFFF, where every address has a cached and an uncached alias
//   (address | 0x20000000); both reach the same device.
// - Devices also have physical addresses; MmMapIoSpace() gives a fresh
//   virtual window onto one, MmUnmapIoSpace() takes it away again.
// - The fixed range is kernel space: a thread in user mode (kernel_mode.h)
//   that touches it gets a data abort, as on the device.
// - An access that hits no window, or a 16/32-bit access that is not aligned,
//   is a data abort: it throws BusFault, so a driver bug surfaces as a failed
//   test instead of silently reading zeros.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/device/hardware/kernel_mode.h"
#include "platform/device/hardware/virtual_clock.h"

namespace platform::device::hardware {

constexpr std::uint32_t kUncachedBit = 0x20000000;

constexpr std::uint32_t Uncached(std::uint32_t kernel_address) {
  return kernel_address | kUncachedBit;
}

class BusFault : public std::runtime_error {
 public:
  BusFault(const std::string& what, std::uint32_t address)
      : std::runtime_error(what), address_(address) {}
  std::uint32_t address() const { return address_; }

 private:
  std::uint32_t address_;
};

// One device model.  Offsets count bytes from the device's first byte; width
// is 1, 2 or 4 and the offset is a multiple of it.  Values are little-endian.
class BusDevice {
 public:
  virtual ~BusDevice() = default;
  virtual std::uint32_t Read(std::uint32_t offset, unsigned width) = 0;
  virtual void Write(std::uint32_t offset, unsigned width, std::uint32_t value) = 0;
  // Bursts of 32-bit accesses to consecutive words from `offset` (a
  // multiple of 4), for a device that can take one whole.  A device answers
  // true only when the burst does exactly what that many single accesses
  // would, the first made now; false (the default) has the bus make them
  // one by one.
  virtual bool WriteBurst32(std::uint32_t /*offset*/, const std::uint32_t* /*words*/,
                            std::uint32_t /*count*/) {
    return false;
  }
  // Reads `count` words and compares them with the little-endian words at
  // `expected`; *matched: the words before the first that differs (count
  // when none does).
  virtual bool CompareBurst32(std::uint32_t /*offset*/, const std::uint8_t* /*expected*/,
                              std::uint32_t /*count*/, std::uint32_t* /*matched*/) {
    return false;
  }
  // Reads `count` words into `into` (little-endian bytes).
  virtual bool ReadBurst32(std::uint32_t /*offset*/, std::uint8_t* /*into*/,
                           std::uint32_t /*count*/) {
    return false;
  }
  // `count` writes of the same `value`, each `width` bytes (1 or 2), to
  // consecutive units from `offset` (a multiple of width); as for
  // WriteBurst32, true only when the device does exactly what those single
  // writes would.
  virtual bool FillBurst(std::uint32_t /*offset*/, unsigned /*width*/, std::uint32_t /*value*/,
                         std::uint32_t /*count*/) {
    return false;
  }
};

// Plain memory on the bus (the driver globals page, board RAM, scratch
// windows).
class RamDevice : public BusDevice {
 public:
  explicit RamDevice(std::uint32_t size, std::uint8_t fill = 0) : bytes_(size, fill) {}
  std::uint32_t Read(std::uint32_t offset, unsigned width) override;
  void Write(std::uint32_t offset, unsigned width, std::uint32_t value) override;
  std::vector<std::uint8_t>& bytes() { return bytes_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

class AddressSpace {
 public:
  // Each bus access costs this much virtual time.
  static constexpr std::uint64_t kAccessNs = 100;

  explicit AddressSpace(VirtualClock& clock) : clock_(clock) {}

  // A window at a kernel address (either alias may be given).
  void MapFixed(std::uint32_t kernel_address, std::uint32_t size, BusDevice& device,
                std::uint32_t device_offset = 0);
  // Makes a device reachable through MmMapIoSpace at a physical address.
  void AddPhysical(std::uint32_t physical, std::uint32_t size, BusDevice& device);

  // A new virtual window onto [physical, physical + size); 0 when no device
  // covers the whole range.  The window is uncached whatever is asked: the
  // simulation has no cache to get wrong.
  std::uint32_t MmMapIoSpace(std::uint32_t physical, std::uint32_t size, bool cached);
  // False when the address and size are not a live mapping.
  bool MmUnmapIoSpace(std::uint32_t virtual_address, std::uint32_t size);
  std::size_t LiveMappings() const;

  std::uint32_t Read32(std::uint32_t address) { return Access(address, 4, false, 0); }
  std::uint16_t Read16(std::uint32_t address) {
    return static_cast<std::uint16_t>(Access(address, 2, false, 0));
  }
  std::uint8_t Read8(std::uint32_t address) {
    return static_cast<std::uint8_t>(Access(address, 1, false, 0));
  }
  void Write32(std::uint32_t address, std::uint32_t value) { Access(address, 4, true, value); }
  void Write16(std::uint32_t address, std::uint16_t value) { Access(address, 2, true, value); }
  void Write8(std::uint32_t address, std::uint8_t value) { Access(address, 1, true, value); }

  // `count` Write32 calls to consecutive words from `address`, in one go
  // where the device takes the burst whole.
  void WriteBurst32(std::uint32_t address, const std::uint32_t* words, std::uint32_t count);
  // Read32 of consecutive words from `address`, each compared with the
  // little-endian word at `expected`, up to and including the first that
  // differs (exactly the reads such a loop makes); returns the number that
  // matched before it (count when all did).
  std::uint32_t CompareBurst32(std::uint32_t address, const std::uint8_t* expected,
                               std::uint32_t count);
  // `count` Read32 calls of consecutive words from `address`, their values
  // stored little-endian at `into`, in one go where the device takes the
  // burst whole.
  void ReadBurst32(std::uint32_t address, std::uint8_t* into, std::uint32_t count);
  // `count` Write8 (width 1) or Write16 (width 2) calls of `value` to
  // consecutive units from `address`, in one go where the device takes the
  // burst whole.
  void FillBurst(std::uint32_t address, unsigned width, std::uint16_t value, std::uint32_t count);

  VirtualClock& clock() { return clock_; }
  std::uint64_t accesses() const { return accesses_; }

 private:
  struct Window {
    std::uint32_t start;  // canonical address (cached alias for fixed windows)
    std::uint32_t size;
    BusDevice* device;
    std::uint32_t device_offset;
    bool dynamic;  // made by MmMapIoSpace
  };
  struct PhysicalRange {
    std::uint32_t start;
    std::uint32_t size;
    BusDevice* device;
  };

  static std::uint32_t Canonical(std::uint32_t address) {
    if (address >= 0x80000000u && address < 0xC0000000u) return address & ~kUncachedBit;
    return address;
  }
  // The two windows hit last, by value (windows_ may grow), so the next
  // access to either device needs no search: a driver waiting on a chip
  // reads the timer and the chip in turn.  Emptied whenever a window comes
  // or goes.
  struct HotWindow {
    std::uint32_t start = 0;
    std::uint64_t end = 0;  // past the last byte; 0: none
    BusDevice* device = nullptr;
    std::uint32_t device_offset = 0;

    bool Holds(std::uint32_t canonical, std::uint64_t bytes) const {
      return canonical >= start && std::uint64_t{canonical} + bytes <= end;
    }
  };

  [[gnu::always_inline]] std::uint32_t Access(std::uint32_t address, unsigned width, bool write,
                                              std::uint32_t value) {
    clock_.Advance(kAccessNs);
    ++accesses_;
    // Aligned, allowed in this thread's mode, inside one of the two windows
    // hit last (the last one tried first): straight to the device.
    // Everything else, faults included, takes the full path.
    const std::uint32_t canonical = Canonical(address);
    if ((address & (width - 1)) == 0) {
      unsigned slot = recent_;
      if (!hot_[slot].Holds(canonical, width)) slot ^= 1;
      if (hot_[slot].Holds(canonical, width) &&
          (address < 0x80000000u || address >= 0xC0000000u || InKernelMode())) {
        recent_ = slot;
        const HotWindow& hot = hot_[slot];
        const std::uint32_t offset = hot.device_offset + (canonical - hot.start);
        if (write) {
          hot.device->Write(offset, width, value);
          return 0;
        }
        return hot.device->Read(offset, width);
      }
    }
    return SlowAccess(address, width, write, value);
  }
  std::uint32_t SlowAccess(std::uint32_t address, unsigned width, bool write, std::uint32_t value);
  // The device offset of [address, address + bytes) when it is aligned to
  // `alignment` bytes,
  // allowed in this thread's mode, in one alias range and inside the window
  // hit last; nothing otherwise.
  std::optional<std::uint32_t> HotOffset(std::uint32_t address, std::uint64_t bytes,
                                         unsigned alignment = 4) const;
  const Window* Find(std::uint32_t canonical, unsigned width);

  VirtualClock& clock_;
  std::vector<Window> windows_;
  std::vector<PhysicalRange> physical_;
  HotWindow hot_[2];
  unsigned recent_ = 0;  // the slot of hot_ hit last
  std::uint32_t next_dynamic_ = 0xD0000000;
  std::uint64_t accesses_ = 0;
};

}  // namespace platform::device::hardware
