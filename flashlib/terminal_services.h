// The simulated terminal as the flash library builds see it: its registry
// (display settings, active drivers), a display driver that answers the
// frame-buffer escape, named mutexes shared with the terminal's drivers, and
// a host that runs one board's machine in a terminal folder and ends the run
// when the board resets.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/flash_update.h"
#include "flashlib/board_services.h"
#include "flashlib/nor_flash.h"
#include "platform/device/hardware/machine.h"
#include "platform/device/hardware/screen_saver.h"
#include "platform/device/terminal/terminal.h"

namespace flashlib {

class TerminalRegistryReader : public RegistryReader {
 public:
  explicit TerminalRegistryReader(platform::device::terminal::Registry* registry)
      : registry_(registry) {}
  bool KeyExists(std::string_view key) override;
  Dword ReadDword(std::string_view key, std::string_view name) override;

 private:
  platform::device::terminal::Registry* registry_;
};

// Active drivers from HKLM\Drivers\Active; deregistering one removes its
// name and handle there and notes it in the event log.
class TerminalDeviceManager : public DeviceManager {
 public:
  TerminalDeviceManager(platform::device::terminal::Registry* registry,
                        const platform::device::terminal::EventLog* events)
      : registry_(registry), events_(events) {}
  bool ActiveDrivers(std::vector<ActiveDriver>* drivers) override;
  bool DeregisterDevice(std::uint32_t handle) override;

 private:
  platform::device::terminal::Registry* registry_;
  const platform::device::terminal::EventLog* events_;
};

// The terminal's display driver: escape 0x1800 gives the frame buffer.
class TerminalDisplayDriver : public DisplayDriver {
 public:
  explicit TerminalDisplayDriver(std::uint32_t frame_buffer) : frame_buffer_(frame_buffer) {}
  std::optional<std::uint32_t> FrameBufferAddress() override { return frame_buffer_; }

 private:
  std::uint32_t frame_buffer_;
};

// Named mutexes as lock files in <terminal>/locks, so every process of one
// terminal shares them; a wait polls the lock every millisecond of wall time.
class TerminalMutexes : public NamedMutexes {
 public:
  explicit TerminalMutexes(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::unique_ptr<Handle> Open(std::string_view name, std::uint32_t* error) override;

 private:
  std::filesystem::path folder_;
};

// What a program ends with when the board of its terminal cannot start.
inline constexpr int kHardwareCannotStart = 2;

// The machine of a board in a terminal folder.  Hardware that cannot be
// made (a flash bank that is a folder, a device or cannot be mapped, a
// faults.txt the chip model refuses) stops the terminal as a broken board
// would: the cause goes to standard error, debug.log and the event log, and
// the process ends with kHardwareCannotStart.  No exception leaves a flash
// library's exports, which a program calls as plain functions.  Problems
// with the terminal's panel file, which the machine repairs and runs on, go
// to `report`.
std::unique_ptr<platform::device::hardware::Machine> StartMachine(
    const std::filesystem::path& terminal_folder,
    const platform::device::hardware::HardwareProfile& profile,
    const platform::device::terminal::Terminal* terminal,
    platform::device::hardware::SharedPanel::Report report);

// One board in a terminal folder: the machine of that board kind (its flash
// files in the terminal's hardware folder), the terminal's registry, debug
// output and event log.  A board reset saves the machine and the screen,
// records the reboot and ends the process, as a reset ends everything on the
// device.
class TerminalHost {
 public:
  TerminalHost(const std::filesystem::path& terminal_folder,
               platform::device::hardware::BoardKind kind);
  ~TerminalHost();

  platform::device::hardware::Machine& machine() { return *machine_; }
  RegistryReader& registry() { return *registry_; }
  DeviceManager& devices() { return *devices_; }
  DisplayDriver& display_driver() { return display_; }
  NamedMutexes& mutexes() { return mutexes_; }
  // Appends to the terminal's debug output (debug.log).
  void DebugOutput(std::string_view text) const;
  // Appends to the terminal's event log (source "romscribe").
  void Event(std::string_view text) const;
  // After an export returned: an armed watchdog runs out while the caller
  // goes on, so it resets the board now.
  void RunWatchdog();

 private:
  [[noreturn]] void Reset(std::string_view cause);

  std::filesystem::path folder_;
  std::unique_ptr<platform::device::terminal::Terminal> terminal_;
  std::unique_ptr<platform::device::hardware::Machine> machine_;
  // screen.png follows what the library draws.
  std::unique_ptr<platform::device::hardware::ScreenSaver> screen_saver_;
  std::unique_ptr<TerminalRegistryReader> registry_;
  std::unique_ptr<TerminalDeviceManager> devices_;
  TerminalDisplayDriver display_;
  TerminalMutexes mutexes_;
};

// A board without a power micro or battery to program reads the images of
// those regions into its RAM buffer and drops them, and reports success: the
// event log says so, so nobody takes the image for written.
void NoteDiscardedImage(const TerminalHost& host, const common::FLASH_UPDATE_REQUEST* request,
                        std::int32_t status);
inline constexpr std::string_view kDiscardedImageEvent = "image read and discarded";

// A request that failed after an erase leaves ranges blank or partly
// written; the event log says which ("range 0x...-0x... erased and not
// written (status -21)", or "ranges 0x...-0x..., 0x...-0x... ..." when the
// erase also lost bytes apart from the image), since the status alone reads
// like a refusal.  Empty when no range is named.
std::string UnwrittenRangeEvent(std::span<const LostRanges::Range> ranges, std::int32_t status);
inline constexpr std::string_view kUnwrittenRangeEvent = "erased and not written";

}  // namespace flashlib
