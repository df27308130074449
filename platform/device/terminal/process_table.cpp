#include "platform/device/terminal/process_table.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/device/terminal/text.h"

namespace platform::device::terminal {

namespace {

bool SameNoCase(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return FoldCase(x) == FoldCase(y); });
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
}

bool FolderProcessTable::Write(std::uint32_t host_id, const ProcessEntry& entry, bool replace) const {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  const std::filesystem::path target = folder_ / std::to_string(host_id);
  // Not a number, so a reader passes over it while it is written.
  const std::filesystem::path part =
      folder_ / ("." + std::to_string(host_id) + "." + std::to_string(::getpid()) + ".part");
  {
    std::ofstream out(part, std::ios::trunc);
    out << OneLine(entry.exe);
    if (!entry.window_class.empty()) {
      out << '\n' << OneLine(entry.window_class) << '\n' << OneLine(entry.window_title);
    }
    if (!out.flush()) {
      std::filesystem::remove(part, ec);
      return false;
    }
  }
  bool placed = false;
  if (replace) {
    placed = ::rename(part.c_str(), target.c_str()) == 0;
  } else {
    placed = ::link(part.c_str(), target.c_str()) == 0;
  }
  std::filesystem::remove(part, ec);
  return placed;
}

bool FolderProcessTable::Register(std::wstring_view exe) {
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
