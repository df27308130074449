// Board register blocks whose writes are kept with the time they were made,
// so what a light wired to a register did over time can be read back: the
// LED windows of the library builds (0x114E0000, 0x10000000, 0x40B00000) and
// the flash-activity block at 0x10000000.  Each block is plain register
// memory; every write is recorded (and told to a sink, e.g. the terminal's
// event log, as "write8 0x114E0014 = 0x1 at 3000 ms").
//
// The blocks are reached through an IoSpace: MmMapIoSpace over the board's
// physical addresses, and locked accesses, since a blinker thread and the
// program's other threads may drive the same lights.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/device/hardware/address_space.h"

namespace platform::device::hardware {

// rlift-i's three windows and the block of the flash-activity indicator.
constexpr std::uint32_t kLedWindowA = 0x114E0000;
constexpr std::uint32_t kLedWindowB = 0x10000000;
constexpr std::uint32_t kLedWindowC = 0x40B00000;
constexpr std::uint32_t kLedWindowSize = 0x400;

struct RegisterWrite {
  std::int64_t at_ms = 0;
  std::uint32_t physical = 0;  // address of the register written
  unsigned width = 4;
  std::uint32_t value = 0;
};

class RecordingRegisters final : public BusDevice {
 public:
  using TimeSource = std::function<std::int64_t()>;
  using Sink = std::function<void(const std::string&)>;

  RecordingRegisters(std::uint32_t physical, std::uint32_t size);

  // Where the time of a write comes from (default: always 0) and who else
  // hears of it.
  void SetTimeSource(TimeSource now);
  void SetSink(Sink sink);

  std::uint32_t Read(std::uint32_t offset, unsigned width) override;
  void Write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

  std::uint32_t physical() const { return physical_; }
  std::uint32_t size() const { return static_cast<std::uint32_t>(bytes_.size()); }
  std::vector<RegisterWrite> Writes() const;
  // The value the register at `offset` held at time `at_ms` (after every
  // write made at or before it).
  std::uint32_t ValueAt(std::uint32_t offset, unsigned width, std::int64_t at_ms) const;

 private:
  std::uint32_t physical_;
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> bytes_;
  std::vector<RegisterWrite> writes_;
  TimeSource now_;
  Sink sink_;
};

// Memory-mapped I/O as a device program sees it: a window onto a physical
// range, then 8- and 32-bit accesses through it.
class IoSpace {
 public:
  virtual ~IoSpace() = default;
  // The window's address, 0 when nothing is there.
  virtual std::uint32_t MmMapIoSpace(std::uint32_t physical, std::uint32_t size) = 0;
  virtual std::uint8_t Read8(std::uint32_t address) = 0;
  virtual void Write8(std::uint32_t address, std::uint8_t value) = 0;
  virtual std::uint32_t Read32(std::uint32_t address) = 0;
  virtual void Write32(std::uint32_t address, std::uint32_t value) = 0;
};

// An IoSpace over an address space, one access at a time.
class LockedIoSpace final : public IoSpace {
 public:
  explicit LockedIoSpace(AddressSpace& bus) : bus_(bus) {}
  std::uint32_t MmMapIoSpace(std::uint32_t physical, std::uint32_t size) override;
  std::uint8_t Read8(std::uint32_t address) override;
  void Write8(std::uint32_t address, std::uint8_t value) override;
  std::uint32_t Read32(std::uint32_t address) override;
  void Write32(std::uint32_t address, std::uint32_t value) override;

 private:
  std::mutex mutex_;
  AddressSpace& bus_;
};

// A board with the LED windows alone, on an address space of its own: what
// the client's lights reach on a terminal whose flash hardware is not loaded.
class LedBoard {
 public:
  LedBoard();
  void SetTimeSource(const RecordingRegisters::TimeSource& now);
  void SetSink(const RecordingRegisters::Sink& sink);
  IoSpace& io() { return io_; }
  RecordingRegisters& window_a() { return a_; }
  RecordingRegisters& window_b() { return b_; }
  RecordingRegisters& window_c() { return c_; }

 private:
  VirtualClock clock_;
  AddressSpace bus_{clock_};
  RecordingRegisters a_{kLedWindowA, kLedWindowSize};
  RecordingRegisters b_{kLedWindowB, kLedWindowSize};
  RecordingRegisters c_{kLedWindowC, kLedWindowSize};
  LockedIoSpace io_{bus_};
};

}  // namespace platform::device::hardware
