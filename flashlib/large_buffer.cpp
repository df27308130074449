/*
 * Builds, fills, frees and reads a table of chunks that together hold one image, the table itself
 * living at the front of the first chunk. AllocateLargeBufferTable grows the table one chunk at a
 * time until data space covers the size, FillLargeBuffer copies an image in, and
 * FreeLargeBufferTable releases every chunk. LargeBufferReader keeps an entry pointer, an offset
 * inside that entry and a running byte count, so Read, Contiguous and Skip each resume where the
 * last call stopped.
 */
#include "flashlib/large_buffer.h"

#include <algorithm>
#include <cstring>

namespace flashlib {
namespace {

constexpr std::uint64_t kEntry = sizeof(LARGE_BUFFER_ENTRY);

}  // namespace

LARGE_BUFFER_ENTRY* AllocateLargeBufferTable(SystemMemory& memory, std::uint32_t size) {
  if (size == 0xFFFFFFF8u) return nullptr;  // the historical "size + 8 wraps" refusal
  LARGE_BUFFER_ENTRY* table = nullptr;
  std::uint64_t cap = size + kEntry;
  std::uint64_t allocated = 0;
  std::uint64_t chunk0 = 0;
  // k is the number of chunks once this pass allocates; the table then needs k data entries plus
  // one null entry.
  for (std::uint64_t k = 1;; ++k) {
    // Data still missing plus the table with its terminator.
    std::uint64_t want =
        size + kEntry * k + kEntry - std::min<std::uint64_t>(allocated, size + kEntry * k + kEntry);
    // No request exceeds kMaxChunk; after a failed allocation, cap keeps later chunks from asking
    // for more than the size that just failed.
    want = std::min({want, cap, std::uint64_t{kMaxChunk}});
    ContiguousBlock block = AllocateContiguous(memory, static_cast<std::size_t>(want));
    while (block.base == nullptr) {
      if (want < kMinChunk) {
        FreeLargeBufferTable(memory, table);
        return nullptr;
      }
      // Halving retries the same chunk smaller, e.g. 65536, 32768, 16384, and gives up once a
      // failed request is under kMinChunk.
      want /= 2;
      cap = want;
      block = AllocateContiguous(memory, static_cast<std::size_t>(want));
    }
    if (table == nullptr) {
      table = static_cast<LARGE_BUFFER_ENTRY*>(block.base);
      chunk0 = block.size;
      // The table starts as entry 0 plus the terminator, so the first chunk's data starts two
      // entries in.
      table[0] = {static_cast<std::uint8_t*>(block.base) + 2 * kEntry,
                  static_cast<std::uint32_t>(block.size - 2 * kEntry)};
      table[1] = {nullptr, 0};
      allocated = block.size;
    } else {
      // The table grows by one entry into chunk 0; it must leave chunk 0 some
      // data, or the table would run over the chunk's end.
      if (kEntry * (k + 1) >= chunk0) {
        FreeContiguous(memory, block.base);
        FreeLargeBufferTable(memory, table);
        return nullptr;
      }
      // Each extra entry takes kEntry bytes from the front of chunk 0's data, shifting entry 0's
      // start and shrinking its size.
      table[0].lpvBuffer = static_cast<std::uint8_t*>(table[0].lpvBuffer) + kEntry;
      table[0].dwSize -= static_cast<std::uint32_t>(kEntry);
      table[k - 1] = {block.base, static_cast<std::uint32_t>(block.size)};
      table[k] = {nullptr, 0};
      allocated += block.size;
    }
    // Done once all chunks cover the data plus the k + 1 table entries now held in chunk 0.
    if (allocated >= size + kEntry * (k + 1)) return table;
  }
}

void FreeLargeBufferTable(SystemMemory& memory, LARGE_BUFFER_ENTRY* table) {
  if (table == nullptr) return;
  // Starts at 1 because entry 0 points inside chunk 0, which is the table itself and is freed
  // last.
  for (std::size_t i = 1; table[i].lpvBuffer != nullptr; ++i)
    FreeContiguous(memory, table[i].lpvBuffer);
  FreeContiguous(memory, table);
}

std::uint64_t LargeBufferCapacity(const LARGE_BUFFER_ENTRY* table) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; table != nullptr && table[i].lpvBuffer != nullptr; ++i)
    total += table[i].dwSize;
  return total;
}

