#include "platform/device/terminal/process_table.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/device/terminal/text.h"

namespace platform::device::terminal {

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

FolderProcessTable::FolderProcessTable(std::filesystem::path folder) : folder_(std::move(folder)) {}

FolderProcessTable::~FolderProcessTable() {
  if (!own_entry_.empty()) {
    std::error_code ec;
    std::filesystem::remove(own_entry_, ec);
  }
}

bool FolderProcessTable::Register(std::wstring_view exe) {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  own_entry_ = folder_ / std::to_string(::getpid());
  std::ofstream out(own_entry_, std::ios::trunc);
  out << ToUtf8(exe);
  return static_cast<bool>(out);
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
    std::stringstream text;
    text << in.rdbuf();
    snapshot.processes.push_back({static_cast<std::uint32_t>(pid), FromUtf8(text.str())});
  }
  return snapshot;
}

}  // namespace platform::device::terminal
