// Checked big-endian output shared by the package file and descriptor
// writers: every write is tested, and the first failure sticks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "builder/core/builder_state.h"
#include "builder/core/status.h"
#include "common/byte_order.h"

namespace builder::core {

class PackageOutput {
 public:
  PackageOutput(BuilderState& state, std::FILE* file, std::string_view path)
      : state_(state), file_(file), path_(path) {}

  std::int32_t status() const { return status_; }
  std::FILE* file() const { return file_; }

  void Bytes(const void* data, std::size_t count) {
    if (status_ != 0 || count == 0) return;
    if (std::fwrite(data, 1, count, file_) != count) Fail();
  }
  void U8(std::uint8_t value) { Bytes(&value, 1); }
  void U16(std::uint16_t value) {
    std::uint8_t bytes[2];
    common::PutU16BE(bytes, value);
    Bytes(bytes, sizeof bytes);
  }
  void U32(std::uint32_t value) {
    std::uint8_t bytes[4];
    common::PutU32BE(bytes, value);
    Bytes(bytes, sizeof bytes);
  }
  // A text cut at its first NUL and at `limit` characters, then its NUL.
  void Text(std::string_view text, std::size_t limit) {
    text = text.substr(0, text.find('\0'));
    text = text.substr(0, limit);
    Bytes(text.data(), text.size());
    U8(0);
  }
  // Takes over a status from a nested step (copying component bytes).
  void SetStatus(std::int32_t status) {
    if (status_ == 0) status_ = status;
  }
  // Flushes and closes; a failure there is a short write too.
  std::int32_t Close() {
    if (file_ != nullptr && std::fclose(file_) != 0 && status_ == 0) Fail();
    file_ = nullptr;
    return status_;
  }

 private:
  void Fail() {
    status_ = kStatusWriteFailed;
    state_.SetError(std::string(path_));
  }

  BuilderState& state_;
  std::FILE* file_;
  std::string path_;
  std::int32_t status_ = 0;
};

}  // namespace builder::core
