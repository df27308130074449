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
  if (::fstat(fd_, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    error_ = EISDIR;
    return false;
  }
  return true;
}

bool InputFile::IsSameFile(const std::string& path) const {
  struct stat open_file {};
  struct stat named {};
  if (fd_ < 0 || ::fstat(fd_, &open_file) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

long InputFile::Read(std::uint8_t* out, std::size_t size) {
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

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool OutputFile::Create(const std::string& path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    error_ = errno;
    return false;
  }
  struct stat info {};
  regular_ = ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode);
  return true;
}

bool OutputFile::WriteOut(const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  if (common::PwriteAll(fd_, data, size, offset)) return true;
  error_ = errno != 0 ? errno : EIO;  // a write that took nothing
  return false;
}

bool OutputFile::Flush() {
  if (error_ != 0) return false;
  if (fill_ == 0) return true;
  const bool ok = WriteOut(buffer_.data(), fill_, base_);
  base_ += fill_;
  fill_ = 0;
  return ok;
}

bool OutputFile::Write(const void* data, std::size_t size) {
  return WriteAt(position(), data, size);
}

bool OutputFile::WriteAt(std::uint64_t offset, const void* data, std::size_t size) {
  if (error_ != 0) return false;
  if (offset != base_ + fill_) {
    if (!Flush()) return false;
    base_ = offset;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data);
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
  bool ok = Flush();
  if (fd_ >= 0) {
    if (::close(fd_) != 0 && error_ == 0) {
      error_ = errno;
      ok = false;
    }
    fd_ = -1;
  }
  return ok && error_ == 0;
}

}  // namespace converters::image
