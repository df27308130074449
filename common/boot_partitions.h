// The partitions the boot loader of every board lays out in its first flash
// bank, and the partition each partition type code is written to.  One table
// for everyone who needs it: the simulated boot loader hands it to the flash
// library (its partition table in memory), the terminal reports on it, and
// the package builder checks a package against it before a terminal sees it.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/partition.h"

namespace common {

struct BootPartition {
  const char* name;
  std::uint8_t index;    // the entry of the boot loader's partition table
  std::uint32_t offset;  // from the first address of the first flash bank
  std::uint32_t size;    // bytes
};

inline constexpr BootPartition kBootPartitions[] = {
    {"boot loader", 0, 0x00000000, 0x00040000},
    {"OS", 1, 0x00040000, 0x01000000},
    {"platform", 2, 0x01040000, 0x00100000},
    {"splash", kSplashFlashPartitionIndex, 0x01200000, 0x00080000},
};

// The partition an image of a partition type code is written to, or null
// for a type whose images go nowhere in the boot loader's table (the RAM
// buffer's regions, archives, fetched files, the targets' own codes).
constexpr const BootPartition* BootPartitionOfType(std::int32_t type_code) {
  switch (type_code) {
    case kPartitionIpl:
      return &kBootPartitions[0];
    case kPartitionOperatingSystem:
      return &kBootPartitions[1];
    case kPartitionPlatform:
      return &kBootPartitions[2];
    case kPartitionSplash:
      return &kBootPartitions[3];
    default:
      return nullptr;
  }
}

// The partition of a boot loader table index (a record text header names
// one), or null.
constexpr const BootPartition* BootPartitionAtIndex(std::uint32_t index) {
  for (const BootPartition& partition : kBootPartitions)
    if (partition.index == index) return &partition;
  return nullptr;
}

// Where each board maps its first flash bank, as a kernel (cached) address:
// the addresses images are linked for and the README and memory map give.
struct Board {
  char letter;
  std::uint32_t flash_kernel_address;
  std::uint32_t first_bank_size;  // the bank the boot partitions lie in
};
inline constexpr Board kBoards[] = {
    {'a', 0x80000000, 0x04000000}, {'b', 0x9C000000, 0x02000000}, {'c', 0x9C000000, 0x02000000}};

constexpr const Board* FindBoard(char letter) {
  for (const Board& board : kBoards)
    if (board.letter == letter) return &board;
  return nullptr;
}

// A kernel address in its cached form: the uncached window (0x20000000
// higher, 0xA0000000 to 0xBFFFFFFF) names the same bytes.
constexpr std::uint32_t CachedAddress(std::uint32_t address) {
  return address >= 0xA0000000u && address < 0xC0000000u ? address - 0x20000000u : address;
}

}  // namespace common
