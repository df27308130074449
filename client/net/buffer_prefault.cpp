#include "client/net/buffer_prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

// Linux 5.14 and later; older C library headers do not name it.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace client::core {

BufferPrefault::BufferPrefault(const common::LARGE_BUFFER_ENTRY* table, std::uint64_t offset,
                               std::uint64_t count) {
  if (table == nullptr || count < kStep) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::uint64_t entry_start = 0;
  const std::uint64_t end = offset + count;
  for (const common::LARGE_BUFFER_ENTRY* entry = table;
       entry->lpvBuffer != nullptr && entry_start < end; ++entry) {
    const std::uint64_t entry_end = entry_start + entry->dwSize;
    const std::uint64_t from = std::max(offset, entry_start);
    const std::uint64_t to = std::min(end, entry_end);
    if (from < to) {
      // Whole pages around the bytes: the first and last page each hold a
      // byte of the entry, so they belong to a mapping the fetch writes.
      const auto first = reinterpret_cast<std::uintptr_t>(entry->lpvBuffer) + (from - entry_start);
      const auto last = reinterpret_cast<std::uintptr_t>(entry->lpvBuffer) + (to - entry_start);
      const std::uintptr_t begin = first & ~(page - 1);
      const std::uintptr_t stop = (last + page - 1) & ~(page - 1);
      ranges_.emplace_back(reinterpret_cast<char*>(begin), static_cast<std::size_t>(stop - begin));
    }
    entry_start = entry_end;
  }
  if (!ranges_.empty()) worker_ = std::thread([this] { Run(); });
}

BufferPrefault::~BufferPrefault() { Stop(); }

void BufferPrefault::Stop() {
  stop_.store(true, std::memory_order_relaxed);
  Finish();
}

void BufferPrefault::Finish() {
  if (worker_.joinable()) worker_.join();
}

void BufferPrefault::Run() {
  for (const auto& [begin, length] : ranges_) {
    for (std::size_t at = 0; at < length; at += kStep) {
      if (stop_.load(std::memory_order_relaxed)) return;
      // Fails on a kernel without the advice (EINVAL) or on memory that
      // cannot be populated (a range not mapped, or not writable): the
      // receive then meets its pages itself, exactly as without the helper.
      if (::madvise(begin + at, std::min(kStep, length - at), MADV_POPULATE_WRITE) != 0) return;
    }
  }
}

}  // namespace client::core
