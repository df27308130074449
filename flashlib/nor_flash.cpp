#include "flashlib/nor_flash.h"

#include <algorithm>
#include <cstring>

#include "flashlib/status.h"
#include "platform/device/hardware/flash_chip.h"

namespace flashlib {
namespace {

namespace flash_chip = platform::device::hardware::flash_chip;
using flash_chip::kBlockErase;
using flash_chip::kClearStatus;
using flash_chip::kConfirm;
using flash_chip::kLockSetup;
using flash_chip::kReadArray;
using flash_chip::kReadStatus;
using flash_chip::kWordProgram;
using flash_chip::kWriteToBuffer;

// A 16-bit value as both chips of a 32-bit bus word carry it.
constexpr std::uint32_t OnBothChips(std::uint32_t half) { return half * 0x10001u; }

constexpr std::uint32_t kBothReady = OnBothChips(flash_chip::kStatusReady);
constexpr std::uint32_t kEitherEraseError = OnBothChips(flash_chip::kStatusEraseError);
constexpr std::uint32_t kEitherLocked = OnBothChips(flash_chip::kStatusLocked);

// A timed-out wait reports the chips' status; a status of 0 (both busy, no
// error bits) must still read as a failure.
std::int32_t TimeoutResult(std::uint32_t status) {
  return status != 0 ? static_cast<std::int32_t>(status) : kFlashFailed;
}

}  // namespace

NorFlash::NorFlash(platform::device::hardware::AddressSpace& bus, PrivateHeap& heap,
                   FlashWriteEnable& write_enable, HardwareTimer* timer, ProgressSink* progress,
                   DriverLimits limits, DriverRules rules)
    : bus_(bus),
      heap_(heap),
      write_enable_(&write_enable),
      timer_(timer),
      progress_(progress),
      limits_(limits),
      rules_(rules) {}

bool NorFlash::Initialize(std::uint16_t manufacturer, std::uint16_t device,
                          std::span<const ChipParameters> chips,
                          std::span<const FlashRegion> regions) {
  region_count_ = 0;
  all_32_bit_ = false;
  if (manufacturer != flash_chip::kManufacturerId) return false;
  auto row = std::find_if(chips.begin(), chips.end(),
                          [&](const ChipParameters& c) { return c.device_id == device; });
  if (row == chips.end()) return false;
  chip_ = *row;
  write_buffer_ = std::min<std::uint32_t>(chip_.write_buffer, 64);
  if (regions.empty() || regions.size() > kMaxRegions) return false;
  for (const FlashRegion& region : regions) {
    if (region.block_size == 0 || (region.bus_width != 16 && region.bus_width != 32)) return false;
    regions_[region_count_++] = {region.start | kUncached, region.length, region.block_size,
                                 region.bus_width};
  }
  uniform_block_size_ = regions_[0].block_size;
  for (std::size_t i = 1; i < region_count_; ++i)
    if (regions_[i].block_size != uniform_block_size_) uniform_block_size_ = 0;
  all_32_bit_ = std::all_of(regions.begin(), regions.end(),
                            [](const FlashRegion& region) { return region.bus_width == 32; });
  write_address_ = 0;
  return true;
}

int NorFlash::GetRegionIndex(std::uint32_t address) const {
  const std::uint64_t a = address | kUncached;
  for (std::size_t i = 0; i < region_count_; ++i)
    if (a >= regions_[i].start && a < std::uint64_t{regions_[i].start} + regions_[i].length)
      return static_cast<int>(i);
  return -1;
}

bool NorFlash::IsFlashRange(std::uint32_t address, std::uint32_t length) const {
  const std::uint64_t a = address | kUncached;
  const std::uint64_t end = a + std::max<std::uint32_t>(length, 1);
  for (std::size_t i = 0; i < region_count_; ++i)
    if (a >= regions_[i].start && end <= std::uint64_t{regions_[i].start} + regions_[i].length)
      return true;
  return false;
}

std::uint32_t NorFlash::BlockSize(std::uint32_t address) const {
  const int index = GetRegionIndex(address);
  if (index < 0) return 0;
  const FlashRegion& region = regions_[static_cast<std::size_t>(index)];
  const std::uint32_t size = uniform_block_size_ ? uniform_block_size_ : region.block_size;
  const std::uint64_t offset = (address | kUncached) - region.start;
  if (offset < chip_.parameter_area_offset) return size;
  if (offset < chip_.parameter_area_offset +
                   std::uint64_t{chip_.parameter_block_size} * chip_.parameter_block_count)
    return chip_.parameter_block_size;
  return size;
}

unsigned NorFlash::Width(std::uint32_t address) const {
  // Every command and status poll asks; most boards have one width only.
  if (all_32_bit_) return 32;
  const int index = GetRegionIndex(address);
  return index < 0 ? 32 : regions_[static_cast<std::size_t>(index)].bus_width;
}

void NorFlash::Cmd(std::uint32_t address, std::uint16_t command) {
  if (Width(address) == 16) {
    bus_.Write16(address, command);
  } else {
    bus_.Write32(address, OnBothChips(command));
  }
}

std::uint32_t NorFlash::ReadStatus(std::uint32_t address) {
  if (Width(address) == 16) return OnBothChips(bus_.Read16(address));
  return bus_.Read32(address);
}

std::uint32_t NorFlash::ReadUnit(std::uint32_t address, unsigned width) {
  return width == 16 ? bus_.Read16(address) : bus_.Read32(address);
}

void NorFlash::WriteUnit(std::uint32_t address, unsigned width, std::uint32_t value) {
  if (width == 16) {
    bus_.Write16(address, static_cast<std::uint16_t>(value));
  } else {
    bus_.Write32(address, value);
  }
}

void NorFlash::ResetStatus(std::uint32_t address) {
  Cmd(address, kReadArray);
  Cmd(address, kClearStatus);
  Cmd(address, kReadArray);
}

void NorFlash::Settle(std::uint32_t address) {
  // A retry may have started an operation nobody waited for; a chip that is
  // still busy would lose the read-array command.  Poll the status, not
  // whatever the array holds.
  Cmd(address, kReadStatus);
  WaitReady(address, limits_.erase_timeout_ms);
  ResetStatus(address);
}

void NorFlash::Delay(unsigned iterations) {
  // A real busy loop; the compiler may not drop it.
  for (unsigned i = 0; i < iterations; ++i) asm volatile("" ::: "memory");
}

NorFlash::Wait NorFlash::WaitReady(std::uint32_t address, std::uint32_t timeout_ms) {
  const std::uint64_t timeout_ticks = std::uint64_t{timeout_ms} * HardwareTimer::kTicksPerMs;
  std::uint32_t status = 0;
  // The timer is a bus access too, to another device: it is looked at now
  // and then, and first when a wait has run 64 polls (nearly every wait ends
  // within a few), so the time-out runs from there, some microseconds late.
  std::uint32_t start = 0;
  for (std::uint64_t polls = 0; polls < limits_.max_polls; ++polls) {
    status = ReadStatus(address);
    if ((status & kBothReady) == kBothReady) return {true, status};
    if (timer_ && polls % 64 == 63) {
      if (polls == 63) {
        start = timer_->Now();
      } else if (timer_->Since(start) > timeout_ticks) {
        break;
      }
    }
  }
  return {false, status};
}

std::int32_t NorFlash::EraseBlock(std::uint32_t address) {
  std::uint32_t status = 0;
  for (int attempt = 0; attempt < limits_.tries; ++attempt) {
    ResetStatus(address);
    Cmd(address, kBlockErase);
    Cmd(address, kConfirm);
    Delay(limits_.short_delay);
    const Wait wait = WaitReady(address, limits_.erase_timeout_ms);
    status = wait.status;
    if (!wait.ready) {
      Cmd(address, kReadArray);
      return TimeoutResult(status);
    }
    if (status & kEitherLocked) {
      // Unlock and start the erase again; the next try waits for it.
      Cmd(address, kClearStatus);
      Cmd(address, kLockSetup);
      Cmd(address, kConfirm);
      Delay(limits_.short_delay);
      Cmd(address, kClearStatus);
      Cmd(address, kBlockErase);
      Cmd(address, kConfirm);
    }
    Cmd(address, kClearStatus);
    if (!(status & kEitherEraseError)) break;
  }
  Settle(address);
  return (status & kEitherEraseError) ? kFlashFailed : kOk;
}

std::int32_t NorFlash::ProgramWord(std::uint32_t address, std::uint32_t value) {
  // A word on a 32-bit bus, a halfword on a 16-bit one.
  const unsigned width = Width(address);
  for (int attempt = 0; attempt < limits_.tries; ++attempt) {
    // Error bits are sticky: without clearing them a try after a passing
    // fault could never see a clean status.
    Cmd(address, kClearStatus);
    Cmd(address, kWordProgram);
    WriteUnit(address, width, value);
    Delay(limits_.short_delay);
    const Wait wait = WaitReady(address, limits_.program_timeout_ms);
    if (!wait.ready) {
      Cmd(address, kReadArray);
      return kFlashFailed;
    }
    if (wait.status & kEitherLocked) {
      Cmd(address, kClearStatus);
      Cmd(address, kLockSetup);
      Cmd(address, kConfirm);
      Delay(limits_.short_delay);
      Cmd(address, kClearStatus);
      Cmd(address, kWordProgram);
      WriteUnit(address, width, value);
      continue;
    }
    if (wait.status == kBothReady) {
      Cmd(address, kReadArray);
      if (ReadUnit(address, width) == value) return kOk;
      if (rules_.word_readback_fails_at_once) return kFlashFailed;
    }
  }
  Settle(address);
  return kFlashFailed;
}

// One buffered write with its retries; only loading the chip's buffer
// depends on the bus width.
template <typename LoadBuffer>
std::int32_t NorFlash::BufferedWrite(std::uint32_t address, const LoadBuffer& load_buffer) {
  for (int attempt = 0; attempt < limits_.tries; ++attempt) {
    ResetStatus(address);
    Cmd(address, kWriteToBuffer);
    Delay(limits_.short_delay);
    Wait wait = WaitReady(address, limits_.program_timeout_ms);  // buffer available
    if (!wait.ready) {
      ResetStatus(address);
      return TimeoutResult(wait.status);
    }
    load_buffer();
    Cmd(address, kConfirm);
    Delay(limits_.short_delay);
    wait = WaitReady(address, limits_.program_timeout_ms);
    if (!wait.ready) {
      ResetStatus(address);
      return TimeoutResult(wait.status);
    }
    ResetStatus(address);
    if (wait.status & kEitherLocked) {
      Cmd(address, kLockSetup);
      Cmd(address, kConfirm);
      Cmd(address, kReadStatus);
      Delay(limits_.unlock_delay);
      ResetStatus(address);
      continue;
    }
    if (wait.status == kBothReady) return kOk;
  }
  Settle(address);
  return kFlashFailed;
}

std::int32_t NorFlash::WriteBuffered(std::uint32_t address, const std::uint32_t* words,
                                     std::uint32_t bytes) {
  const std::uint32_t count = bytes / 4;
  return BufferedWrite(address, [&] {
    bus_.Write32(address, OnBothChips(count - 1));
    bus_.WriteBurst32(address, words, count);
  });
}

std::int32_t NorFlash::WriteSpans(std::uint32_t address, const std::uint8_t* data,
                                  std::uint32_t bytes) {
  // One buffered write covers both chips' buffers; a piece is cut at every
  // multiple of that span, so it never crosses a chip's write-buffer window,
  // however short it is.
  const std::uint32_t span = 2 * write_buffer_;
  std::uint32_t words[32];
  while (bytes > 0) {
    const std::uint32_t piece = std::min(bytes, span - address % span);
    std::int32_t result;
    if (piece >= 4) {
      const std::uint32_t whole = piece & ~3u;
      std::memcpy(words, data, whole);
      result = WriteBuffered(address, words, whole);
      address += whole;
      data += whole;
      bytes -= whole;
    } else {
      // The last bytes, completed with what the flash holds after them.
      std::uint32_t word = ReadWord(address);
      std::memcpy(&word, data, piece);
      result = WriteBuffered(address, &word, 4);
      bytes = 0;
    }
    if (result != kOk) return result;
  }
  return kOk;
}

std::int32_t NorFlash::WriteBuffered16(std::uint32_t address, const std::uint16_t* halves,
                                       std::uint32_t bytes) {
  const std::uint32_t count = bytes / 2;
  return BufferedWrite(address, [&] {
    bus_.Write16(address, static_cast<std::uint16_t>(count - 1));
    for (std::uint32_t i = 0; i < count; ++i) bus_.Write16(address + 2 * i, halves[i]);
  });
}

std::int32_t NorFlash::WriteSpans16(std::uint32_t address, const std::uint8_t* data,
                                    std::uint32_t bytes) {
  // One chip: a buffered write fills its one write buffer, so pieces are cut
  // at every multiple of it.  `bytes` is even and `address` 2-aligned.
  const std::uint32_t span = write_buffer_;
  std::uint16_t halves[32];
  while (bytes > 0) {
    const std::uint32_t piece = std::min(bytes, span - address % span);
    std::memcpy(halves, data, piece);
    const std::int32_t result = WriteBuffered16(address, halves, piece);
    if (result != kOk) return result;
    address += piece;
    data += piece;
    bytes -= piece;
  }
  return kOk;
}

std::uint32_t NorFlash::ReadWord(std::uint32_t address) { return bus_.Read32(address); }

std::int32_t NorFlash::WriteBytes(std::uint32_t address, const std::uint8_t* data,
                                  std::uint32_t bytes) {
  // Bus units: 4 bytes on a 32-bit region, 2 on a 16-bit one.  A write never
  // crosses regions (FlashWrite checks the range lies in one).
  const unsigned width = Width(address);
  const std::uint32_t unit = width / 8;
  const std::uint32_t misalign = address % unit;
  const std::uint32_t head = misalign ? std::min(unit - misalign, bytes) : 0;
  const std::uint32_t middle = (bytes - head) & ~(unit - 1);
  const std::uint32_t tail = bytes - head - middle;
  const std::uint32_t middle_at = address + head;

  std::int32_t result = kOk;
  const std::uint8_t* middle_data = data + head;
  void* realigned = nullptr;
  if (middle > 0 && reinterpret_cast<std::uintptr_t>(middle_data) % 4 != 0) {
    realigned = heap_.AllocateAligned(middle);
    if (realigned == nullptr) return kInvalidParameter;
    std::memcpy(realigned, middle_data, middle);
    middle_data = static_cast<const std::uint8_t*>(realigned);
  }
  HeapMark release(heap_, realigned);

  // A partial unit at either end is completed with what the flash holds in
  // the rest of that unit (inside the region: units never straddle it).
  if (head > 0) {
    const std::uint32_t at = address - misalign;
    std::uint32_t word = ReadUnit(at, width);
    std::memcpy(reinterpret_cast<std::uint8_t*>(&word) + misalign, data, head);
    result = ProgramWord(at, word);
  }
  if (result == kOk && middle > 0)
    result = width == 16 ? WriteSpans16(middle_at, middle_data, middle)
                         : WriteSpans(middle_at, middle_data, middle);
  if (result == kOk && tail > 0) {
    const std::uint32_t at = middle_at + middle;
    std::uint32_t word = ReadUnit(at, width);
    std::memcpy(&word, data + head + middle, tail);
    result = ProgramWord(at, word);
  }
  if (result != kOk) return result;
  if (width == 32) {
    const std::uint32_t words = middle / 4;
    return bus_.CompareBurst32(middle_at, middle_data, words) == words ? kOk : kVerifyMismatch;
  }
  for (std::uint32_t i = 0; i < middle; i += unit) {
    std::uint32_t expected = 0;
    std::memcpy(&expected, middle_data + i, unit);
    if (ReadUnit(middle_at + i, width) != expected) return kVerifyMismatch;
  }
  return kOk;
}

std::int32_t NorFlash::FlashWrite(std::uint32_t address, const void* data, std::uint32_t length) {
  if (address == 0 || data == nullptr) return kInvalidParameter;
  if (length == 0) return kOk;
  const std::uint32_t a = address | kUncached;
  if (!WritableInOneRegion(a, length)) return kWriteOutsideFlash;
  if (guard_) guard_->Begin();
  write_enable_->On();
  const std::int32_t result = WriteBytes(a, static_cast<const std::uint8_t*>(data), length);
  write_enable_->Off();
  if (guard_) guard_->End();
  if (result == kOk) write_address_ = (write_address_ + length) | kUncached;
  return result;
}

bool NorFlash::WritableInOneRegion(std::uint32_t address, std::uint32_t length) const {
  // Every bus unit the write touches, partial ones included, must be flash
  // of one region.
  const std::uint32_t a = address | kUncached;
  const std::uint32_t unit = Width(a) / 8;
  const std::uint64_t first_word = a & ~(unit - 1);
  const std::uint64_t end_word = (std::uint64_t{a} + length + unit - 1) & ~std::uint64_t{unit - 1};
  return end_word <= 0x100000000ull &&
         IsFlashRange(static_cast<std::uint32_t>(first_word),
                      static_cast<std::uint32_t>(end_word - first_word));
}

std::uint64_t NorFlash::BytesToRegionEnd(std::uint32_t address) const {
  const int index = GetRegionIndex(address);
  if (index < 0) return 0;
  const FlashRegion& region = regions_[static_cast<std::size_t>(index)];
  return std::uint64_t{region.start} + region.length - (address | kUncached);
}

std::int32_t NorFlash::FlashWriteAcrossRegions(std::uint32_t address, const void* data,
                                               std::uint32_t length) {
  if (address == 0 || data == nullptr) return kInvalidParameter;
  // Refused whole before a word is written: a piece that fits would
  // otherwise be written ahead of one that does not.
  if (const std::int32_t checked = CheckWriteRange(address, length); checked != kOk) return checked;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::uint32_t a = address | kUncached;
  while (length > 0) {
    const auto piece =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(length, BytesToRegionEnd(a)));
    const std::int32_t result = FlashWrite(a, bytes, piece);
    if (result != kOk) return result;
    a += piece;
    bytes += piece;
    length -= piece;
  }
  return kOk;
}

