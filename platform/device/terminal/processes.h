// Programs started on the terminal.  A program is a device path and an
// argument list: nothing is ever handed to a shell, so a blank, quote or
// ";" inside an argument stays part of that argument.
//
// On the simulated terminal a device program is a host executable stored
// in the terminal's file system (a copy of one of this project's programs,
// or a script for a test).  It runs with ROMLIFT_TERMINAL naming the
// terminal, is in the terminal's process table under its file name while it
// runs, and every start and end is written to the event log.
#pragma once

#include <sys/types.h>

#include <chrono>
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
  // Waits at most `limit` (wall time: the program runs on the host) and
  // tells whether it has ended; Wait() then gives its code at once.
  virtual bool WaitFor(std::chrono::milliseconds limit) = 0;
  // Ends a program that runs on, as TerminateProcess does; recorded.
  virtual void Terminate() = 0;
};

// Starts the terminal's programs.
class ProgramStarter {
 public:
  virtual ~ProgramStarter() = default;
  // Starts a program; nothing when it cannot be started.
  virtual std::unique_ptr<Process> Start(std::wstring_view program,
                                         const std::vector<std::wstring>& arguments) = 0;
};

// The simulated terminal's programs.  Which programs run, as a snapshot
// lists them, is the terminal's process table (process_table.h), which
// holds those started here too.
class TerminalProcesses final : public ProgramStarter {
 public:
  TerminalProcesses(std::filesystem::path terminal_folder, const FileSystem& files,
                    const EventLog& events);

  std::unique_ptr<Process> Start(std::wstring_view program,
                                 const std::vector<std::wstring>& arguments) override;

 private:
  std::filesystem::path terminal_folder_;
  const FileSystem& files_;
  const EventLog& events_;
};

}  // namespace platform::device::terminal
