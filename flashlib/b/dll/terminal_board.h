// RomScribe-b inside a simulated terminal: the machine of the terminal folder
// (ROMLIFT_TERMINAL, as every program on the terminal finds it), the
// terminal's registry for the display settings and the active drivers, its
// debug output and its event log for the reboots.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flashlib/b/romscribe_b.h"
#include "flashlib/terminal_services.h"
#include "platform/device/hardware/machine.h"
#include "platform/device/hardware/screen_saver.h"
#include "platform/device/terminal/terminal.h"

namespace flashlib::b {

// Where the boot loader of the simulated board puts the partitions the
// library can be asked for: index, start (kernel address), size.
struct BoardPartition {
  std::size_t index;
  std::uint32_t start;
  std::uint32_t size;
};
std::vector<BoardPartition> DefaultBoardPartitions();

using flashlib::TerminalDeviceManager;
using flashlib::TerminalRegistryReader;

// Everything the library's exports share in one process.
class TerminalBoard {
 public:
  explicit TerminalBoard(const std::filesystem::path& terminal_folder);
  ~TerminalBoard();

  Library& library() { return *library_; }
  platform::device::hardware::Machine& machine() { return *machine_; }
  // Appends to the terminal's debug output (debug.log).
  void DebugOutput(std::string_view text) const;
  // Appends to the terminal's event log (source "romscribe").
  void Event(std::string_view text) const;
  // What the power micro does with a reset word: the board resets, which
  // ends this run; the reboot is recorded and the screen saved first.
  [[noreturn]] void Reset(std::uint32_t word);

 private:
  std::filesystem::path folder_;
  std::unique_ptr<platform::device::terminal::Terminal> terminal_;
  std::unique_ptr<platform::device::hardware::Machine> machine_;
  // screen.png follows what the library draws.
  std::unique_ptr<platform::device::hardware::ScreenSaver> screen_saver_;
  std::unique_ptr<TerminalRegistryReader> registry_;
  std::unique_ptr<TerminalDeviceManager> devices_;
  std::unique_ptr<Library> library_;
};

}  // namespace flashlib::b
