#include "flashlib/b/dll/terminal_board.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "common/boot_partitions.h"

namespace flashlib::b {
namespace {

namespace terminal = platform::device::terminal;
namespace hardware = platform::device::hardware;

}  // namespace

std::vector<BoardPartition> DefaultBoardPartitions() {
  std::vector<BoardPartition> partitions;
  const std::uint32_t base = hardware::Uncached(common::FindBoard('b')->flash_kernel_address);
  for (const auto& partition : common::kBootPartitions)
    partitions.push_back({partition.index, base + partition.offset, partition.size});
  return partitions;
}

TerminalBoard::TerminalBoard(const std::filesystem::path& terminal_folder)
    : folder_(terminal_folder) {
  std::string error;
  terminal_ = terminal::Terminal::Open(folder_, &error);
  hardware::HardwareProfile profile;
  if (terminal_) {
    profile.screen_width = terminal_->profile().screen_width;
    profile.screen_height = terminal_->profile().screen_height;
  }
  machine_ = StartMachine(folder_, profile, terminal_.get(), [this](const std::string& problem) {
    Event(problem);
    std::fprintf(stderr, "romscribe: %s\n", problem.c_str());
  });
  screen_saver_ = hardware::WatchPanel(machine_->panel(), folder_ / "screen.png");
  // The boot loader leaves its partition table in memory for the library.
  auto& table = machine_->partition_table().bytes();
  for (const auto& partition : DefaultBoardPartitions())
    PutPlatformPartition(table, partition.index, partition.start, partition.size);

  terminal::Registry* registry = terminal_ ? &terminal_->registry() : nullptr;
  registry_ = std::make_unique<TerminalRegistryReader>(registry);
  devices_ =
      std::make_unique<TerminalDeviceManager>(registry, terminal_ ? &terminal_->events() : nullptr);
  library_ = std::make_unique<Library>(*machine_, *registry_,
                                       [this](std::string_view text) { DebugOutput(text); });
  library_->set_device_manager(devices_.get());
  library_->set_reset_hook([this](std::uint32_t word) { Reset(word); });
}

TerminalBoard::~TerminalBoard() {
  library_.reset();
  if (machine_) {
    hardware::Unwatch(machine_->panel());
    machine_->Save();
  }
}

void TerminalBoard::Event(std::string_view text) const {
  if (terminal_) terminal_->events().Append("romscribe", std::string(text));
}

void TerminalBoard::DebugOutput(std::string_view text) const {
  std::ofstream out(folder_ / "debug.log", std::ios::app | std::ios::binary);
  out << "romscribe " << text;
  if (text.empty() || text.back() != '\n') out << '\n';
}

void TerminalBoard::Reset(std::uint32_t word) {
  machine_->Save();
  // What the terminal shows as it resets is the library's last frame: the
  // display driver has not run since the library took the screen over.
  screen_saver_->SaveNow();
  const char* kind = word == kColdResetWord ? "cold" : "warm";
  if (terminal_)
    terminal_->events().Append("romscribe",
                               std::string("reboot ") + kind + " requested by the flash library");
  if (terminal_) terminal_->ReportReset();
  // The board resets: nothing of this run goes on, as on the device.  The
  // flash contents went to the hardware folder's files with Save above.
  std::_Exit(0);
}

}  // namespace flashlib::b
