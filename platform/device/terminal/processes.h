// Programs started on the terminal.  A program is a device path and an
// argument list: nothing is ever handed to a shell, so a blank, quote or
// ";" inside an argument stays part of that argument.
//
// On the simulated terminal a device program is a host executable stored
// in the terminal's file system (a copy of one of this project's programs,
// or a script for a test).  It runs with ROMLIFT_TERMINAL naming the
// terminal, and every start and end is written to the event log.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::device::terminal {

class EventLog;
class FileSystem;

// One running program.
class Process {
 public:
  virtual ~Process() = default;
  // Waits for the end without time limit; the exit code, or nothing when it
  // cannot be had (the program died of a signal).
  virtual std::optional<std::uint32_t> Wait() = 0;
};

struct ProcessEntry {
  std::uint32_t id = 0;
  std::wstring exe_file;  // file name and extension, as a snapshot lists it
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Starts a program; nothing when it cannot be started.
  virtual std::unique_ptr<Process> Start(std::wstring_view program,
                                         const std::vector<std::wstring>& arguments) = 0;
  // The running processes; nothing when no snapshot can be taken.
  virtual std::optional<std::vector<ProcessEntry>> Snapshot() const = 0;
};

// The simulated terminal's table.  Running processes are listed in
// "processes.txt" of the terminal folder, so processes of one terminal see
// each other; entries whose host process has gone are dropped as read.
class TerminalProcesses final : public ProcessTable {
 public:
  TerminalProcesses(std::filesystem::path terminal_folder, const FileSystem& files,
                    const EventLog& events);

  std::unique_ptr<Process> Start(std::wstring_view program,
                                 const std::vector<std::wstring>& arguments) override;
  std::optional<std::vector<ProcessEntry>> Snapshot() const override;

  // Lists the calling process under its device file name ("rlift-f.exe").
  bool RegisterSelf(std::wstring_view exe_file) const;

 private:
  bool AddEntry(pid_t pid, std::wstring_view exe_file) const;
  void RemoveEntry(pid_t pid) const;

  std::filesystem::path list_file_;
  std::filesystem::path terminal_folder_;
  const FileSystem& files_;
  const EventLog& events_;
};

}  // namespace platform::device::terminal
