/*
 * Reads a state file whole and writes it only when its bytes change. known_ holds what this object
 * last read or wrote successfully, and Write skips the disk when asked to store exactly that. Any
 * failed or partial step clears known_, so the next Write goes to disk.
 */
#include "platform/device/hardware/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/posix_io.h"

namespace platform::device::hardware {

std::vector<std::uint8_t> StateFile::Read() {
  std::vector<std::uint8_t> bytes;
  // Cleared first, so a missing or unreadable file leaves nothing that would let a later Write be
  // skipped.
  known_.reset();
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  struct stat info {};
  bool complete = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (complete) {
    // One read for the size the file has, and one more that must find its
    // end (a file that grew meanwhile is read to its end all the same).
    bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t got = 0;
    for (;;) {
      // The buffer is full but the end has not been seen: doubling it lets the read go on. The one
      // spare byte sized in above normally ends the loop with a zero-length read instead.
      if (got == bytes.size()) bytes.resize(bytes.size() * 2);
      const ssize_t n =
          common::RetryOnEintr([&] { return ::read(fd, bytes.data() + got, bytes.size() - got); });
      if (n < 0) {
        complete = false;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    // A read error gives the caller nothing rather than part of the file.
    bytes.resize(complete ? got : 0);
  }
  ::close(fd);
  if (complete) known_ = bytes;
  return bytes;
}

bool StateFile::Write(std::span<const std::uint8_t> bytes) {
  if (known_ && std::equal(bytes.begin(), bytes.end(), known_->begin(), known_->end())) return true;
  known_.reset();
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = common::PwriteAll(fd, bytes.data(), bytes.size(), 0);
  ok = ok && ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
  // close runs even after a failed write, and its own failure also fails the call.
  ok = ::close(fd) == 0 && ok;
  if (ok) known_.emplace(bytes.begin(), bytes.end());
  return ok;
}

}  // namespace platform::device::hardware