std::int32_t NorFlash::CheckWriteRange(std::uint32_t address, std::uint32_t length) const {
  std::uint64_t a = address | kUncached;
  const std::uint64_t end = a + length;
  while (a < end) {
    const std::uint64_t left = BytesToRegionEnd(static_cast<std::uint32_t>(a));
    if (left == 0) return kWriteOutsideFlash;
    const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(end - a, left));
    if (!WritableInOneRegion(static_cast<std::uint32_t>(a), piece)) return kWriteOutsideFlash;
    a += piece;
  }
  return kOk;
}

std::int32_t NorFlash::CheckEraseRange(std::uint32_t address, std::uint32_t length) const {
  if (length == 0) return kOk;
  const std::uint32_t a = address | kUncached;
  const std::uint64_t end = std::uint64_t{a} + length;
  const std::uint32_t first_size = BlockSize(a);
  if (first_size == 0) return kEraseOutsideFlash;
  if (rules_.erase_in_one_region && !IsFlashRange(a, length)) return kEraseOutsideFlash;
  const std::uint32_t first = a - a % first_size;
  const std::uint32_t fixed_size = rules_.first_block_size_throughout ? first_size : 0;
  return ErasableRange(first, end, fixed_size) ? kOk : kEraseOutsideFlash;
}

