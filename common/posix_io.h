// Reads and writes on a POSIX descriptor that go on after a signal
// interrupted them (EINTR) and over short transfers, for every program and
// library of the project.  Each whole-transfer call returns true when every
// byte moved; on false, errno holds the cause of the call that failed, or 0
// when a call moved nothing (a read at the end of the file, a write that took
// no byte).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace common {

// Calls `call` again while it fails with EINTR; returns its last result.
// For calls that return a negative value on failure (read, write, connect,
// accept, flock, waitpid and their kin).
template <typename Call>
auto RetryOnEintr(Call call) {
  auto result = call();
  while (result < 0 && errno == EINTR) result = call();
  return result;
}

namespace posix_io_detail {

// Runs `call(done)` until `length` bytes have moved; `call` returns what
// one read or write returns.
template <typename Call>
bool TransferAll(std::size_t length, Call call) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = call(done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = 0;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace posix_io_detail

// Writes all `length` bytes at the descriptor's position.
inline bool WriteAll(int fd, const void* bytes, std::size_t length) {
  const auto* from = static_cast<const std::uint8_t*>(bytes);
  return posix_io_detail::TransferAll(
      length, [&](std::size_t done) { return ::write(fd, from + done, length - done); });
}

// Writes all `length` bytes at `offset`; the descriptor's position stays.
inline bool PwriteAll(int fd, const void* bytes, std::size_t length, std::uint64_t offset) {
  const auto* from = static_cast<const std::uint8_t*>(bytes);
  return posix_io_detail::TransferAll(length, [&](std::size_t done) {
    return ::pwrite(fd, from + done, length - done, static_cast<off_t>(offset + done));
  });
}

// Reads exactly `length` bytes from the descriptor's position.
inline bool ReadAll(int fd, void* into, std::size_t length) {
  auto* to = static_cast<std::uint8_t*>(into);
  return posix_io_detail::TransferAll(
      length, [&](std::size_t done) { return ::read(fd, to + done, length - done); });
}

// Reads exactly `length` bytes from `offset`; the descriptor's position stays.
inline bool PreadAll(int fd, void* into, std::size_t length, std::uint64_t offset) {
  auto* to = static_cast<std::uint8_t*>(into);
  return posix_io_detail::TransferAll(length, [&](std::size_t done) {
    return ::pread(fd, to + done, length - done, static_cast<off_t>(offset + done));
  });
}

}  // namespace common
