// The buffer table in which a client hands an image to the library, and the
// sequential reader over it.
//
// Layout: chunks of at most 64 KB, each physically contiguous and locked.  The
// table of {pointer, size} entries, ended by a null entry, sits at the start
// of the first chunk; entry 0 describes the rest of that chunk, every further
// entry one whole chunk.  The table pointer is also the first chunk's base.
#pragma once

#include <cstdint>
#include <span>

#include "common/flash_update.h"
#include "flashlib/private_heap.h"

namespace flashlib {

using common::LARGE_BUFFER_ENTRY;
using common::LARGE_BUFFER_INFO;

constexpr std::size_t kMaxChunk = 0x10000;
constexpr std::size_t kMinChunk = 1024;  // below this the allocation gives up

// A table able to hold `size` image bytes, or nullptr.  Chunks that cannot be
// had at the asked size are asked for at half the size, down to 512 bytes.
// Sizes whose table would not fit in the first chunk are refused.
LARGE_BUFFER_ENTRY* AllocateLargeBufferTable(SystemMemory& memory, std::uint32_t size);
// Frees every chunk of a table from AllocateLargeBufferTable (nullptr is fine).
void FreeLargeBufferTable(SystemMemory& memory, LARGE_BUFFER_ENTRY* table);
// Bytes of image data the table can hold.
std::uint64_t LargeBufferCapacity(const LARGE_BUFFER_ENTRY* table);
// Copies an image into a table's chunks (the client's side of the hand-over);
// false when it does not fit.
bool FillLargeBuffer(LARGE_BUFFER_ENTRY* table, const void* data, std::uint64_t size);

// Makes an image resident before interrupts go off: reads 64 bytes from every
// page of every chunk, up to the first 64 KB of each.  Returns a value built
// from the bytes so the reads cannot be left out.
std::uint32_t TouchLargeBuffer(const LARGE_BUFFER_INFO& info, std::uint32_t page_size);

// Reads an image out of a buffer table front to back.
class LargeBufferReader {
 public:
  void Initialize(const LARGE_BUFFER_INFO& info);
  // Copies up to n bytes; returns how many of the n could not be read.  Asking
  // for more than remains sets the end-of-data flag.  A read never passes the
  // table's null entry.
  std::uint32_t Read(void* destination, std::uint32_t n);
  // The image bytes from the read position to the end of its chunk, read in
  // place; Skip(n) then passes n of them (no more than Contiguous() holds).
  std::span<const std::uint8_t> Contiguous() const;
  void Skip(std::uint32_t n);

  bool end_of_data() const { return end_of_data_; }
  void clear_end_of_data() { end_of_data_ = false; }
  std::uint32_t consumed() const { return consumed_; }
  std::uint32_t actual_size() const { return actual_size_; }

 private:
  std::uint32_t actual_size_ = 0;
  std::uint32_t consumed_ = 0;
  const LARGE_BUFFER_ENTRY* entry_ = nullptr;
  std::uint32_t offset_ = 0;
  bool end_of_data_ = false;
};

}  // namespace flashlib