void NorFlash::ReadBytes(std::uint32_t address, std::uint8_t* into, std::uint32_t length) {
  if (Width(address) == 32 && address % 4 == 0 && length % 4 == 0) {
    bus_.ReadBurst32(address, into, length / 4);
    return;
  }
  for (std::uint32_t i = 0; i < length; ++i) into[i] = bus_.Read8(address + i);
}

std::int32_t NorFlash::EraseBlockKeeping(std::uint32_t block, const KeepWindow& window,
                                         LostRanges& lost) {
  // Saves the kept bytes, erases the block, writes them back.  Runs of
  // erased bytes at their ends need no saving.
  auto trim = [&](std::uint32_t& from, std::uint32_t& to) {
    while (from < to && bus_.Read8(from) == 0xFF) ++from;
    while (to > from && bus_.Read8(to - 1) == 0xFF) --to;
  };
  std::uint32_t low_from = window.start, low_to = window.below;
  std::uint32_t high_from = window.from, high_to = window.end;
  trim(low_from, low_to);
  trim(high_from, high_to);
  // Each copy sits at the same offset within a word as its flash bytes, so
  // writing it back needs no second, realigned copy.
  auto* low_buffer = static_cast<std::uint8_t*>(heap_.AllocateAligned(low_to - low_from + 3));
  auto* high_buffer = static_cast<std::uint8_t*>(heap_.AllocateAligned(high_to - high_from + 3));
  HeapMark release(heap_, low_buffer);
  if (low_buffer == nullptr || high_buffer == nullptr) return kOutOfMemory;
  std::uint8_t* low = low_buffer + low_from % 4;
  std::uint8_t* high = high_buffer + high_from % 4;
  ReadBytes(low_from, low, low_to - low_from);
  ReadBytes(high_from, high, high_to - high_from);
  // The range's own bytes too, where the heap has room: after an erase that
  // failed part way they tell exactly which of them it reached.
  const std::uint32_t range_from = window.below, range_to = window.from;
  auto* range = range_to > range_from
                    ? static_cast<std::uint8_t*>(heap_.AllocateAligned(range_to - range_from + 3))
                    : nullptr;
  if (range != nullptr) {
    range += range_from % 4;
    ReadBytes(range_from, range, range_to - range_from);
  }

  if (guard_) guard_->Begin();
  std::int32_t result = EraseBlock(block);
  if (guard_) guard_->End();
  if (result == kOk) {
    // The range's own bytes in the window are wiped: the image goes there.
    if (range_from < range_to) lost.Add(range_from, range_to);
    // Written back in the order of the addresses (WriteBytes keeps it too),
    // so a write-back that stops loses the bytes from where it stopped.
    if (low_to > low_from) result = WriteBytes(low_from, low, low_to - low_from);
    if (result == kOk && high_to > high_from)
      result = WriteBytes(high_from, high, high_to - high_from);
  } else if (range != nullptr) {
    AddDiffering(range_from, {range, range_to - range_from}, lost);
  } else if (range_from < range_to) {
    lost.Add(range_from, range_to);  // no copy to tell: none of it is to be trusted
  }
  if (result != kOk) {
    // A write-back that stopped, or an erase that failed part way: the
    // copies tell which kept bytes are gone.
    AddDiffering(low_from, {low, low_to - low_from}, lost);
    AddDiffering(high_from, {high, high_to - high_from}, lost);
  }
  return result;
}

