#include "platform/device/terminal/event_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>

#include "common/bounded_read.h"
#include "common/posix_io.h"
#include "platform/device/terminal/program_time.h"

namespace platform::device::terminal {
namespace {

std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// Takes the cross-process lock on the open log, and gives it back.
bool Lock(int fd, int operation) {
  return common::RetryOnEintr([&] { return ::flock(fd, operation); }) == 0;
}

}  // namespace

// The log stays open for the life of the object (and its copies): a line
// costs a lock, a look at the file's size and one write, where opening the
// log and reading it through for every line made a long fetch's progress
// lines cost more than the fetch.  The exclusive lock still orders every
// process's lines; the lines count is carried from one append to the next and
// brought up to date from the bytes other processes added since.
struct EventLog::Writer {
  ~Writer() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  bool Open(const std::filesystem::path& path) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    counted_bytes = 0;
    lines = 0;
    return fd >= 0;
  }
  void Close() {
    if (fd >= 0) {
      ::close(fd);
    }
    fd = -1;
  }
  // Counts the lines that other processes wrote since this one last looked;
  // false on a read error.
  bool CatchUp(std::uint64_t size) {
    if (size < counted_bytes) {
      // The log was cut back: count it again from the start.
      counted_bytes = 0;
      lines = 0;
    }
    char buf[65536];
    while (counted_bytes < size) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, size - counted_bytes));
      const ssize_t n = common::RetryOnEintr(
          [&] { return ::pread(fd, buf, want, static_cast<off_t>(counted_bytes)); });
      if (n <= 0) {
        return false;
      }
      lines += static_cast<std::uint64_t>(std::count(buf, buf + n, '\n'));
      counted_bytes += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  // Tells the first failure once; with the mutex held.
  void Failed(const std::filesystem::path& path, int cause) {
    if (told || !tell) return;
    told = true;
    tell(path.string() + ": " + (cause != 0 ? std::strerror(cause) : "nothing was written"));
  }

  std::mutex mutex;                              // the threads of this process, one line at a time
  std::function<void(const std::string&)> tell;  // of the first failure
  bool told = false;
  int fd = -1;
  std::uint64_t counted_bytes = 0;  // the log's first bytes, whose lines are counted
  std::uint64_t lines = 0;          // line feeds in them
};

EventLog::EventLog(std::filesystem::path file)
    : file_(std::move(file)), writer_(std::make_shared<Writer>()) {}

EventLog::~EventLog() = default;

void EventLog::OnFirstWriteFailure(std::function<void(const std::string& why)> tell) const {
  std::lock_guard guard(writer_->mutex);
  writer_->tell = std::move(tell);
}

std::uint64_t EventLog::Append(std::string_view source, std::string_view text) const {
  Writer& w = *writer_;
  std::lock_guard guard(w.mutex);
  struct stat info {};
  const auto fail = [&] {
    const int cause = errno;
    w.Close();
    w.Failed(file_, cause);
    return std::uint64_t{0};
  };
  for (int attempt = 0;; ++attempt) {
    if (w.fd < 0 && !w.Open(file_)) {
      return fail();
    }
    if (!Lock(w.fd, LOCK_EX)) {
      return fail();
    }
    if (::fstat(w.fd, &info) != 0) {
      return fail();
    }
    // A log removed (or replaced) while it is open: each line goes to the
    // file that bears the name when the line is written, as if every line
    // opened it.
    if (info.st_nlink != 0 || attempt > 0) {
      break;
    }
    w.Close();
  }
  std::uint64_t position = 0;
  if (w.CatchUp(static_cast<std::uint64_t>(info.st_size))) {
    position = w.lines + 1;
    std::string line = std::to_string(position) + ' ' + std::to_string(ProgramTimeMs()) + ' ' +
                       std::string(source) + ' ' + Escape(text) + '\n';
    if (common::WriteAll(w.fd, line.data(), line.size())) {
      w.counted_bytes += line.size();
      w.lines += 1;
    } else {
      // What lies in the file now is counted at the next append.
      position = 0;
    }
  }
  const int cause = errno;
  Lock(w.fd, LOCK_UN);
  if (position == 0) w.Failed(file_, cause);
  return position;
}

std::vector<Event> EventLog::ReadAll(std::string* error) const {
  std::vector<Event> events;
  std::string text;
  std::string why;
  if (common::ReadBoundedFile(file_.string(), kLargestFile, "an event log", &text, &why) ==
      common::BoundedRead::kFailed) {
    if (error != nullptr) *error = why;
    return events;
  }
  std::istringstream in(std::move(text));
  std::string line;
  while (std::getline(in, line)) {
    Event event;
    auto first = line.find(' ');
    if (first == std::string::npos) {
      continue;
    }
    event.position = std::strtoull(line.substr(0, first).c_str(), nullptr, 10);
    // The time, where the line has one (a source never starts with a digit).
    const auto time_end = line.find(' ', first + 1);
    if (time_end != std::string::npos && time_end > first + 1 &&
        std::all_of(line.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                    line.begin() + static_cast<std::ptrdiff_t>(time_end),
                    [](char c) { return c >= '0' && c <= '9'; })) {
      event.time_ms =
          std::strtoll(line.substr(first + 1, time_end - first - 1).c_str(), nullptr, 10);
      first = time_end;
    }
    auto second = line.find(' ', first + 1);
    if (second == std::string::npos) {
      event.source = line.substr(first + 1);
    } else {
      event.source = line.substr(first + 1, second - first - 1);
      event.text = line.substr(second + 1);
    }
    events.push_back(std::move(event));
  }
  return events;
}

}  // namespace platform::device::terminal
