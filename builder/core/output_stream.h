// A file the builder writes through stdio and keeps whole
// (common/whole_file.h): until Commit() the path holds what it held before,
// and a run that fails, is interrupted or ends by an exception leaves it so.
#pragma once

#include <cstdio>
#include <string>

#include "builder/core/builder_state.h"
#include "common/whole_file.h"

namespace builder::core {

class OutputStream {
 public:
  OutputStream() = default;
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;
  ~OutputStream() { Abandon(); }

  // Begins `path`; nullptr (with the path and the errno in `state`) when it
  // is refused or cannot be begun.
  std::FILE* Open(BuilderState& state, const std::string& path);
  // Closes the stream and puts the file in place; false (with the path and
  // the errno in `state`) when anything written was lost.
  bool Commit(BuilderState& state);
  // Drops what was written; the path keeps what it held.
  void Abandon();

 private:
  bool Fail(BuilderState& state);

  common::WholeFile file_;
  std::FILE* stream_ = nullptr;
  std::string path_;
};

}  // namespace builder::core
