/*
 * Reads a whole file, or one line of a descriptor, without ever holding more than a size the
 * caller gives, and writes that size as text for messages. ReadBoundedFile opens without waiting,
 * refuses folders and regular files whose stat size is over the limit, then reads in 64 KiB pieces
 * until the end of the input or until one byte past the limit shows the file is too large.
 * ReadBoundedLine reads one byte per call, so nothing after the line feed is taken from the
 * descriptor. Both functions clear the output on failure.
 */
#include "common/bounded_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/posix_io.h"

namespace common {

// The largest unit that divides evenly is used: 2097152 gives "2 MiB", 2048 gives "2 KiB", and
// 1536 gives "1536 bytes" because 1536 % 1024 is 512.
std::string SizeText(std::size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

BoundedRead ReadBoundedFile(const std::string& path, std::size_t limit, const char* what,
                            std::string* text, std::string* error) {
  text->clear();
  auto fail = [&](const std::string& why) {
    *error = why;
    text->clear();
    return BoundedRead::kFailed;
  };
  // O_NONBLOCK only for the open: a FIFO without a writer must not hold the
  // program up.  Reads then wait as usual.
  const int fd = RetryOnEintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
  if (fd < 0) {
    const int cause = errno;
    *error = path + ": " + std::strerror(cause);
    // Only ENOENT counts as missing; every other open error is a failure.
    return cause == ENOENT ? BoundedRead::kMissing : BoundedRead::kFailed;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(path + ": " + std::strerror(errno));
  if (S_ISDIR(info.st_mode)) return fail(path + " is a folder, not a file");
  const int flags = ::fcntl(fd, F_GETFL);
  // The descriptor is switched back to blocking so that a pipe or FIFO read waits for data instead
  // of failing with EAGAIN.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(path + ": " + std::strerror(errno));
  }
  const std::string too_large =
      path + " is larger than " + SizeText(limit) + ", the most " + what + " holds";
  if (S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) > limit) {
    return fail(too_large);
  }
  // A regular file is read at its size; anything else in pieces, up to one
  // byte past the limit.
  constexpr std::size_t kPiece = 64 * 1024;
  text->reserve(S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) : 0);
  char piece[kPiece];
  while (text->size() <= limit) {
    // The total read never passes limit + 1. For example, with a limit of 10 and 10 bytes held,
    // the next request is for 1 byte; if it arrives, the size becomes 11 and the loop exits as too
    // large.
    const std::size_t want = std::min(kPiece, limit + 1 - text->size());
    const ssize_t n = RetryOnEintr([&] { return ::read(fd, piece, want); });
    if (n < 0) return fail(path + ": " + std::strerror(errno));
    if (n == 0) return BoundedRead::kRead;
    text->append(piece, static_cast<std::size_t>(n));
  }
  return fail(too_large);
}

bool ReadBoundedLine(int fd, std::size_t limit, std::string* line, std::string* error) {
  line->clear();
  while (true) {
    char c = 0;
    const ssize_t n = RetryOnEintr([&] { return ::read(fd, &c, 1); });
    if (n < 0) {
      *error = std::string("cannot read the line: ") + std::strerror(errno);
      return false;
    }
    if (n == 0 || c == '\n') return true;
    // The check comes before the append, so a line of exactly `limit` bytes followed by a line
    // feed succeeds; only a byte beyond that fails.
    if (line->size() == limit) {
      *error = "the line is longer than " + SizeText(limit);
      line->clear();
      return false;
    }
    line->push_back(c);
  }
}

}  // namespace common
