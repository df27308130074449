/*
 * Writes a file through a stdio stream opened on a duplicate of the WholeFile's descriptor, so
 * closing the stream leaves the WholeFile's own descriptor open for Commit or Abandon. Each
 * failure records the path in the state and drops what was written.
 */
#include "builder/core/output_stream.h"

#include <unistd.h>

namespace builder::core {

bool OutputStream::Fail(BuilderState& state) {
  state.SetError(path_, file_.errno_value());
  Abandon();
  return false;
}

std::FILE* OutputStream::Open(BuilderState& state, const std::string& path) {
  Abandon();
  path_ = path;
  if (!file_.Begin(path)) {
    Fail(state);
    return nullptr;
  }
  const int fd = ::dup(file_.fd());
  stream_ = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (stream_ == nullptr) {
    if (fd >= 0) ::close(fd);
    state.SetError(path);
    Abandon();
  }
  return stream_;
}

bool OutputStream::Commit(BuilderState& state) {
  if (stream_ == nullptr) return false;
  // Closing first flushes the buffered bytes, before the WholeFile is put in place.
  const bool closed = std::fclose(stream_) == 0;
  stream_ = nullptr;
  if (!closed) {
    file_.Abandon();
    state.SetError(path_, errno);
    return false;
  }
  return file_.Commit() || Fail(state);
}

void OutputStream::Abandon() {
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  file_.Abandon();
}

}  // namespace builder::core
