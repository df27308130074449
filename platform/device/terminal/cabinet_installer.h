// Stand-in for the platform's cabinet installer "\windows\wceload.exe".
// The program `wceload-standin` (built beside this module) is copied onto
// the terminal under that name; started there with its command line as one
// argument, it records the command line in the event log ("wceload"
// events) and ends with the exit code that "wceload.conf" in the terminal
// folder scripts:
//
//   exit = 0          the exit code (0 to 255 on this host)
//   hold_ms = 0       how long it runs before it ends (a hung installer)
//
// It installs nothing: the client relies only on its exit code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace platform::device::terminal {

class EventLog;
class FileSystem;

struct CabinetInstallerScript {
  std::uint32_t exit_code = 0;
  std::uint32_t hold_ms = 0;

  static CabinetInstallerScript Load(const std::filesystem::path& terminal_folder);
  bool Save(const std::filesystem::path& terminal_folder) const;
};

class CabinetInstallerStandIn {
 public:
  static constexpr std::wstring_view kProgramPath = L"\\windows\\wceload.exe";
  static constexpr const char* kScriptFile = "wceload.conf";

  // Copies the stand-in program (a host executable) onto the terminal as
  // \windows\wceload.exe.
  static bool Install(const FileSystem& files, const std::filesystem::path& stand_in_program);

  // The command lines the installer was started with, oldest first.
  static std::vector<std::string> CommandLines(const EventLog& events);
};

}  // namespace platform::device::terminal
