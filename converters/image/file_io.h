// Buffered whole-file I/O for the converters: large reads and writes, no
// per-byte system calls, and every error kept so a program can never report
// success after a short read or a lost write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/whole_file.h"

namespace converters::image {

class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Opens a file for reading; a folder is refused (EISDIR), since reading
  // it fails only later, after an output may have been begun.
  bool Open(const std::string& path);
  // Reads up to `size` bytes; 0 at the end of the file, -1 on a read error
  // (error() then holds errno).
  long Read(std::uint8_t* out, std::size_t size);
  // Reads until `size` bytes or the end of the file; the count, or -1.
  long ReadFull(std::uint8_t* out, std::size_t size);
  // Size of the file, or -1 when it cannot be determined.
  long long Size() const;
  bool Close();
  int error() const { return error_; }
  bool is_open() const { return fd_ >= 0; }
  // For positioned reads and rewinding.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// Writes through a buffer.  Writes at an offset other than the end of the
// buffered stretch flush it first, so sequential writes stay cheap while
// scattered ones still land where they belong (the file grows with zeros).
// The file is written whole or not at all (common/whole_file.h): the
// earlier output stays until Close() puts the new one in place.  A FIFO or
// device named as the output is written into directly; there only
// sequential writes succeed.
class OutputFile {
 public:
  explicit OutputFile(std::size_t buffer_size = 1 << 20) : buffer_(buffer_size) {}
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Starts the output; `input` is the open input it must never be.
  bool Create(const std::string& path, const InputFile& input);
  // Why Create() or a write failed, naming the file.
  const std::string& problem() const { return file_.error(); }
  // Create() refused the output because it is the input.
  bool is_input() const { return file_.refused_input(); }
  bool Write(const void* data, std::size_t size);
  bool WriteAt(std::uint64_t offset, const void* data, std::size_t size);
  bool Flush();
  // Flushes and puts the file in place; false when anything written was
  // lost (the earlier output is then kept).
  bool Close();
  // Drops what was written; the earlier output stays.
  void Abandon() { file_.Abandon(); }
  bool failed() const { return error_ != 0; }
  int error() const { return error_; }
  std::uint64_t position() const { return base_ + fill_; }

 private:
  bool WriteOut(const std::uint8_t* data, std::size_t size, std::uint64_t offset);

  common::WholeFile file_;
  std::uint64_t stream_position_ = 0;  // where the descriptor stands
  int error_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t base_ = 0;  // file offset of buffer_[0]
  std::size_t fill_ = 0;
};

}  // namespace converters::image
