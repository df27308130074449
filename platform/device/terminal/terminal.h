// One simulated terminal: a host folder holding everything a real terminal
// keeps across a reboot.
//
//   <folder>/fs/            root of the CE file system
//   <folder>/registry.reg   the device registry
//   <folder>/profile.txt    the device profile (below)
//   <folder>/events.log     the append-only event log
//   <folder>/rsx1.conf      the script of the RSX1: stand-in (stream_driver.h)
//   <folder>/debug.log      debug output (the programs' trace lines)
//   <folder>/hardware/      the flash hardware's state (another module)
//
// Profile text, one "key = value" a line, "#" comments:
//   os_version = 6.0
//   oem_info = KT6400 Mobile Computer
//   screen = 240x320
//   ac_line = 1              0 offline, 1 online, 255 unknown
//   battery_flag = 1         1 high, 2 low, 4 critical, 8 charging, 255 unknown
//   battery_percent = 100    0..100, 255 unknown
//   adapter = NETWLAN 10.1.2.33 255.255.255.0 [dhcp-server-name]
//   radio_address_delay = 3000  ms after the radio is powered on before its
//                            adapters have their addresses again
//   agent = present          present, absent, or no-export
//   application = ignores-close \Windows\AlertTray.exe AlertTrayWnd
//                            an application that runs when a program starts
//                            (closes, ignores-close or hangs on WM_CLOSE), its
//                            program file and its window's class
//   config_item7 = 0         configuration item 7 of the terminal's
//                            configuration-manager library; none: no library
//   [registry]
//   ... ".reg" text merged into the new terminal's registry ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/registry.h"
#include "platform/device/terminal/stream_driver.h"

namespace platform::device::terminal {

struct NetworkAdapter {
  std::wstring miniport;     // "NETWLAN", "RXA52ND4", "RXACE" are WLAN adapters
  std::wstring ip_address;   // dotted
  std::wstring subnet_mask;  // dotted
  std::string dhcp_server;   // DHCP option 66 as the server sent it; may be empty
};

// A window of another program that runs on the terminal, open whenever a
// program starts there, and how it answers a request to close.
struct OtherProgramWindow {
  enum class Answer { kCloses, kIgnoresClose, kHangs };
  std::wstring title;
  Answer answer = Answer::kCloses;
};

// An application that already runs whenever a program starts on the
// terminal (AlertTray and the like); its program file can be started again.
struct ProfileApplication {
  std::wstring path;          // device path of its program file
  std::wstring window_class;  // of its top-level window; empty: none
  OtherProgramWindow::Answer answer = OtherProgramWindow::Answer::kCloses;
};

struct DeviceProfile {
  std::uint32_t os_major = 6;
  std::uint32_t os_minor = 0;
  std::wstring oem_info = L"KT6400 Mobile Computer";
  std::uint32_t screen_width = 240;
  std::uint32_t screen_height = 320;
  std::uint32_t ac_line_status = 1;
  std::uint32_t battery_flag = 1;
  std::uint32_t battery_percent = 100;
  std::vector<NetworkAdapter> adapters;
  std::uint32_t radio_address_delay_ms = 3000;
  // The radio when a client starts: "radio = on|off|power-on-fails" (off:
  // already powered down to D4; power-on-fails: every request to power it
  // up fails).
  bool radio_starts_off = false;
  bool radio_power_on_fails = false;
  bool agent_present = true;
  bool agent_job_completion = true;
  // The board ignores the flash library's reset (its reset line or reset
  // sequence): "board_reset = ignored".
  bool board_reset_ignored = false;
  // "window = closes|ignores-close|hangs TITLE", one line each.
  std::vector<OtherProgramWindow> windows;
  // "application = closes|ignores-close|hangs PATH [CLASS]", one line each.
  std::vector<ProfileApplication> applications;
  // Item 7 of the configuration-manager library; nothing: the terminal has
  // no such library.
  std::optional<std::uint32_t> config_item7;
  std::string registry;  // merged into a new terminal's registry

  static std::optional<DeviceProfile> Parse(std::string_view text, std::string* error);
  // The profile a terminal is made from when none is given: one WLAN
  // adapter on 10.1.2.0/24 and an agent key that points at 127.0.0.1.
  static DeviceProfile Default();
  std::string ToText() const;
};

class Terminal {
 public:
  static constexpr const char* kFolderVariable = "ROMLIFT_TERMINAL";
  // What a new terminal holds in \Windows\RomScribe.dll until a flash
  // library is staged there.
  static constexpr const char* kLibraryPlaceholder = "ROMLIFT flash library placeholder\n";

  // The largest profile.txt read; a larger one is refused, naming it.
  static constexpr std::size_t kLargestProfile = 1 << 20;

  // ROMLIFT_TERMINAL, else $HOME/.romlift/terminal, else ./terminal.
  static std::filesystem::path FolderFromEnvironment();

  // Makes a new terminal folder (an existing one is refused, so a running
  // terminal is never overwritten).
  static bool Create(const std::filesystem::path& folder, const DeviceProfile& profile,
                     std::string* error);
  static std::unique_ptr<Terminal> Open(const std::filesystem::path& folder, std::string* error);

  const std::filesystem::path& folder() const { return folder_; }
  const FileSystem& files() const { return files_; }
  Registry& registry() { return registry_; }
  const Registry& registry() const { return registry_; }
  const EventLog& events() const { return events_; }
  const DeviceProfile& profile() const { return profile_; }
  std::filesystem::path DriverScriptPath() const { return folder_ / "rsx1.conf"; }
  std::filesystem::path DebugLogPath() const { return folder_ / "debug.log"; }

  // The update job notes, before it hands an entry to the flash library,
  // the entries it has not applied yet: the library may reset the terminal
  // once the entry is written.  An empty `rest` clears the note.
  void NoteEntriesNotApplied(const std::string& writing, const std::string& rest) const;
  // Whatever resets the terminal calls this first: a note the job left
  // names, in the event log, the entries the reset leaves unapplied.
  void ReportReset() const;

  // Re-reads the driver script, so a test may change it between calls.
  std::optional<DriverScript> LoadDriverScript(std::string* error) const;
  bool SaveDriverScript(const DriverScript& script) const;

 private:
  Terminal(std::filesystem::path folder, Registry registry, DeviceProfile profile);

  std::filesystem::path folder_;
  FileSystem files_;
  Registry registry_;
  EventLog events_;
  DeviceProfile profile_;
};

}  // namespace platform::device::terminal