bool FillLargeBuffer(LARGE_BUFFER_ENTRY* table, const void* data, std::uint64_t size) {
  // The capacity check comes first, so the copy loop below always ends before reaching the null
  // entry.
  if (LargeBufferCapacity(table) < size) return false;
  const auto* from = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; size > 0; ++i) {
    const std::uint64_t n = std::min<std::uint64_t>(size, table[i].dwSize);
    std::memcpy(table[i].lpvBuffer, from, static_cast<std::size_t>(n));
    from += n;
    size -= n;
  }
  return true;
}

std::uint32_t TouchLargeBuffer(const LARGE_BUFFER_INFO& info, std::uint32_t page_size) {
  std::uint32_t sum = 0;
  if (page_size == 0) return sum;
  for (const LARGE_BUFFER_ENTRY* entry = info.lpBufferTable; entry && entry->lpvBuffer; ++entry) {
    const auto* bytes = static_cast<const volatile std::uint8_t*>(entry->lpvBuffer);
    // Only the first kMaxChunk bytes of an entry are read; with page_size 4096 and dwSize 10000,
    // 64 bytes are read at offsets 0, 4096 and 8192.
    const std::uint32_t span = std::min<std::uint32_t>(entry->dwSize, kMaxChunk);
    for (std::uint32_t page = 0; page < span; page += page_size)
      for (std::uint32_t i = 0; i < 64 && page + i < span; ++i) sum += bytes[page + i];
  }
  return sum;
}

void LargeBufferReader::Initialize(const LARGE_BUFFER_INFO& info) {
  actual_size_ = info.dwActualSize;
  consumed_ = 0;
  entry_ = info.lpBufferTable;
  offset_ = 0;
  end_of_data_ = false;
}

std::uint32_t LargeBufferReader::Read(void* destination, std::uint32_t n) {
  const std::uint32_t remaining = actual_size_ > consumed_ ? actual_size_ - consumed_ : 0;
  std::uint32_t wanted = n;
  if (n > remaining) {
    end_of_data_ = true;
    wanted = remaining;
  }
  auto* to = static_cast<std::uint8_t*>(destination);
  std::uint32_t copied = 0;
  while (wanted > 0 && entry_ != nullptr && entry_->lpvBuffer != nullptr) {
    const std::uint32_t left_in_entry = entry_->dwSize > offset_ ? entry_->dwSize - offset_ : 0;
    const std::uint32_t take = std::min(wanted, left_in_entry);
    std::memcpy(to + copied, static_cast<const std::uint8_t*>(entry_->lpvBuffer) + offset_, take);
    copied += take;
    wanted -= take;
    offset_ += take;
    // Moving on as soon as an entry is used up keeps Contiguous from returning an empty span while
    // data remains.
    if (offset_ >= entry_->dwSize) {
      ++entry_;
      offset_ = 0;
    }
  }
  consumed_ += copied;
  return n - copied;
}

std::span<const std::uint8_t> LargeBufferReader::Contiguous() const {
  if (entry_ == nullptr || entry_->lpvBuffer == nullptr || consumed_ >= actual_size_) return {};
  const std::uint32_t left_in_entry = entry_->dwSize > offset_ ? entry_->dwSize - offset_ : 0;
  return {static_cast<const std::uint8_t*>(entry_->lpvBuffer) + offset_,
          std::min(left_in_entry, actual_size_ - consumed_)};
}

void LargeBufferReader::Skip(std::uint32_t n) {
  offset_ += n;
  consumed_ += n;
  // Only one entry boundary is crossed, which is why n must stay within what Contiguous()
  // returned.
  if (entry_ != nullptr && offset_ >= entry_->dwSize) {
    ++entry_;
    offset_ = 0;
  }
}

}  // namespace flashlib
