// The small files of a terminal's hardware folder that hold a part's state
// between runs (the power microcontroller's flash and fuses, the battery's
// memory, the frame buffer).  Each is read in one call and written only when
// its bytes differ from what this process last read or wrote there: a run
// that left a part alone leaves its file alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace platform::device::hardware {

class StateFile {
 public:
  StateFile() = default;
  explicit StateFile(std::filesystem::path path) : path_(std::move(path)) {}

  // The file's bytes; empty when it is missing or cannot be read.
  std::vector<std::uint8_t> Read();

  // Stores `bytes` unless the file already holds them as far as this object
  // knows.  The file is written over in place and then cut to size (not
  // emptied first), so that a file system that flushes a file emptied and
  // written again on its close is not asked to.  False when it could not be
  // written; it is then tried again next time.
  bool Write(std::span<const std::uint8_t> bytes);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::vector<std::uint8_t>> known_;  // what the file holds
};

}  // namespace platform::device::hardware
