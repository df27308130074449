// The NOR flash driver: two 16-bit Intel-command-set chips side by side on a
// 32-bit bus, so every command and status is the same 16-bit value in both
// halves of a bus word.  It runs with interrupts off: it only polls the chips
// and the board timer, and takes its buffers from the private heap.
//
// Results: 0, or kVerifyMismatch (13), kOutOfMemory (14), kEraseOutsideFlash
// (19), kWriteOutsideFlash (29), kInvalidParameter (87), kFlashFailed (-1), or,
// when a chip never became ready while erasing or writing its buffer, the
// status word it showed last (never 0).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "flashlib/hardware_timer.h"
#include "flashlib/private_heap.h"
#include "platform/device/hardware/address_space.h"

namespace flashlib {

// One row of a build's chip table (sizes are bus bytes but the write buffer,
// which is per chip).
struct ChipParameters {
  std::uint16_t device_id;
  std::uint32_t write_buffer;
  std::uint32_t parameter_block_size;
  std::uint32_t parameter_area_offset;
  std::uint32_t parameter_block_count;
};

struct FlashRegion {
  std::uint32_t start;  // kernel address (either alias)
  std::uint32_t length;
  std::uint32_t block_size;
  // 32: two 16-bit chips side by side; 16: one chip alone, so every command,
  // status and datum is one 16-bit access.
  std::uint32_t bus_width = 32;
};

// The board's flash write-enable switch; a build without one does nothing.
class FlashWriteEnable {
 public:
  virtual ~FlashWriteEnable() = default;
  virtual void On() = 0;
  virtual void Off() = 0;
};

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void SetProgress(std::uint32_t percent) = 0;
  // The second bar of the boards that have one.
  virtual void SetSubProgress(std::uint32_t) {}
};

// How long the driver keeps at a chip.  A test lowers these to make a chip
// that never becomes ready fail fast.
struct DriverLimits {
  std::uint64_t max_polls = 0xFFFFFFFFull;
  // Upper bounds on the hardware timer, well beyond the chips' data-sheet
  // maxima, so a dead chip costs seconds, not the hours 2^32 polls would.
  std::uint32_t erase_timeout_ms = 10'000;
  std::uint32_t program_timeout_ms = 100;
  int tries = 4;
  unsigned short_delay = 10;
  unsigned unlock_delay = 100;
};

// Where the boards' drivers part ways.
struct DriverRules {
  // An erase range must lie in one region (19 otherwise).
  bool erase_in_one_region = false;
  // Every block of an erase range has the size of the block at its start.
  bool first_block_size_throughout = false;
  // The erase draws on the second bar (blocks done) instead of the main one.
  bool erase_on_sub_bar = false;
  // A word program whose read-back differs after a clean status fails at
  // once instead of being tried again.
  bool word_readback_fails_at_once = false;
  // Bytes outside an erase range are kept across windows of this many bytes
  // (aligned) around each erased block; 0: the block itself.  A board whose
  // table erases in smaller steps than its chips' blocks sets the chips'
  // block size here, so a step never loses the neighbours its chip erases.
  std::uint32_t keep_window = 0;
};

// The flash an erase left without what it held: at most a few ranges of
// uncached addresses, [from, to), sorted, apart and not touching.  The
// image's own range as far as its blocks were erased, and the bytes around
// it that could not be written back.
class LostRanges {
 public:
  struct Range {
    std::uint32_t from;
    std::uint32_t to;
  };
  static constexpr std::size_t kCapacity = 4;

  // Joins [from, to) with the ranges it meets or touches.  A range that
  // finds no room is joined with the last one: more named, nothing left out.
  void Add(std::uint32_t from, std::uint32_t to);
  void Clear() { count_ = 0; }
  bool empty() const { return count_ == 0; }
  std::span<const Range> ranges() const { return {ranges_.data(), count_}; }

 private:
  std::array<Range, kCapacity> ranges_{};
  std::size_t count_ = 0;
};

class NorFlash {
 public:
  static constexpr std::size_t kMaxRegions = 8;