void NorFlash::AddDiffering(std::uint32_t from, std::span<const std::uint8_t> copy,
                            LostRanges& lost) {
  std::size_t first = 0, last = copy.size();
  while (first < last && bus_.Read8(from + static_cast<std::uint32_t>(first)) == copy[first])
    ++first;
  while (last > first && bus_.Read8(from + static_cast<std::uint32_t>(last - 1)) == copy[last - 1])
    --last;
  if (first < last)
    lost.Add(from + static_cast<std::uint32_t>(first), from + static_cast<std::uint32_t>(last));
}

void LostRanges::Add(std::uint32_t from, std::uint32_t to) {
  if (from >= to) return;
  // Every range that meets or touches [from, to) is taken into it.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    const Range r = ranges_[i];
    if (r.to < from || r.from > to) {
      ranges_[kept++] = r;
    } else {
      from = std::min(from, r.from);
      to = std::max(to, r.to);
    }
  }
  count_ = kept;
  if (count_ == kCapacity) {
    Range& last = ranges_[count_ - 1];
    from = std::min(from, last.from);
    to = std::max(to, last.to);
    --count_;
  }
  std::size_t at = count_;
  while (at > 0 && ranges_[at - 1].from > from) {
    ranges_[at] = ranges_[at - 1];
    --at;
  }
  ranges_[at] = {from, to};
  ++count_;
}

