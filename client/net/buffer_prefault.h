// Pre-faulting the pages of a buffer table that a fetch is about to fill.
//
// A partition image is received into a buffer table that the flash back-end
// reserved and committed but never touched, so the receive loop takes a page
// fault on every fresh page, inside the copy out of the socket (or out of
// the TLS record).  On a virtual machine whose host takes back the memory a
// guest frees, that fault costs far more than the copy: the host backs the
// page again before the guest can zero it.  A helper thread asks the kernel
// to fault the pages in for writing (MADV_POPULATE_WRITE) a step ahead of
// the receive, so that cost is paid while the receive waits for the network.
//
// The kernel never changes the contents of a page it populates (a present
// page is left as it is, a missing one is the zero page the first write
// would have found), so the receive may write the same pages at the same
// time.  Only the bytes the fetch will write are populated: a table larger
// than the image keeps its tail untouched.  A kernel without the advice, or
// a range that cannot be written, ends the helper quietly; the receive then
// faults its pages in itself, as without it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "common/flash_update.h"

namespace client::core {

class BufferPrefault {
 public:
  // Pages are populated this many bytes at a time (one huge page), and only
  // for a fetch that fills at least this much.
  static constexpr std::size_t kStep = std::size_t{2} << 20;

  BufferPrefault() = default;
  // Starts on the bytes [offset, offset + count) of `table`, counted across
  // its entries as the fetch fills them.
  BufferPrefault(const common::LARGE_BUFFER_ENTRY* table, std::uint64_t offset,
                 std::uint64_t count);
  // Stops the helper and waits for it.
  ~BufferPrefault();
  BufferPrefault(const BufferPrefault&) = delete;
  BufferPrefault& operator=(const BufferPrefault&) = delete;

  // Stops the helper (between two steps) and waits for it; the pages it
  // has not reached yet are left to the receive.
  void Stop();
  // Waits until the helper has gone through the whole range (tests).
  void Finish();
  bool started() const { return worker_.joinable(); }

 private:
  void Run();

  std::vector<std::pair<char*, std::size_t>> ranges_;
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

}  // namespace client::core