  NorFlash(platform::device::hardware::AddressSpace& bus, PrivateHeap& heap,
           FlashWriteEnable& write_enable, HardwareTimer* timer, ProgressSink* progress,
           DriverLimits limits = {}, DriverRules rules = {});

  // Takes the chip's row from `chips` (false for another maker or an unknown
  // device) and the flash regions.
  bool Initialize(std::uint16_t manufacturer, std::uint16_t device,
                  std::span<const ChipParameters> chips, std::span<const FlashRegion> regions);

  // Erases the blocks that hold [address, address + length), keeping the
  // bytes of the first and last block outside the range.  A range that is not
  // wholly flash is refused with kEraseOutsideFlash before any block is
  // erased.  `lost`, when given, gets what no longer holds what it held: the
  // range itself when all went well; after a failure, the range in the
  // blocks erased before it and, in the block that failed, exactly the bytes
  // (the range's or kept ones) that differ from what they held (its range
  // part whole when the private heap had no room for a copy of it).
  std::int32_t EraseRange(std::uint32_t address, std::uint32_t length, LostRanges* lost = nullptr);
  std::int32_t FlashWrite(std::uint32_t address, const void* data, std::uint32_t length);
  // FlashWrite of a range that may run over several regions: one call per
  // region it touches, so data whose range is wholly flash is written
  // whatever boundary it crosses.
  std::int32_t FlashWriteAcrossRegions(std::uint32_t address, const void* data,
                                       std::uint32_t length);

  // What EraseRange and FlashWriteAcrossRegions would answer for a range
  // before touching a chip: kOk, kEraseOutsideFlash or kWriteOutsideFlash.
  // A whole request is checked with these before its first erase.
  std::int32_t CheckEraseRange(std::uint32_t address, std::uint32_t length) const;
  std::int32_t CheckWriteRange(std::uint32_t address, std::uint32_t length) const;

  // The bytes an EraseRange of [address, address + length) may change, as
  // [from, to) of uncached addresses: every block it erases with the bytes
  // kept around them.  Empty (from == to) where EraseRange would refuse.
  struct Span {
    std::uint32_t from;
    std::uint64_t to;
  };
  Span WipedSpan(std::uint32_t address, std::uint32_t length) const;

  bool IsFlashRange(std::uint32_t address, std::uint32_t length) const;
  int GetRegionIndex(std::uint32_t address) const;
  std::uint32_t BlockSize(std::uint32_t address) const;  // 0 outside every region

  void SetWriteAddress(std::uint32_t address) { write_address_ = address | kUncached; }
  std::uint32_t write_address() const { return write_address_; }
  std::uint32_t uniform_block_size() const { return uniform_block_size_; }
  std::uint32_t write_buffer() const { return write_buffer_; }
  std::span<const FlashRegion> regions() const { return {regions_.data(), region_count_}; }
  void set_limits(const DriverLimits& limits) { limits_ = limits; }
  const DriverLimits& limits() const { return limits_; }
  void set_timer(HardwareTimer* timer) { timer_ = timer; }
  // Called around every erased block and every FlashWrite (a board that
  // switches interrupts per operation).
  class OperationGuard {
   public:
    virtual ~OperationGuard() = default;
    virtual void Begin() = 0;
    virtual void End() = 0;
  };
  void set_operation_guard(OperationGuard* guard) { guard_ = guard; }

 private:
  static constexpr std::uint32_t kUncached = platform::device::hardware::kUncachedBit;
  struct Wait {
    bool ready;
    std::uint32_t status;
  };

