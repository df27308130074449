/*
 * Wraps POSIX descriptors for the converters: InputFile reads with retries and keeps the last
 * errno, while OutputFile gathers writes into a buffer that covers file offsets base_ to base_ +
 * fill_ and hands them to a common::WholeFile. The first failed write is kept in error_, after
 * which every write, Flush() and Close() fails. Calls go Create(), then any writes, then Close(),
 * which either commits the file or abandons it.
 */
#include "converters/image/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/posix_io.h"

namespace converters::image {

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool InputFile::Open(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    error_ = errno;
    return false;
  }
  struct stat info {};
  // A folder opens fine with O_RDONLY, so it is refused here with EISDIR.
  if (::fstat(fd_, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    error_ = EISDIR;
    return false;
  }
  return true;
}

long InputFile::Read(std::uint8_t* out, std::size_t size) {
  // A read cut short by a signal is retried, not reported as an error.
  const ssize_t got = common::RetryOnEintr([&] { return ::read(fd_, out, size); });
  if (got >= 0) return static_cast<long>(got);
  error_ = errno;
  return -1;
}

long InputFile::ReadFull(std::uint8_t* out, std::size_t size) {
  std::size_t total = 0;
  while (total < size) {
    const long got = Read(out + total, size - total);
    if (got < 0) return -1;
    // At the end of the file it returns fewer bytes than asked for, not an error.
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  return static_cast<long>(total);
}

long long InputFile::Size() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return -1;
  return static_cast<long long>(info.st_size);
}

bool InputFile::Close() {
  if (fd_ < 0) return true;
  const int result = ::close(fd_);
  fd_ = -1;
  if (result != 0) error_ = errno;
  return result == 0;
}

OutputFile::~OutputFile() = default;

bool OutputFile::Create(const std::string& path, const InputFile& input) {
  // When the input is closed, no descriptor is passed, so no output is refused as being the input.
  const int inputs[] = {input.fd()};
  common::WholeFile::Options options;
  options.special = common::WholeFile::Special::kStream;
  if (input.is_open()) options.inputs = inputs;
  if (file_.Begin(path, options)) return true;
  error_ = file_.errno_value();
  return false;
}

// Sequential writes go through write(), so a FIFO or device takes them;
// the others are positioned.
bool OutputFile::WriteOut(const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  bool ok;
  // Only writes at the descriptor's own position go through write(); the others are positioned.
  if (offset == stream_position_) {
    ok = file_.Write(data, size);
    if (ok) stream_position_ += size;
  } else {
    ok = file_.WriteAt(offset, data, size);
  }
  if (!ok) error_ = file_.errno_value();
  return ok;
}

bool OutputFile::Flush() {
  if (error_ != 0) return false;
  if (fill_ == 0) return true;
  const bool ok = WriteOut(buffer_.data(), fill_, base_);
  // base_ moves on even after a failed write; error_ is set by then and stops every later write.
  base_ += fill_;
  fill_ = 0;
  return ok;
}

bool OutputFile::Write(const void* data, std::size_t size) {
  return WriteAt(position(), data, size);
}

bool OutputFile::WriteAt(std::uint64_t offset, const void* data, std::size_t size) {
  if (error_ != 0) return false;
  // A gap or a jump back flushes first: 100 bytes buffered at 0 and then WriteAt(500) writes those
  // 100 at 0, and the buffer restarts at 500.
  if (offset != base_ + fill_) {
    if (!Flush()) return false;
    base_ = offset;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // Writes at least as large as the buffer skip it and go out in one call.
  if (size >= buffer_.size()) {
    if (!Flush()) return false;
    const bool ok = WriteOut(bytes, size, base_);
    base_ += size;
    return ok;
  }
  if (fill_ + size > buffer_.size() && !Flush()) return false;
  std::memcpy(buffer_.data() + fill_, bytes, size);
  fill_ += size;
  return true;
}

bool OutputFile::Close() {
  if (!Flush()) {
    // After a lost write the new file is dropped, so the earlier output stays.
    file_.Abandon();
    return false;
  }
  if (!file_.active()) return error_ == 0;
  if (file_.Commit()) return true;
  error_ = file_.errno_value();
  return false;
}

}  // namespace converters::image
