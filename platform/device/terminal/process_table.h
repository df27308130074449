// The terminal's process table as a toolhelp snapshot shows it: which
// programs run, by executable name.  The in-memory table serves tests (and
// can be told to fail); the folder table lets separate client processes on
// one terminal see each other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace platform::device::terminal {

struct ProcessEntry {
  std::uint32_t id = 0;
  std::wstring exe;  // file name with extension, e.g. "rlift-f.exe"
};

struct ProcessSnapshot {
  bool created = true;          // false: the snapshot itself failed
  bool first_readable = true;   // false: its first entry cannot be read
  std::uint32_t last_error = 0;  // the error when the first entry cannot be read
  std::vector<ProcessEntry> processes;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  virtual ProcessSnapshot Snapshot() const = 0;
};

class MemoryProcessTable final : public ProcessTable {
 public:
  void Add(ProcessEntry entry);
  void FailSnapshot(bool fail);
  void FailFirstEntry(std::uint32_t error);
  ProcessSnapshot Snapshot() const override;

 private:
  mutable std::mutex mutex_;
  ProcessSnapshot snapshot_;
};

// One file per running process in a folder of the terminal, named by its
// host process id and holding the executable's name.  Entries of processes
// that are gone are ignored (and removed), so a crashed client never blocks
// the next one.
class FolderProcessTable final : public ProcessTable {
 public:
  explicit FolderProcessTable(std::filesystem::path folder);
  // Enters the calling process under an executable name; the entry goes
  // when the object is destroyed.
  bool Register(std::wstring_view exe);
  ~FolderProcessTable() override;
  ProcessSnapshot Snapshot() const override;

 private:
  std::filesystem::path folder_;
  std::filesystem::path own_entry_;
};

}  // namespace platform::device::terminal
