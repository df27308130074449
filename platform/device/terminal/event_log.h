// The terminal's append-only event log: what a person watching the terminal
// would see, and what a test checks afterwards (reboots, agent calls, update
// requests, exit codes).  One event per line, "<position> <time> <source>
// <text>"; positions count from 1 and order events across every process that
// shares the terminal; the time is the writing program's, in milliseconds
// since it started (program_time.h), so that a run can be timed from its
// lines whoever wrote them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::device::terminal {

struct Event {
  std::uint64_t position = 0;
  std::int64_t time_ms = -1;  // -1: a line written without a time
  std::string source;         // one word: "agent", "rsx1", "rlift", ...
  std::string text;
};

class EventLog {
 public:
  explicit EventLog(std::filesystem::path file);
  ~EventLog();
  // Copies write through the same open log.
  EventLog(const EventLog&) = default;
  EventLog& operator=(const EventLog&) = default;

  // Appends one event and returns its position, or 0 when the log cannot be
  // written.  Line breaks inside the text are escaped, so an event is always
  // one line.  Each line is handed to the system before this returns: a
  // process killed later loses none of the lines it appended.
  std::uint64_t Append(std::string_view source, std::string_view text) const;

  // Called once, on the first append (through this log or a copy) that
  // cannot be written, with the log's path and the cause; a program tells
  // its user there, since the log itself cannot.  `tell` must not append to
  // the log.
  void OnFirstWriteFailure(std::function<void(const std::string& why)> tell) const;

  // The largest log read back: far more than the longest run writes.  A
  // larger one (or one that never ends) reads as no events, with `*error`
  // naming it.
  static constexpr std::size_t kLargestFile = 64 << 20;
  std::vector<Event> ReadAll(std::string* error = nullptr) const;

  const std::filesystem::path& file() const { return file_; }

 private:
  struct Writer;
  std::filesystem::path file_;
  std::shared_ptr<Writer> writer_;
};

}  // namespace platform::device::terminal
