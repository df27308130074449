#include "platform/device/terminal/event_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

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

// Holds an exclusive lock on the open log for the life of the object, so
// two processes never take the same position.
class LockedFile {
 public:
  explicit LockedFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LockedFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

EventLog::EventLog(std::filesystem::path file) : file_(std::move(file)) {}

std::uint64_t EventLog::Append(std::string_view source, std::string_view text) const {
  LockedFile locked(file_);
  if (locked.fd() < 0) {
    return 0;
  }
  std::uint64_t lines = 0;
  char buf[8192];
  ::lseek(locked.fd(), 0, SEEK_SET);
  for (ssize_t n; (n = ::read(locked.fd(), buf, sizeof buf)) > 0;) {
    for (ssize_t i = 0; i < n; ++i) {
      lines += buf[i] == '\n' ? 1 : 0;
    }
  }
  std::uint64_t position = lines + 1;
  std::string line = std::to_string(position) + ' ' + std::string(source) + ' ' + Escape(text) + '\n';
  std::size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(locked.fd(), line.data() + written, line.size() - written);
    if (n <= 0) {
      return 0;
    }
    written += static_cast<std::size_t>(n);
  }
  return position;
}

std::vector<Event> EventLog::ReadAll() const {
  std::vector<Event> events;
  std::ifstream in(file_);
  std::string line;
  while (std::getline(in, line)) {
    Event event;
    auto first = line.find(' ');
    auto second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (first == std::string::npos) {
      continue;
    }
    event.position = std::strtoull(line.substr(0, first).c_str(), nullptr, 10);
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
