/*
 * Fills `entries` from the platform table: each slot starts unused (start 0xFFFFFFFF, size 0),
 * then slot i takes the 64-byte entry at offset 64 * (i + 1), with its start chosen by flags, its
 * size as units times 2^shift, and anything outside the 32-bit address space reset to unused.
 */
#include "flashlib/partition_table.h"

#include "platform/device/hardware/address_space.h"

namespace flashlib {

void ConvertPartitionTable(std::span<const std::uint8_t> table, std::uint32_t flash_base,
                           bool multiplied_form, PartitionEntry (&entries)[kPartitionEntries]) {
  for (std::size_t i = 0; i < kPartitionEntries; ++i)
    entries[i] = {static_cast<std::uint8_t>(i), 0xFFFFFFFF, 0, 0};
  // Reads `width` little-endian bytes; bytes past the table's end read as zero.
  auto get = [&](std::size_t offset, unsigned width) {
    std::uint32_t value = 0;
    for (unsigned b = 0; b < width && offset + b < table.size(); ++b)
      value |= std::uint32_t{table[offset + b]} << (8 * b);
    return value;
  };
  // The last slot is never filled here, and the walk stops at the first entry not wholly inside
  // the table.
  for (std::size_t i = 0; i + 1 < kPartitionEntries; ++i) {
    const std::size_t at = 64 * (i + 1);
    if (at + 64 > table.size()) break;
    const std::uint32_t start_value = get(at + 32, 4);
    const std::uint32_t units = get(at + 36, 4);
    const auto flags = static_cast<std::uint16_t>(get(at + 40, 2));
    const std::uint32_t shift = get(at + 48, 1);
    // A shift of 32 or more gives unit 0, so a multiplied or relative start and the size come out
    // 0.
    const std::uint64_t unit = shift >= 32 ? 0 : std::uint64_t{1} << shift;
    std::uint64_t start = 0xFFFFFFFF;
    if ((flags & 0x30) != 0) {
      start = start_value;
    } else if (multiplied_form && (flags & 0x2) != 0) {
      start = start_value * unit;
    } else if ((start_value & 0x8000) != 0) {
      start =
          (flash_base | platform::device::hardware::kUncachedBit) + (start_value & 0x7FFF) * unit;
    }
    const std::uint64_t size = units * unit;
    // A partition that does not fit the 32-bit address space is no partition.
    if (start > 0xFFFFFFFF || size > 0xFFFFFFFF || start + size > 0x100000000ull) {
      start = 0xFFFFFFFF;
    }
    entries[i].start = static_cast<std::uint32_t>(start);
    entries[i].size = start == 0xFFFFFFFF ? 0 : static_cast<std::uint32_t>(size);
    entries[i].flags = flags;
  }
}

}  // namespace flashlib
