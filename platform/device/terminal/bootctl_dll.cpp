// bootctl.dll, the platform's boot control library that one library build
// reboots through, as the simulated terminal provides it: each call is
// recorded in the terminal's event log, then the terminal resets, which ends
// the calling program as a reset would.  A terminal folder holding
// "bootctl.conf" with the word "returns" keeps a board whose boot control
// comes back instead (the caller then goes on as after a failed reboot).
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/terminal.h"

namespace {

namespace terminal = platform::device::terminal;

bool ComesBack(const std::filesystem::path& folder) {
  std::ifstream conf(folder / "bootctl.conf");
  std::string word;
  while (conf >> word)
    if (word == "returns") return true;
  return false;
}

void Boot(const std::string& what) {
  const auto folder = terminal::Terminal::FolderFromEnvironment();
  terminal::EventLog(folder / "events.log").Append("bootctl", what);
  if (!ComesBack(folder)) std::_Exit(0);
}

}  // namespace

#define BOOTCTL_EXPORT extern "C" __attribute__((visibility("default")))

BOOTCTL_EXPORT std::int32_t Reboot(std::int32_t how) {
  Boot("reboot warm requested (Reboot " + std::to_string(how) + ")");
  return 0;
}

BOOTCTL_EXPORT std::int32_t Coldboot() {
  Boot("reboot cold requested (Coldboot)");
  return 0;
}
