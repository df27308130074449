// The command set of the terminals' 16-bit NOR flash chips: the command
// bytes a driver writes, the bits of the status a chip answers with, and the
// manufacturer identifier every chip of the family reports.  The chip model
// decodes these and the flash library's driver writes and tests them, so both
// take them from here.
#pragma once

#include <cstdint>

namespace platform::device::hardware::flash_chip {

// What a chip reports in identifier mode at the first word of a block.
constexpr std::uint16_t kManufacturerId = 0x89;
// Device codes of the parts with parameter blocks at their start.  The 8
// and 32 MiB ones are the P30 parts, whose record text must say so when it
// starts at the flash base.
constexpr std::uint16_t kP30Device8MiB = 0x881A;
constexpr std::uint16_t kParameterBlockDevice16MiB = 0x881B;
constexpr std::uint16_t kP30Device32MiB = 0x891C;

// Commands, written to any address of the block they act on.
constexpr std::uint16_t kReadArray = 0xFF;
constexpr std::uint16_t kReadStatus = 0x70;
constexpr std::uint16_t kReadIdentifier = 0x90;
constexpr std::uint16_t kClearStatus = 0x50;
constexpr std::uint16_t kBlockErase = 0x20;            // erase setup: kConfirm starts the erase
constexpr std::uint16_t kWordProgram = 0x40;           // the next write is the word to program
constexpr std::uint16_t kWordProgramAlternate = 0x10;  // the same as kWordProgram
constexpr std::uint16_t kWriteToBuffer = 0xE8;         // then the count, the words, kConfirm
constexpr std::uint16_t kLockSetup = 0x60;             // then kConfirm (unlock) or kLockBlock
// After an erase setup or a buffer's words it starts the operation; after
// lock setup it clears the block's lock bit.
constexpr std::uint16_t kConfirm = 0xD0;
constexpr std::uint16_t kLockBlock = 0x01;  // after lock setup: sets the block's lock bit

// Status bits.  The error bits stay until a kClearStatus.
constexpr std::uint16_t kStatusReady = 0x80;
constexpr std::uint16_t kStatusEraseError = 0x20;
constexpr std::uint16_t kStatusProgramError = 0x10;
constexpr std::uint16_t kStatusVppError = 0x08;  // the write-enable line was off
constexpr std::uint16_t kStatusLocked = 0x02;

}  // namespace platform::device::hardware::flash_chip
