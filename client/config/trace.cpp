/*
 * Trace lines are formatted into a fixed buffer and then kept in a memory list or appended to a
 * file, each behind its own mutex.
 */
#include "client/config/trace.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace client::core {

void Trace::Format(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  // vsnprintf returns the full length it needed, so longer output is cut to the 1023 characters
  // that fit in the buffer.
  int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (length < 0) {
    return;
  }
  Line(std::string_view(
      buffer, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof buffer - 1)));
}

void MemoryTrace::Line(std::string_view text) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(text);
}

std::vector<std::string> MemoryTrace::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// lines() hands back a copy, so the lock is held only while copying, not while joining.
std::string MemoryTrace::Joined() const {
  std::string all;
  for (const auto& line : lines()) {
    all += line;
    all += '\n';
  }
  return all;
}

FileTrace::FileTrace(std::filesystem::path file) : file_(std::move(file)) {}

void FileTrace::Line(std::string_view text) {
  std::lock_guard lock(mutex_);
  // The file is reopened in append mode for every line. With the mutex held, lines from different
  // threads do not interleave.
  std::ofstream out(file_, std::ios::app | std::ios::binary);
  out << text;
  if (text.empty() || text.back() != '\n') {
    out << '\n';
  }
}

}  // namespace client::core
