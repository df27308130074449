/*
 * Simulates the shell library by reading its file through the terminal file system each time it is
 * asked. The library loads when that path exists and is not a folder, and it offers an export when
 * a line reads exactly "export NAME". ExitWindowsEx returns the number on the last "ExitWindowsEx
 * returns" line and records every call in the event log. Install writes such a file or removes it.
 */
#include "platform/device/terminal/shell_library.h"

#include <sstream>
#include <string>

#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/file_system.h"

namespace platform::device::terminal {
namespace {

// Matched only at the start of a line; the text after it is parsed as the scripted result.
constexpr std::string_view kResultLine = "ExitWindowsEx returns ";

}  // namespace

ShellLibraryStandIn::ShellLibraryStandIn(const FileSystem& files, const EventLog& events)
    : files_(files), events_(events) {}

bool ShellLibraryStandIn::LibraryLoads() const {
  // A size that has a value means the path exists; the folder check stops a directory of that name
  // from counting as a loaded library.
  return files_.FileSize(kLibraryPath).has_value() && !files_.IsDirectory(kLibraryPath);
}

bool ShellLibraryStandIn::Exports(std::string_view name) const {
  // A read failure, such as a missing file, means no exports at all.
  auto text = files_.ReadFile(kLibraryPath, 65536);
  if (!text) {
    return false;
  }
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    // Strips the carriage return so files with CRLF line ends still match.
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    // A whole-line, case-sensitive match with no trimming, so "export  ExitWindowsEx" with two
    // blanks does not count.
    if (line == "export " + std::string(name)) {
      return true;
    }
  }
  return false;
}

std::optional<std::int32_t> ShellLibraryStandIn::ExitWindowsEx(std::uint32_t flags,
                                                               std::uint32_t reason) const {
  if (!LibraryLoads() || !Exports(kExitWindowsExport)) {
    return std::nullopt;
  }
  // With no result line, the call succeeds with 1.
  std::int32_t result = 1;
  auto text = files_.ReadFile(kLibraryPath, 65536);
  std::istringstream lines(text.value_or(""));
  std::string line;
  // Every result line overwrites the last one, so the final line in the file decides.
  while (std::getline(lines, line)) {
    if (line.rfind(kResultLine, 0) == 0) {
      try {
        // stol skips leading blanks and stops at the first non-digit, so "5\r" and "5 later" both
        // give 5.
        result = static_cast<std::int32_t>(std::stol(line.substr(kResultLine.size())));
      } catch (...) {
        // Text that is not a number, or is out of range, counts as a failed call (0).
        result = 0;
      }
    }
  }
  // For example, flags 2, reason 0 and result 1 log "ExitWindowsEx(2, 0) returns 1".
  const std::string call = "ExitWindowsEx(" + std::to_string(flags) + ", " +
                           std::to_string(reason) + ") returns " + std::to_string(result);
  events_.Append("shell", call);
  // Any flags with bit 2 set count, 6 for example, but only when the result is nonzero.
  if (result != 0 && (flags & kEwxReboot) != 0) {
    events_.Append("shell", "reboot warm requested by ExitWindowsEx");
  }
  return result;
}

bool ShellLibraryStandIn::Install(const FileSystem& files, bool present, bool with_exit_windows,
                                  std::int32_t exit_windows_result) {
  if (!present) {
    // Removal succeeds when there was no file or the delete worked.
    return !files.Exists(kLibraryPath) || files.DeleteFile(kLibraryPath);
  }
  // SHFullScreen is always exported; the ExitWindowsEx export and its result line are added only
  // on request.
  std::string text = "ROMLIFT shell library stand-in\nexport SHFullScreen\n";
  if (with_exit_windows) {
    text += "export " + std::string(kExitWindowsExport) + "\n";
    text += std::string(kResultLine) + std::to_string(exit_windows_result) + "\n";
  }
  return files.WriteFile(kLibraryPath, text);
}

}  // namespace platform::device::terminal