  // The bus width of the region that holds `address` (32 outside them all).
  unsigned Width(std::uint32_t address) const;
  void Cmd(std::uint32_t address, std::uint16_t command);
  // A status as both chips of a 32-bit bus would show it: a 16-bit chip's
  // status is doubled, so the same tests apply.
  std::uint32_t ReadStatus(std::uint32_t address);
  void ResetStatus(std::uint32_t address);
  void Settle(std::uint32_t address);
  void Delay(unsigned iterations);
  Wait WaitReady(std::uint32_t address, std::uint32_t timeout_ms);
  // True when every erase block from `first_block` up to `end` lies inside
  // one flash region.
  // fixed_size: every block that size (0: each block its own).
  bool ErasableRange(std::uint64_t first_block, std::uint64_t end, std::uint32_t fixed_size) const;
  // The range of one FlashWrite call: every bus unit it touches, partial
  // ones included, in one region.
  bool WritableInOneRegion(std::uint32_t address, std::uint32_t length) const;
  // Bytes from `address` to the end of its region (0 outside every region).
  std::uint64_t BytesToRegionEnd(std::uint32_t address) const;
  std::int32_t EraseBlock(std::uint32_t address);
  std::int32_t ProgramWord(std::uint32_t address, std::uint32_t value);
  // `load_buffer()` writes the count and the data words.
  template <typename LoadBuffer>
  std::int32_t BufferedWrite(std::uint32_t address, const LoadBuffer& load_buffer);
  std::int32_t WriteBuffered(std::uint32_t address, const std::uint32_t* words,
                             std::uint32_t bytes);
  std::int32_t WriteSpans(std::uint32_t address, const std::uint8_t* data, std::uint32_t bytes);
  std::int32_t WriteBuffered16(std::uint32_t address, const std::uint16_t* halves,
                               std::uint32_t bytes);
  std::int32_t WriteSpans16(std::uint32_t address, const std::uint8_t* data, std::uint32_t bytes);
  // Writes any byte range (write enable already on), merging partial words
  // with what the flash holds; verifies the whole words it wrote in buffers.
  // It writes in the order of the addresses, so a write that stops leaves
  // the bytes before the failing piece written and none after it.
  std::int32_t WriteBytes(std::uint32_t address, const std::uint8_t* data, std::uint32_t bytes);
  std::uint32_t ReadWord(std::uint32_t address);
  // A word (32-bit bus) or halfword (16-bit bus) as read-array mode shows it.
  std::uint32_t ReadUnit(std::uint32_t address, unsigned width);
  void WriteUnit(std::uint32_t address, unsigned width, std::uint32_t value);
  // The bytes one erase step wipes and those of them it keeps: the chip
  // erases [start, end), and [start, below) and [from, end) are written back.
  struct KeepWindow {
    std::uint32_t start;
    std::uint32_t end;
    std::uint32_t below;
    std::uint32_t from;
  };
  // The window of the step that erases [block, block + size) for the range
  // [from, to).
  KeepWindow KeepWindowOf(std::uint64_t block, std::uint32_t size, std::uint64_t from,
                          std::uint64_t to) const;
  // Bytes as read-array mode shows them, in bursts where the bus allows.
  void ReadBytes(std::uint32_t address, std::uint8_t* into, std::uint32_t length);
  // Erases `block`, keeping the window's kept bytes as they were; what is
  // lost goes to `lost`: the range's own bytes in the window once its erase
  // went well, and after a failure exactly the bytes of the window that no
  // longer hold what they held (the range's own bytes whole where the heap
  // had no room to copy them).
  std::int32_t EraseBlockKeeping(std::uint32_t block, const KeepWindow& window, LostRanges& lost);
  // Adds to `lost` the bytes from the first to the last of [from, from +
  // copy.size()) that no longer equal `copy`.
  void AddDiffering(std::uint32_t from, std::span<const std::uint8_t> copy, LostRanges& lost);

  platform::device::hardware::AddressSpace& bus_;
  PrivateHeap& heap_;
  FlashWriteEnable* write_enable_;
  HardwareTimer* timer_;
  ProgressSink* progress_;
  DriverLimits limits_;
  DriverRules rules_;
  OperationGuard* guard_ = nullptr;
  ChipParameters chip_{};
  std::uint32_t write_buffer_ = 0;
  std::array<FlashRegion, kMaxRegions> regions_{};
  std::size_t region_count_ = 0;
  bool all_32_bit_ = false;  // every region on a 32-bit bus
  std::uint32_t uniform_block_size_ = 0;
  std::uint32_t write_address_ = 0;
};

}  // namespace flashlib
