// wceload-standin: the platform's cabinet installer as the simulated
// terminal runs it (see cabinet_installer.h).  Started with the installer's
// command line as its one argument (more arguments are joined with blanks),
// it records the command line and ends with the scripted exit code.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/device/terminal/cabinet_installer.h"
#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/terminal.h"

namespace terminal = platform::device::terminal;

int main(int argc, char** argv) {
  const auto folder = terminal::Terminal::FolderFromEnvironment();
  std::string command_line;
  for (int i = 1; i < argc; ++i) {
    command_line += (i > 1 ? " " : "") + std::string(argv[i]);
  }
  terminal::EventLog events(folder / "events.log");
  events.Append("wceload", "command line " + command_line);
  const auto script = terminal::CabinetInstallerScript::Load(folder);
  if (script.hold_ms != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(script.hold_ms));
  }
  events.Append("wceload", "exit " + std::to_string(script.exit_code));
  return static_cast<int>(script.exit_code & 0xFF);
}