bool NorFlash::ErasableRange(std::uint64_t first_block, std::uint64_t end,
                             std::uint32_t fixed_size) const {
  for (std::uint64_t block = first_block; block < end;) {
    if (block > 0xFFFFFFFFull) return false;
    const std::uint32_t size =
        fixed_size ? fixed_size : BlockSize(static_cast<std::uint32_t>(block));
    if (size == 0 || !IsFlashRange(static_cast<std::uint32_t>(block), size)) return false;
    block += size;
  }
  return true;
}

NorFlash::KeepWindow NorFlash::KeepWindowOf(std::uint64_t block, std::uint32_t size,
                                            std::uint64_t from, std::uint64_t to) const {
  // What the chip wipes may be more than the step: keep the bytes outside
  // the range across the chip's whole block, inside the step's region.
  std::uint64_t keep_start = block, keep_end = block + size;
  if (rules_.keep_window > size) {
    const FlashRegion& region =
        regions_[static_cast<std::size_t>(GetRegionIndex(static_cast<std::uint32_t>(block)))];
    keep_start = std::max<std::uint64_t>(block - block % rules_.keep_window, region.start);
    keep_end =
        std::min<std::uint64_t>(keep_start + rules_.keep_window - keep_start % rules_.keep_window,
                                std::uint64_t{region.start} + region.length);
  }
  return {static_cast<std::uint32_t>(keep_start), static_cast<std::uint32_t>(keep_end),
          static_cast<std::uint32_t>(std::clamp<std::uint64_t>(from, keep_start, keep_end)),
          static_cast<std::uint32_t>(std::clamp<std::uint64_t>(to, keep_start, keep_end))};
}

