// The library's copy of the boot loader's partition table.
#pragma once

#include <cstdint>
#include <span>

#include "flashlib/download.h"

namespace flashlib {

// The library's partition table from the platform's 8 KB table (64-byte
// header, then entries 1 to 32).  A start is absolute (flags & 0x30),
// multiplied by the unit (flags & 0x2, where the board knows that form;
// elsewhere such an entry reads as relative), or relative to `flash_base`
// (bit 15 of a 16-bit value).
void ConvertPartitionTable(std::span<const std::uint8_t> platform_table, std::uint32_t flash_base,
                           bool multiplied_form, PartitionEntry (&entries)[kPartitionEntries]);

}  // namespace flashlib
