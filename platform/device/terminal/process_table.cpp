#include "platform/device/terminal/process_table.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/new_whole_file.h"
#include "common/posix_io.h"
#include "platform/device/terminal/text.h"

namespace platform::device::terminal {

namespace {

bool SameNoCase(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](wchar_t x, wchar_t y) { return FoldCase(x) == FoldCase(y); });
}

// One line of an entry file: a line break inside a title would start the
// next field.
std::string OneLine(std::wstring_view text) {
  std::string line = ToUtf8(text);
  std::replace(line.begin(), line.end(), '\n', ' ');
  std::replace(line.begin(), line.end(), '\r', ' ');
  return line;
}

}  // namespace

std::optional<ProcessEntry> ProcessTable::FindWindowByClass(std::wstring_view window_class) const {
  if (window_class.empty()) {
    return std::nullopt;
  }
  ProcessSnapshot snapshot = Snapshot();
  if (!snapshot.created) {
    return std::nullopt;
  }
  for (auto& process : snapshot.processes) {
    if (SameNoCase(process.window_class, window_class)) {
      return std::move(process);
    }
  }
  return std::nullopt;
}

bool ProcessTable::AnotherInstanceRuns(const ProcessSnapshot& snapshot,
                                       std::wstring_view exe) const {
  int instances = 0;
  for (const auto& process : snapshot.processes) {
    instances += SameNoCase(process.exe, exe) ? 1 : 0;
  }
  return instances > 1;
}

void MemoryProcessTable::Add(ProcessEntry entry) {
  std::lock_guard lock(mutex_);
  snapshot_.processes.push_back(std::move(entry));
}

void MemoryProcessTable::FailSnapshot(bool fail) {
  std::lock_guard lock(mutex_);
  snapshot_.created = !fail;
}

void MemoryProcessTable::FailFirstEntry(std::uint32_t error) {
  std::lock_guard lock(mutex_);
  snapshot_.first_readable = false;
  snapshot_.last_error = error;
}

ProcessSnapshot MemoryProcessTable::Snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

std::filesystem::path FolderProcessTable::OfTerminal(const std::filesystem::path& terminal_folder) {
  return terminal_folder / "processes";
}

FolderProcessTable::FolderProcessTable(std::filesystem::path folder) : folder_(std::move(folder)) {}

FolderProcessTable::~FolderProcessTable() {
  if (!own_entry_.empty()) {
    std::error_code ec;
    std::filesystem::remove(own_entry_, ec);
  }
  if (instance_lock_ >= 0) ::close(instance_lock_);
}

FolderProcessTable::Claim FolderProcessTable::ClaimInstance(std::wstring_view exe) const {
  if (instance_lock_ >= 0) return Claim::kHeld;
  std::wstring folded;
  for (const wchar_t c : exe) folded.push_back(FoldCase(c));
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  // Not a number, so snapshots pass over it.  The file stays: removing it
  // would let a process that opened it before the removal and one that
  // creates it anew both hold a lock.
  const std::filesystem::path lock_file = folder_ / (".instance." + OneLine(folded));
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Claim::kUnavailable;
  const int locked = common::RetryOnEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); });
  if (locked != 0) {
    const bool held_elsewhere = errno == EWOULDBLOCK;
    ::close(fd);
    return held_elsewhere ? Claim::kHeldElsewhere : Claim::kUnavailable;
  }
  instance_lock_ = fd;
  return Claim::kHeld;
}

bool FolderProcessTable::AnotherInstanceRuns(const ProcessSnapshot& snapshot,
                                             std::wstring_view exe) const {
  if (ClaimInstance(exe) == Claim::kHeldElsewhere) return true;
  return ProcessTable::AnotherInstanceRuns(snapshot, exe);
}

bool FolderProcessTable::Write(std::uint32_t host_id, const ProcessEntry& entry,
                               bool replace) const {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  const std::filesystem::path target = folder_ / std::to_string(host_id);
  std::string text = OneLine(entry.exe);
  if (!entry.window_class.empty()) {
    text += '\n' + OneLine(entry.window_class) + '\n' + OneLine(entry.window_title);
  }
  // Written aside under a name that is not a number, so a reader passes
  // over it until it is whole; an entry another process made is replaced
  // only by its owner.
  std::string error;
  return replace ? common::WriteWholeFile(target.string(), text.data(), text.size(), &error)
                 : common::WriteNewWholeFile(target.string(), text.data(), text.size(), &error);
}

bool FolderProcessTable::Register(std::wstring_view exe) {
  // A process that finds the program's instance claimed is a second start,
  // which ends at once: entered, it would count as a second instance for
  // the one that runs, which may be counting at this moment.
  if (ClaimInstance(exe) == Claim::kHeldElsewhere) return false;
  own_entry_ = folder_ / std::to_string(::getpid());
  own_ = ProcessEntry{static_cast<std::uint32_t>(::getpid()), std::wstring(exe), {}, {}};
  return Write(own_.id, own_, true);
}

bool FolderProcessTable::SetWindow(std::wstring_view window_class, std::wstring_view title) {
  if (own_entry_.empty()) {
    return false;
  }
  own_.window_class = window_class;
  own_.window_title = window_class.empty() ? std::wstring() : std::wstring(title);
  return Write(own_.id, own_, true);
}

bool FolderProcessTable::Enter(std::uint32_t host_id, std::wstring_view exe) const {
  return Write(host_id, ProcessEntry{host_id, std::wstring(exe), {}, {}}, false);
}

void FolderProcessTable::Remove(std::uint32_t host_id) const {
  std::error_code ec;
  std::filesystem::remove(folder_ / std::to_string(host_id), ec);
}

ProcessSnapshot FolderProcessTable::Snapshot() const {
  ProcessSnapshot snapshot;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder_, ec)) {
    return snapshot;
  }
  for (const auto& item : std::filesystem::directory_iterator(folder_, ec)) {
    const std::string name = item.path().filename().string();
    char* end = nullptr;
    unsigned long pid = std::strtoul(name.c_str(), &end, 10);
    if (end == name.c_str() || *end != '\0' || pid == 0) {
      continue;
    }
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      std::filesystem::remove(item.path(), ec);  // left by a process that died
      continue;
    }
    std::ifstream in(item.path());
    ProcessEntry entry;
    entry.id = static_cast<std::uint32_t>(pid);
    std::string line;
    if (!std::getline(in, line)) {
      continue;  // gone between the listing and the read
    }
    entry.exe = FromUtf8(line);
    if (std::getline(in, line)) {
      entry.window_class = FromUtf8(line);
      if (std::getline(in, line)) {
        entry.window_title = FromUtf8(line);
      }
    }
    snapshot.processes.push_back(std::move(entry));
  }
  std::sort(snapshot.processes.begin(), snapshot.processes.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.id < b.id; });
  return snapshot;
}

}  // namespace platform::device::terminal