NorFlash::Span NorFlash::WipedSpan(std::uint32_t address, std::uint32_t length) const {
  if (length == 0 || CheckEraseRange(address, length) != kOk) return {0, 0};
  const std::uint32_t a = address | kUncached;
  const std::uint64_t end = std::uint64_t{a} + length;
  const std::uint32_t first_size = BlockSize(a);
  const std::uint32_t fixed_size = rules_.first_block_size_throughout ? first_size : 0;
  Span span{0xFFFFFFFF, 0};
  // The same steps EraseRange takes.
  for (std::uint64_t block = a - a % first_size; block < end;) {
    const std::uint32_t size =
        fixed_size ? fixed_size : BlockSize(static_cast<std::uint32_t>(block));
    const KeepWindow window = KeepWindowOf(block, size, a, end);
    span.from = std::min(span.from, window.start);
    span.to = std::max<std::uint64_t>(span.to, window.end);
    block += size;
  }
  return span;
}

std::int32_t NorFlash::EraseRange(std::uint32_t address, std::uint32_t length, LostRanges* lost) {
  LostRanges ignored;
  LostRanges& gone = lost != nullptr ? *lost : ignored;
  gone.Clear();
  if (length == 0) return kOk;  // an empty range touches no block
  // Every block is checked before the first is erased: a range that runs
  // past the flash must not wipe what lies inside it (an OS image whose
  // length is wrong would otherwise leave a terminal with no OS at all).
  if (const std::int32_t checked = CheckEraseRange(address, length); checked != kOk) return checked;
  const std::uint32_t a = address | kUncached;
  const std::uint64_t end = std::uint64_t{a} + length;
  const std::uint32_t first_size = BlockSize(a);
  const std::uint32_t first = a - a % first_size;
  const std::uint32_t fixed_size = rules_.first_block_size_throughout ? first_size : 0;

  write_enable_->On();
  std::int32_t result = kOk;
  const std::uint64_t blocks = std::max<std::uint64_t>(1, length / first_size);
  std::uint64_t done = 0;
  for (std::uint64_t block = first; block < end;) {
    const std::uint32_t size =
        fixed_size ? fixed_size : BlockSize(static_cast<std::uint32_t>(block));
    const std::uint64_t block_end = block + size;
    result = EraseBlockKeeping(static_cast<std::uint32_t>(block), KeepWindowOf(block, size, a, end),
                               gone);
    ++done;
    if (progress_) {
      if (rules_.erase_on_sub_bar) {
        progress_->SetSubProgress(
            static_cast<std::uint32_t>(std::min<std::uint64_t>(100, done * 100 / blocks)));
      } else {
        progress_->SetProgress(Percent(block_end - first, length));
      }
    }
    if (result != kOk) break;
    block = block_end;
  }
  if (result == kOk && progress_ && rules_.erase_on_sub_bar) progress_->SetSubProgress(100);
  write_enable_->Off();
  return result;
}

}  // namespace flashlib
