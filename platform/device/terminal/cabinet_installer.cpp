/*
 * Reads and writes wceload.conf, the key = value script for the installer program on the terminal,
 * copies that host program onto the terminal's wceload path with owner read, write and execute
 * rights, and reads back from the event log the command lines it recorded. Load and Save share
 * only the file. CommandLines finds only "wceload" events whose text begins with "command line ".
 */
#include "platform/device/terminal/cabinet_installer.h"

#include <fstream>
#include <string>

#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/file_system.h"

namespace platform::device::terminal {
namespace {

constexpr std::string_view kCommandLineEvent = "command line ";

// Accepts only 1 to 9 decimal digits, so stoul cannot throw and the value stays below 10^9, within
// uint32; on refusal *out is untouched, so "-1" or "1e3" keeps the default.
bool ParseNumber(const std::string& text, std::uint32_t* out) {
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *out = static_cast<std::uint32_t>(std::stoul(text));
  return true;
}

}  // namespace

CabinetInstallerScript CabinetInstallerScript::Load(const std::filesystem::path& terminal_folder) {
  CabinetInstallerScript script;
  // A missing file leaves the stream failed, so the loop never runs and the defaults (exit 0, hold
  // 0) come back.
  std::ifstream in(terminal_folder / CabinetInstallerStandIn::kScriptFile);
  std::string line;
  // Lines without '=' and unknown keys are skipped; a repeated key keeps its last parseable value.
  while (std::getline(in, line)) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) {
      continue;
    }
    // "  7 \r" becomes "7"; an all-blank side becomes empty, which ParseNumber refuses.
    auto trim = [](std::string text) {
      const auto first = text.find_first_not_of(" \t\r");
      const auto last = text.find_last_not_of(" \t\r");
      return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    };
    const std::string key = trim(line.substr(0, equals));
    const std::string value = trim(line.substr(equals + 1));
    if (key == "exit") {
      ParseNumber(value, &script.exit_code);
    } else if (key == "hold_ms") {
      ParseNumber(value, &script.hold_ms);
    }
  }
  return script;
}

bool CabinetInstallerScript::Save(const std::filesystem::path& terminal_folder) const {
  std::ofstream out(terminal_folder / CabinetInstallerStandIn::kScriptFile, std::ios::trunc);
  out << "exit = " << exit_code << "\nhold_ms = " << hold_ms << "\n";
  // Also false when the file could not be opened, since the stream is then already failed.
  return static_cast<bool>(out.flush());
}

bool CabinetInstallerStandIn::Install(const FileSystem& files,
                                      const std::filesystem::path& stand_in_program) {
  // No host path for the terminal path means nothing is copied.
  auto target = files.Resolve(kProgramPath);
  std::error_code ec;
  if (!target ||
      !std::filesystem::copy_file(stand_in_program, *target,
                                  std::filesystem::copy_options::overwrite_existing, ec)) {
    return false;
  }
  // The error_code overloads clear ec on success, so the result reflects this permission change.
  std::filesystem::permissions(*target,
                               std::filesystem::perms::owner_exec |
                                   std::filesystem::perms::owner_read |
                                   std::filesystem::perms::owner_write,
                               ec);
  return !ec;
}

std::vector<std::string> CabinetInstallerStandIn::CommandLines(const EventLog& events) {
  std::vector<std::string> lines;
  for (const auto& event : events.ReadAll()) {
    // rfind at position 0 is a starts-with test.
    if (event.source == "wceload" && event.text.rfind(kCommandLineEvent, 0) == 0) {
      lines.push_back(event.text.substr(kCommandLineEvent.size()));
    }
  }
  return lines;
}

}  // namespace platform::device::terminal
