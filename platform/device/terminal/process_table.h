// The terminal's process table: which programs run, by executable name, and
// the top-level window each shows (its class and title), as a toolhelp
// snapshot and FindWindow see them.  The in-memory table serves tests (and
// can be told to fail); the folder table is the terminal's own, shared by
// every process that runs there: separate client processes, the programs
// they start and the applications they simulate see each other through it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::device::terminal {

struct ProcessEntry {
  ProcessEntry() = default;
  ProcessEntry(std::uint32_t process_id, std::wstring exe_name, std::wstring top_class = {},
               std::wstring top_title = {})
      : id(process_id),
        exe(std::move(exe_name)),
        window_class(std::move(top_class)),
        window_title(std::move(top_title)) {}

  std::uint32_t id = 0;
  std::wstring exe;  // file name with extension, e.g. "rlift-f.exe"
  // Its top-level window; an empty class: it shows none.
  std::wstring window_class;
  std::wstring window_title;
};

struct ProcessSnapshot {
  bool created = true;           // false: the snapshot itself failed
  bool first_readable = true;    // false: its first entry cannot be read
  std::uint32_t last_error = 0;  // the error when the first entry cannot be read
  std::vector<ProcessEntry> processes;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  virtual ProcessSnapshot Snapshot() const = 0;
  // The first running process with a top-level window of that class (the
  // class compared without regard to case, as FindWindow does); nothing for
  // an empty class or when no snapshot can be read.
  std::optional<ProcessEntry> FindWindowByClass(std::wstring_view window_class) const;
  // Whether another process of the program `exe` runs, for a program that
  // runs once at a time: here, more than one entry of that name (without
  // regard to case) in the snapshot.  A table that processes share decides
  // it atomically instead, so that of two that start at the same moment
  // exactly one runs.
  virtual bool AnotherInstanceRuns(const ProcessSnapshot& snapshot, std::wstring_view exe) const;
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
// host process id: the executable's name on the first line, the class and
// title of its top-level window on the next two (none: the process has no
// window yet).  Entries of processes that are gone are ignored (and
// removed), so a crashed client never blocks the next one.
class FolderProcessTable final : public ProcessTable {
 public:
  // The table's folder in a terminal's folder.
  static std::filesystem::path OfTerminal(const std::filesystem::path& terminal_folder);

  explicit FolderProcessTable(std::filesystem::path folder);
  // Enters the calling process under an executable name; the entry goes
  // when the object is destroyed.  The process first claims the program's
  // one instance (below); when another process holds it, it is not entered
  // (false).
  bool Register(std::wstring_view exe);
  // The calling process's top-level window, once it has made one; an empty
  // class when it is destroyed.  Needs Register first.
  bool SetWindow(std::wstring_view window_class, std::wstring_view title);
  // Enters another host process (a program this one started) until it ends,
  // unless that process has entered itself already.
  bool Enter(std::uint32_t host_id, std::wstring_view exe) const;
  void Remove(std::uint32_t host_id) const;
  ~FolderProcessTable() override;
  ProcessSnapshot Snapshot() const override;
  // The calling process claims the program's one instance with a lock on a
  // file of the table, unless it holds it already, and keeps it until the
  // object is destroyed or the process ends (the system drops it even after
  // a crash).  True when another process holds it, or else when the
  // snapshot shows another process of the name (one that stands in the
  // table without a claim).  Of two processes that start together exactly
  // one claims, and the other is never entered, so the one that claimed
  // does not count it.
  bool AnotherInstanceRuns(const ProcessSnapshot& snapshot, std::wstring_view exe) const override;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  // Written whole and then put in place, so a reader never sees half an
  // entry; `replace` false leaves an entry that is there already.
  bool Write(std::uint32_t host_id, const ProcessEntry& entry, bool replace) const;

  enum class Claim { kHeld, kHeldElsewhere, kUnavailable };
  Claim ClaimInstance(std::wstring_view exe) const;

  std::filesystem::path folder_;
  std::filesystem::path own_entry_;
  ProcessEntry own_;
  mutable int instance_lock_ = -1;  // the open lock file of the claimed instance
};

}  // namespace platform::device::terminal
