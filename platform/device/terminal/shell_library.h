// Stand-in for the shell library "\windows\aygshell.dll" as far as the
// update client resolves it by name at run time: ExitWindowsEx, the reboot
// through the shell.  Like the agent's stand-in, the library file lists the
// exports it offers, one "export NAME" line each, and may script the
// result of ExitWindowsEx with a line "ExitWindowsEx returns N" (default
// 1, success), so a terminal can have no shell library, one without the
// export, or one whose reboot request fails.  Every call is recorded in the
// event log ("shell" events).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::device::terminal {

class EventLog;
class FileSystem;

class ShellLibraryStandIn {
 public:
  static constexpr std::wstring_view kLibraryPath = L"\\windows\\aygshell.dll";
  static constexpr std::string_view kExitWindowsExport = "ExitWindowsEx";
  static constexpr std::uint32_t kEwxReboot = 2;

  ShellLibraryStandIn(const FileSystem& files, const EventLog& events);

  bool LibraryLoads() const;
  bool Exports(std::string_view name) const;

  // Calls ExitWindowsEx as a program that found it does: its result (0 is
  // a failure), or nothing when the library or the export is missing.  A
  // successful EWX_REBOOT is recorded as a requested reboot.
  std::optional<std::int32_t> ExitWindowsEx(std::uint32_t flags, std::uint32_t reason) const;

  // Installs the library file (or removes it when `present` is false).
  static bool Install(const FileSystem& files, bool present, bool with_exit_windows,
                      std::int32_t exit_windows_result = 1);

 private:
  const FileSystem& files_;
  const EventLog& events_;
};

}  // namespace platform::device::terminal
