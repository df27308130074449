// The library builds as processes on a simulated terminal: what each one
// starts on, which options and partition types it takes, where it finds its
// server, and a package fetched by FTP (pyftpdlib) and written by RomScribe-b
// through the library's exports into the terminal's flash.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "client/net/tests/net_test_support.h"
#include "platform/device/hardware/machine.h"
#include "platform/device/romscribe_backend/tests/flash_road.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/text.h"

namespace client::targets {
namespace {

namespace fs = std::filesystem;
namespace terminal = platform::device::terminal;
namespace hardware = platform::device::hardware;
using client::core::testing::ServerProcess;
using platform::device::flash_road::Bytes;
using platform::device::flash_road::Env;
using platform::device::flash_road::Random;
using platform::device::flash_road::ReadFile;
using platform::device::flash_road::WriteFile;

constexpr int kOldSystem = -921;
constexpr int kBadOption = -909;
constexpr int kBadEntry = -913;

const char* const kBuilds[] = {"rlift-h", "rlift-i", "rlift-j", "rlift-k",
                               "rlift-l", "rlift-m", "rlift-n"};

std::string ProgramOf(const std::string& build) {
  std::string variable = build;
  for (char& c : variable)
    c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return Env(variable);  // RLIFT_H, ...
}

// Starts `argv` in a process group of its own, its output to `output` (the
// null device when empty), so that everything it starts can be ended with it.
pid_t SpawnGroup(const std::vector<std::string>& argv, const std::string& output = "/dev/null") {
  std::vector<char*> words;
  for (const auto& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_APPEND,
                                     0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  pid_t pid = -1;
  if (::posix_spawn(&pid, words[0], &actions, &attributes, words.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

// Runs `command` through the shell and gives its wait status, as
// std::system does.  A build that hangs is ended with everything it started
// after `kRunDeadline` and fails the test there, instead of holding the
// suite until its time-out with nothing said.
constexpr std::chrono::seconds kRunDeadline{180};
int Shell(const std::string& command) {
  const pid_t pid = SpawnGroup({"/bin/sh", "-c", command}, "");
  if (pid < 0) {
    ADD_FAILURE() << "cannot start: " << command;
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + kRunDeadline;
  int status = 0;
  for (;;) {
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) return status;
    if (ended < 0 && errno != EINTR) {
      ADD_FAILURE() << "lost the run of: " << command;
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "not ended after " << kRunDeadline.count() << " s: " << command;
      return -1;
    }
    ::usleep(5000);
  }
}

// raw2rec of a raw file, as a splash screen (flash partition 0x1D); the
// wait status of its run.
int Raw2Rec(const fs::path& raw, const fs::path& rec) {
  return Shell("'" + Env("RAW2REC") + "' -p 0x1d '" + raw.string() + "' '" + rec.string() +
               "' >/dev/null");
}

// The agent's package server in the terminal's registry, at 127.0.0.1;
// values left empty are not set.  False when one cannot be stored.
bool PointAgentAt(terminal::Terminal& device, const std::wstring& port,
                  const std::wstring& folder = L"", const std::wstring& user = L"",
                  const std::wstring& password = L"") {
  const std::wstring key = L"HKLM\\SOFTWARE\\VELTRAK";
  auto& registry = device.registry();
  bool stored = registry.SetString(key, L"SERVERIP", L"127.0.0.1") &&
                registry.SetString(key, L"FTPPORT", port);
  if (!folder.empty()) stored = stored && registry.SetString(key, L"PACKAGEDIR", folder);
  if (!user.empty()) stored = stored && registry.SetString(key, L"FTPUSER", user);
  if (!password.empty()) stored = stored && registry.SetString(key, L"FTPPASSWORD", password);
  return stored;
}

// The commands vsftpd's protocol log shows that begin with `verb`.
int LoggedCommands(const fs::path& log, const std::string& verb) {
  std::ifstream in(log);
  std::string line;
  int count = 0;
  const std::string marker = "FTP command: Client \"127.0.0.1\", \"" + verb;
  while (std::getline(in, line)) count += line.find(marker) != std::string::npos ? 1 : 0;
  return count;
}

// A new terminal in `folder`, in place of whatever was there; nothing, with
// `error` set, when it cannot be made or opened.
std::unique_ptr<terminal::Terminal> FreshTerminal(const fs::path& folder,
                                                  const terminal::DeviceProfile& profile,
                                                  std::string* error) {
  fs::remove_all(folder);
  if (!terminal::Terminal::Create(folder, profile, error)) return nullptr;
  return terminal::Terminal::Open(folder, error);
}

// The flash library this build made, staged in the terminal's \\Windows.
void StageLibrary(const terminal::Terminal& device) {
  const auto library = device.files().Resolve(L"\\Windows\\RomScribe.dll");
  ASSERT_TRUE(library.has_value());
  fs::copy_file(Env("ROMSCRIBE_DLL"), *library, fs::copy_options::overwrite_existing);
}

// The reference profile with the OS version `os_major` and the battery at
// `battery_percent`: on battery below 76, on the mains otherwise.
terminal::DeviceProfile ProfileWithBattery(std::uint32_t os_major, std::uint32_t battery_percent) {
  terminal::DeviceProfile profile = terminal::DeviceProfile::Default();
  profile.os_major = os_major;
  if (battery_percent < 76) {
    profile.ac_line_status = 0;
    profile.battery_percent = battery_percent;
  }
  return profile;
}

class LibraryBuild : public ::testing::TestWithParam<const char*> {
 protected:
  LibraryBuild() {
    root_ = client::core::testing::MakeTempFolder(std::string("library-build-") + Name());
    folder_ = root_ / "terminal";
  }
  ~LibraryBuild() override { fs::remove_all(root_); }

  std::string Name() const {
    std::string name = GetParam();
    name.erase(name.find('-'), 1);
    return name;
  }
  bool Is(const char* build) const { return std::string(GetParam()) == build; }

  void MakeTerminal(std::uint32_t os_major, std::uint32_t os_minor,
                    const std::string& registry = "") {
    terminal::DeviceProfile profile = terminal::DeviceProfile::Default();
    profile.os_major = os_major;
    profile.os_minor = os_minor;
    profile.registry += registry;
    std::string error;
    device_ = FreshTerminal(folder_, profile, &error);
    ASSERT_TRUE(device_) << error;
  }

  // A local-mode package on the card: one entry per type.
  void CardPackage(const std::vector<int>& types) {
    ASSERT_TRUE(device_->files().CreateDirectory(L"\\Storage Card"));
    std::string response;
    for (int type : types) {
      const std::string name = "part" + std::to_string(type) + ".bin";
      response += "-t" + std::to_string(type) + " -f" + name + " -s100\r\n";
      ASSERT_TRUE(device_->files().WriteFile(L"\\Storage Card\\" + terminal::FromUtf8(name),
                                             std::string(100, 'p')));
    }
    ASSERT_TRUE(device_->files().WriteFile(L"\\Storage Card\\PKG.txt", response));
  }

  // Runs the build; its full exit code from the event log (1 when none).
  int Run(const std::string& arguments) {
    const std::string command = "ROMLIFT_TERMINAL='" + folder_.string() + "' '" +
                                ProgramOf(GetParam()) + "' " + arguments + " >'" +
                                (root_ / "out").string() + "' 2>'" + (root_ / "err").string() + "'";
    Shell(command);
    const Bytes err = ReadFile(root_ / "err");
    err_ = std::string(err.begin(), err.end());
    int code = 1;
    for (const auto& event : device_->events().ReadAll())
      if (event.source == "rlift" && event.text.starts_with("exit "))
        code = std::stoi(event.text.substr(5));
    return code;
  }
  int RunCard(const std::string& extra = "") {
    return Run("-l '-r\\Storage Card\\PKG.txt' '-d\\Storage Card\\' " + extra);
  }
  // The configuration ended with `code`: in its box, or for rlift-i, which
  // blinks all three LEDs in place of the box, in the trace.
  bool ConfigError(int code) const {
    if (!Is("rlift-i"))
      return err_.find("Config error [" + std::to_string(code) + "]") != std::string::npos;
    const Bytes log = ReadFile(folder_ / "debug.log");
    const std::string trace(log.begin(), log.end());
    return trace.find("rlift config " + std::to_string(code) + ":") != std::string::npos &&
           err_.find("Acknowledge LED Error") != std::string::npos;
  }
  // The position of the first event of `source` that begins with `text`
  // after position `after`; 0 when there is none.
  std::size_t EventAfter(const std::string& source, const std::string& text,
                         std::size_t after = 0) const {
    const auto events = device_->events().ReadAll();
    for (std::size_t i = after; i < events.size(); ++i)
      if (events[i].source == source && events[i].text.starts_with(text)) return i + 1;
    return 0;
  }
  std::size_t CountEvents(const std::string& source, const std::string& text) const {
    std::size_t count = 0;
    for (const auto& event : device_->events().ReadAll())
      if (event.source == source && event.text.starts_with(text)) ++count;
    return count;
  }
  // The position of the last such event; 0 when there is none.
  std::size_t LastEvent(const std::string& source, const std::string& text) const {
    const auto events = device_->events().ReadAll();
    std::size_t last = 0;
    for (std::size_t i = 0; i < events.size(); ++i)
      if (events[i].source == source && events[i].text.starts_with(text)) last = i + 1;
    return last;
  }
  bool HasEvent(const std::string& source, const std::string& text) const {
    for (const auto& event : device_->events().ReadAll())
      if (event.source == source && event.text == text) return true;
    return false;
  }

  fs::path root_;
  fs::path folder_;
  std::unique_ptr<terminal::Terminal> device_;
  std::string err_;
};

TEST_P(LibraryBuild, StartsOnItsSystemsOnly) {
  struct Case {
    std::uint32_t major;
    std::uint32_t minor;
    bool starts;
  };
  const Case cases[] = {{4, 2, true},  {5, 0, true}, {5, 1, false},
                        {5, 2, false}, {6, 0, true}, {7, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    MakeTerminal(c.major, c.minor);
    CardPackage({4});
    const int code = RunCard();
    EXPECT_EQ(code == kOldSystem, !c.starts) << code << " " << err_;
  }
}

TEST_P(LibraryBuild, TakesTheOlderGenerationsOptions) {
  struct Case {
    const char* option;
    bool refused;
  };
  const bool radio = Is("rlift-h") || Is("rlift-i") || Is("rlift-k");
  const Case cases[] = {{"-5", true},
                        {"-6", true},
                        {"'-Q\\Temp'", true},
                        {"-N", !radio},
                        {"-J", false},
                        {"'-#\"0 first second\"'", false},
                        {"'-#\"1 first second\"'", true},
                        {"'-#0'", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    MakeTerminal(6, 0);
    CardPackage({4});
    const int code = RunCard(c.option);
    EXPECT_EQ(ConfigError(kBadOption), c.refused) << code << " " << err_;
  }
}

TEST_P(LibraryBuild, TakesItsPartitionTypes) {
  const int last = Is("rlift-n") ? 7 : Is("rlift-h") || Is("rlift-i") || Is("rlift-k") ? 8 : 12;
  for (int type : {7, 8, 9, 12, 13, 99}) {
    SCOPED_TRACE("type " + std::to_string(type));
    MakeTerminal(6, 0);
    CardPackage({type});
    const int code = RunCard("-J");
    EXPECT_EQ(ConfigError(kBadEntry), type != 99 && type > last) << code << " " << err_;
  }
}

// The status text each build shows while an entry of a type is applied;
// types a build does not take end the configuration with -913 instead.
TEST_P(LibraryBuild, ShowsItsStatusNameForEachType) {
  const bool names_to_12 = Is("rlift-l") || Is("rlift-m");
  const int last = Is("rlift-n") ? 7 : Is("rlift-h") || Is("rlift-i") || Is("rlift-k") ? 8 : 12;
  struct Case {
    int type;
    std::string shown;
  };
  const Case cases[] = {{1, "Updating IPL"},
                        {8, "Updating CFG_BLK"},
                        {12, names_to_12 ? "Updating BATT" : "Updating UNKNOWN"},
                        {99, "Updating DLO File"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    MakeTerminal(6, 0);
    CardPackage({c.type});
    ASSERT_NO_FATAL_FAILURE(StageLibrary(*device_));
    const int code = RunCard("-J");
    if (c.type != 99 && c.type > last) {
      EXPECT_TRUE(ConfigError(kBadEntry)) << code << " " << err_;
      continue;
    }
    EXPECT_NE(EventAfter("rlift", "status " + c.shown + " | "), 0u) << code << " " << err_;
  }
}

// Where a build finds its server when the agent asks for DHCP option 66
// (IGNORESERVER "0"): the builds that look their adapter up by name through
// IP Helper take the first adapter of their table ("PCI\PRISM1" reads its
// keys under COMM\PCI\PRISM1), the others walk the active drivers for a
// WLAN miniport; rlift-n also falls back to "SMC91C111" for an NDS driver
// without a miniport name.
TEST_P(LibraryBuild, FindsItsServerThroughItsOwnAdapterLookup) {
  const bool by_name = Is("rlift-h") || Is("rlift-i") || Is("rlift-k");
  const std::string bare_nds =
      "[HKEY_LOCAL_MACHINE\\Drivers\\Active\\30]\n\"Key\"=\"Drivers\\\\BuiltIn\\\\Ether\"\n"
      "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Ether]\n\"Prefix\"=\"NDS\"\n"
      "[HKEY_LOCAL_MACHINE\\Comm\\SMC91C1111\\Parms\\TcpIp\\DhcpOptions]\n"
      "\"66\"=hex:42,08,31,30,2e,35,2e,35,2e,35\n";
  struct Case {
    const char* what;
    std::vector<terminal::NetworkAdapter> adapters;
    std::string registry;
    std::string server;  // empty: -912
  };
  const Case cases[] = {
      {"an unlisted adapter, then PCI\\PRISM1",
       {{L"FOO", L"10.0.0.5", L"255.0.0.0", "10.9.9.9"},
        {L"PCI\\PRISM", L"10.0.0.6", L"255.0.0.0", "10.7.7.7"}},
       "",
       by_name ? "10.7.7.7" : ""},
      {"a WLAN miniport", {{L"NETWLAN", L"10.0.0.5", L"255.0.0.0", "10.9.9.9"}}, "", "10.9.9.9"},
      {"an NDS driver without a miniport name", {}, bare_nds, Is("rlift-n") ? "10.5.5.5" : ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    terminal::DeviceProfile profile = terminal::DeviceProfile::Default();
    profile.adapters = c.adapters;
    profile.registry += c.registry;
    std::string error;
    device_ = FreshTerminal(folder_, profile, &error);
    ASSERT_TRUE(device_) << error;
    ASSERT_TRUE(device_->registry().SetString(L"HKLM\\SOFTWARE\\VELTRAK", L"IGNORESERVER", L"0"));
    ASSERT_TRUE(device_->files().WriteFile(L"\\windows\\PKG.txt", "-t4 -fp.bin -s100\r\n"));
    const int code = Run("-pPKG -y0");
    const Bytes log = ReadFile(folder_ / "debug.log");
    const std::string trace(log.begin(), log.end());
    if (c.server.empty()) {
      EXPECT_TRUE(ConfigError(-912)) << code << " " << err_;
    } else {
      EXPECT_NE(trace.find("network mode, server \"" + c.server + "\""), std::string::npos)
          << trace;
    }
  }
}

// The package a person deploys: a splash screen from raw2rec and an
// operating-system image from srec_cat (gzipped for the builds that take
// compressed images), fetched by FTP and written by the library; the OS
// image's region reboots the terminal from inside the library.  With the
// chip's erase failing, the run ends with -915.
TEST_P(LibraryBuild, PackageFromTheServerEqualsTheFlashOrFailsWith915) {
  const fs::path server = root_ / "server";
  fs::create_directories(server / "pkgs" / "PKG");
  const Bytes splash = Random(60000, 1);
  WriteFile(root_ / "splash.bmp", splash);
  ASSERT_EQ(Raw2Rec(root_ / "splash.bmp", server / "pkgs" / "PKG" / "splash.rec"), 0);
  const Bytes os = Random(90001, 2);
  WriteFile(root_ / "os.raw", os);
  const bool compressed = !Is("rlift-j") && !Is("rlift-n");
  const fs::path image = server / "pkgs" / "PKG" / (compressed ? "nk.bin.gz" : "nk.bin");
  ASSERT_EQ(Shell("srec_cat '" + (root_ / "os.raw").string() + "' -binary -offset 0x9C040000 -o '" +
                  (root_ / "nk.bin").string() + "' -msbin"),
            0);
  ASSERT_EQ(Shell(compressed ? "gzip -n -c '" + (root_ / "nk.bin").string() + "' > '" +
                                   image.string() + "'"
                             : "cp '" + (root_ / "nk.bin").string() + "' '" + image.string() + "'"),
            0);
  ServerProcess ftp({"/usr/bin/python3", Env("FTP_SERVER_SCRIPT"), "--root", server.string(),
                     "--port-file", (root_ / "port").string(), "--user", "term", "--password",
                     "pw"});
  const std::string port = ftp.WaitForPortFile(root_ / "port");
  ASSERT_FALSE(port.empty());
  const auto vsftpd =
      client::core::testing::StartReadOnlyVsftpd(server, root_ / "vsftpd", root_ / "vsftpd.log");

  struct Case {
    const char* what;
    bool vsftpd;
    bool erase_fails;
  };
  const Case cases[] = {
      {"pyftpdlib, healthy chips", false, false},
      {"pyftpdlib, the erase fails", false, true},
      {"vsftpd, healthy chips", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool erase_fails = c.erase_fails;
    MakeTerminal(
        6, 0,
        "[HKEY_LOCAL_MACHINE\\Drivers\\Active\\40]\n\"Name\"=\"SPI1:\"\n\"Hnd\"=dword:00004000\n");
    // vsftpd cannot shut a user it runs as into its root: the package
    // folder is given as the host sees it.
    ASSERT_TRUE(
        PointAgentAt(*device_, c.vsftpd ? std::to_wstring(vsftpd.port) : terminal::FromUtf8(port),
                     c.vsftpd ? terminal::FromUtf8((server / "pkgs").string()) : L"/pkgs",
                     c.vsftpd ? L"anonymous" : L"term", c.vsftpd ? L"terminal@site" : L"pw"));
    const auto size = [&](const fs::path& file) { return std::to_string(fs::file_size(file)); };
    const std::string response = "-t2 -fsplash.rec -s" +
                                 size(server / "pkgs" / "PKG" / "splash.rec") + "\r\n-t0 -f" +
                                 image.filename().string() + " -s" + size(image) + "\r\n";
    ASSERT_TRUE(device_->files().WriteFile(L"\\windows\\PKG.txt", response));
    ASSERT_NO_FATAL_FAILURE(StageLibrary(*device_));
    if (erase_fails) {
      fs::create_directories(hardware::Machine::HardwareFolder(folder_));
      std::ofstream(hardware::Machine::HardwareFolder(folder_) / hardware::Machine::kChipFaultsFile)
          << "erase-error 0 1200000\n";
    }
    const int code = Run("-pPKG -y0");
    hardware::Machine machine(hardware::Machine::HardwareFolder(folder_));
    const auto flash = machine.flash(0).contents();
    const Bytes at_splash(flash.begin() + 0x1200000, flash.begin() + 0x1200000 + splash.size());
    const Bytes at_os(flash.begin() + 0x40000, flash.begin() + 0x40000 + os.size());
    // rlift-l hides the shell's task bar and input-panel button while its
    // status screen is up, and shows them again when it ends without a reboot.
    EXPECT_EQ(HasEvent("shell", "SHFullScreen 0x2A"), Is("rlift-l"));
    if (erase_fails) {
      EXPECT_EQ(code, -915) << err_;
      EXPECT_NE(at_splash, splash);
      EXPECT_FALSE(HasEvent("romscribe", "reboot cold requested by the flash library"));
      EXPECT_EQ(HasEvent("shell", "task bar and input-panel button shown"), Is("rlift-l"));
    } else {
      // The light a build shows while the library writes: rlift-j blinks
      // notification LED 0 and turns it off after the splash; rlift-m lights
      // its flash-activity register (0x22) and darkens it (0xF0).
      const std::size_t blink = EventAfter("nled", "led 0 blink");
      EXPECT_EQ(blink != 0 && EventAfter("nled", "led 0 off", blink) != 0, Is("rlift-j"));
      const std::size_t lit = EventAfter("board", "write32 0x10000108 = 0x22 ");
      EXPECT_EQ(lit != 0 && EventAfter("board", "write32 0x10000108 = 0xF0 ", lit) != 0,
                Is("rlift-m"));
      EXPECT_EQ(at_splash, splash) << err_;
      EXPECT_EQ(at_os, os);
      EXPECT_TRUE(HasEvent("romscribe", "reboot cold requested by the flash library"));
    }
  }
}

// rlift-n reboots through the platform library bootctl.dll: -V asks for a
// cold boot at the end of the job, which calls Coldboot; a boot that comes
// back is tried once more by the finish; without the library the job goes
// on as if the boot had returned and the client ends with the job result.
// A partition-table region asks for a warm boot at the end of the job:
// Reboot is called with 1, and twice more by the finish when it comes back.
TEST(RliftN, BootsThroughBootctlOrGoesOnWithoutIt) {
  struct Case {
    const char* what;
    bool warm;  // a type-7 entry without -V; else a type-99 entry with -V
    bool library;
    bool returns;
    int cold_boots;
    int warm_boots;
    bool exits;
  };
  const Case cases[] = {
      {"bootctl.dll resets the terminal", false, true, false, 1, 0, false},
      {"bootctl.dll comes back", false, true, true, 2, 0, true},
      {"no bootctl.dll", false, false, false, 0, 0, true},
      {"a warm boot that resets the terminal", true, true, false, 0, 1, false},
      {"a warm boot that comes back", true, true, true, 0, 3, true},
      {"a warm boot without bootctl.dll", true, false, false, 0, 0, true},
  };
  const fs::path root = client::core::testing::MakeTempFolder("rlift-n-boots");
  const Bytes table = Random(3000, 6);
  WriteFile(root / "table.bin", table);
  ASSERT_EQ(Raw2Rec(root / "table.bin", root / "table.rec"), 0);
  const std::string table_size = std::to_string(fs::file_size(root / "table.rec"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = root / "terminal";
    std::string error;
    auto device = FreshTerminal(folder, terminal::DeviceProfile::Default(), &error);
    ASSERT_TRUE(device) << error;
    ASSERT_TRUE(device->files().CreateDirectory(L"\\Storage Card"));
    if (c.warm) {
      const auto card = device->files().Resolve(L"\\Storage Card\\table.rec");
      ASSERT_TRUE(card.has_value());
      fs::copy_file(root / "table.rec", *card);
      ASSERT_TRUE(device->files().WriteFile(L"\\Storage Card\\PKG.txt",
                                            "-t7 -ftable.rec -s" + table_size + "\r\n"));
    } else {
      ASSERT_TRUE(device->files().WriteFile(L"\\Storage Card\\notes.dlo", std::string(100, 'n')));
      ASSERT_TRUE(
          device->files().WriteFile(L"\\Storage Card\\PKG.txt", "-t99 -fnotes.dlo -s100\r\n"));
    }
    ASSERT_NO_FATAL_FAILURE(StageLibrary(*device));
    device->files().DeleteFile(L"\\Windows\\bootctl.dll");
    if (c.library) {
      const auto bootctl = device->files().Resolve(L"\\Windows\\bootctl.dll");
      ASSERT_TRUE(bootctl.has_value());
      fs::copy_file(Env("BOOTCTL_DLL"), *bootctl, fs::copy_options::overwrite_existing);
    }
    if (c.returns) {
      std::ofstream(folder / "bootctl.conf") << "returns\n";
    }
    Shell("ROMLIFT_TERMINAL='" + folder.string() + "' '" + Env("RLIFT_N") +
          "' -l '-r\\Storage Card\\PKG.txt' '-d\\Storage Card\\' " + (c.warm ? "" : "-V") +
          " >/dev/null 2>&1");
    int cold_boots = 0;
    int warm_boots = 0;
    bool exited = false;
    for (const auto& event : device->events().ReadAll()) {
      if (event.source == "bootctl" && event.text == "reboot cold requested (Coldboot)")
        ++cold_boots;
      if (event.source == "bootctl" && event.text == "reboot warm requested (Reboot 1)")
        ++warm_boots;
      if (event.source == "rlift" && event.text == "exit 0") exited = true;
      EXPECT_FALSE(event.source == "romscribe" && event.text.starts_with("reboot")) << event.text;
    }
    EXPECT_EQ(cold_boots, c.cold_boots);
    EXPECT_EQ(warm_boots, c.warm_boots);
    EXPECT_EQ(exited, c.exits);
  }
  fs::remove_all(root);
}

// The copy of the own package's descriptor: the builds copy it to
// "\windows\vztemp" and delete the copy when the run ends; rlift-n makes no
// copy (a copy some other program left in "\windows\vztemp" stays as it
// is) and deletes the one in "\application\veltrak\vztemp".  With -W the
// descriptor itself is deleted.
TEST(LibraryBuilds, OwnDescriptorCopyIsMadeAndDeletedWhereTheBuildKeepsIt) {
  struct Case {
    const char* what;
    const char* program;  // variable naming the build's program
    const char* options;
    bool descriptor_kept;
    bool windows_copy_kept;      // the placed "\windows\vztemp\PKG.apx"
    bool application_copy_kept;  // the placed "\application\veltrak\vztemp\PKG.apx"
  };
  const Case cases[] = {
      {"rlift-n", "RLIFT_N", "-pPKG -y0", true, true, false},
      {"rlift-n with -W", "RLIFT_N", "-pPKG -y0 -W", false, true, false},
      {"rlift-h", "RLIFT_H", "-pPKG -y0", true, false, true},
      {"rlift-l", "RLIFT_L", "-pPKG -y0", true, false, true},
  };
  const fs::path root = client::core::testing::MakeTempFolder("library-descriptor-copy");
  const std::string descriptor(200, 'd');
  const std::string placed = "a copy another program left";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = root / "terminal";
    std::string error;
    auto device = FreshTerminal(folder, terminal::DeviceProfile::Default(), &error);
    ASSERT_TRUE(device) << error;
    const auto& files = device->files();
    ASSERT_TRUE(files.WriteFile(L"\\Application\\veltrak\\pkg\\PKG.apd", descriptor));
    ASSERT_TRUE(files.WriteFile(L"\\windows\\vztemp\\PKG.apx", placed));
    ASSERT_TRUE(files.CreateDirectory(L"\\Application\\veltrak\\vztemp"));
    ASSERT_TRUE(files.WriteFile(L"\\Application\\veltrak\\vztemp\\PKG.apx", placed));
    // The server never answers: the run fails at its connection and the
    // person ends it, which runs the finish.
    const client::core::testing::RefusingPort refusing;
    ASSERT_TRUE(PointAgentAt(*device, terminal::FromUtf8(std::to_string(refusing.port()))));
    ASSERT_TRUE(files.WriteFile(L"\\windows\\PKG.txt", "-t99 -fp.bin -s100\r\n"));
    Shell("ROMLIFT_TERMINAL='" + folder.string() + "' '" + Env(c.program) + "' " + c.options +
          " >/dev/null 2>&1");
    bool ended = false;
    for (const auto& event : device->events().ReadAll())
      if (event.source == "rlift" && event.text.starts_with("exit ")) ended = true;
    ASSERT_TRUE(ended);
    EXPECT_EQ(files.Exists(L"\\Application\\veltrak\\pkg\\PKG.apd"), c.descriptor_kept);
    const auto read = [&](const wchar_t* path) { return files.ReadFile(path).value_or("(none)"); };
    EXPECT_EQ(read(L"\\windows\\vztemp\\PKG.apx"), c.windows_copy_kept ? placed : "(none)");
    EXPECT_EQ(read(L"\\Application\\veltrak\\vztemp\\PKG.apx"),
              c.application_copy_kept ? placed : "(none)");
  }
  fs::remove_all(root);
}

// Option -N: the radio is off while each partition is written.  The job
// closes its server connection first; after the radio is back and the
// address has returned, the next fetch fails on the closed connection
// ("ERROR LOADING"), the job logs in again and fetches that entry anew.  On
// the last entry the radio goes down and up without a wait.
class RadioBuild : public LibraryBuild {};

TEST_P(RadioBuild, RadioDownWhileFlashingThenTheNextFetchReconnects) {
  const std::string radio = Is("rlift-k") ? "SDH1:" : "WLP1:";
  const fs::path server = root_ / "server";
  fs::create_directories(server / "pkgs" / "PKG");
  const Bytes splash = Random(30000, 3);
  WriteFile(root_ / "splash.bmp", splash);
  ASSERT_EQ(Raw2Rec(root_ / "splash.bmp", server / "pkgs" / "PKG" / "splash.rec"), 0);
  const Bytes os = Random(40001, 4);
  WriteFile(root_ / "os.raw", os);
  ASSERT_EQ(Shell("srec_cat '" + (root_ / "os.raw").string() + "' -binary -offset 0x9C040000 -o '" +
                  (server / "pkgs" / "PKG" / "nk.bin").string() + "' -msbin"),
            0);
  const fs::path verbs = root_ / "verbs.log";
  ServerProcess ftp({"/usr/bin/python3", Env("FTP_SERVER_SCRIPT"), "--root", server.string(),
                     "--port-file", (root_ / "port").string(), "--user", "term", "--password", "pw",
                     "--log", verbs.string()});
  const std::string port = ftp.WaitForPortFile(root_ / "port");
  ASSERT_FALSE(port.empty());
  const auto size = [&](const char* file) {
    return std::to_string(fs::file_size(server / "pkgs" / "PKG" / file));
  };
  const std::string both =
      "-t2 -fsplash.rec -s" + size("splash.rec") + "\r\n-t0 -fnk.bin -s" + size("nk.bin") + "\r\n";
  const std::string splash_only = "-t2 -fsplash.rec -s" + size("splash.rec") + "\r\n";
  struct Case {
    const char* what;
    std::string response;
    const char* options;
    bool radio_down;
    int logins;
    bool waits;
    bool vsftpd = false;
  };
  const Case cases[] = {
      {"-N over two entries", both, "-pPKG -y0 -N", true, 2, true},
      {"without -N", both, "-pPKG -y0", false, 1, false},
      {"-N on a package of one entry", splash_only, "-pPKG -y0 -N", true, 1, false},
      {"-N over two entries from vsftpd", both, "-pPKG -y0 -N", true, 2, true, true},
  };
  const fs::path vsftpd_log = root_ / "vsftpd.log";
  const auto vsftpd =
      client::core::testing::StartReadOnlyVsftpd(server, root_ / "vsftpd", vsftpd_log);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(verbs);
    const int vsftpd_logins_before = LoggedCommands(vsftpd_log, "USER");
    MakeTerminal(
        6, 0,
        "[HKEY_LOCAL_MACHINE\\Drivers\\Active\\40]\n\"Name\"=\"SPI1:\"\n\"Hnd\"=dword:00004000\n");
    // vsftpd cannot shut a user it runs as into its root: the package
    // folder is given as the host sees it.
    ASSERT_TRUE(
        PointAgentAt(*device_, c.vsftpd ? std::to_wstring(vsftpd.port) : terminal::FromUtf8(port),
                     c.vsftpd ? terminal::FromUtf8((server / "pkgs").string()) : L"/pkgs",
                     c.vsftpd ? L"anonymous" : L"term", c.vsftpd ? L"terminal@site" : L"pw"));
    ASSERT_TRUE(device_->files().WriteFile(L"\\windows\\PKG.txt", c.response));
    ASSERT_NO_FATAL_FAILURE(StageLibrary(*device_));
    Run(c.options);

    hardware::Machine machine(hardware::Machine::HardwareFolder(folder_));
    const auto flash = machine.flash(0).contents();
    EXPECT_EQ(Bytes(flash.begin() + 0x1200000, flash.begin() + 0x1200000 + splash.size()), splash)
        << err_;
    if (c.response == both) {
      EXPECT_EQ(Bytes(flash.begin() + 0x40000, flash.begin() + 0x40000 + os.size()), os);
      EXPECT_TRUE(HasEvent("romscribe", "reboot cold requested by the flash library"));
    }
    const std::size_t down = EventAfter("radio", "set " + radio + " 4");
    EXPECT_EQ(down != 0, c.radio_down);
    const std::size_t up = down != 0 ? EventAfter("radio", "set " + radio + " 0", down) : 0;
    EXPECT_EQ(up != 0, c.radio_down);
    EXPECT_EQ(HasEvent("radio", "address back"), c.waits);
    if (c.waits) {
      // The log tells the steps in the order they happen: the radio comes
      // up, then the address is waited for.
      const std::size_t waiting = EventAfter("rlift", "status Waiting for ip", down);
      EXPECT_NE(waiting, 0u);
      EXPECT_LT(up, waiting);
    }
    // The fetch after the wait fails on the closed connection and the job
    // logs in again; nothing else fails.
    EXPECT_EQ(EventAfter("rlift", "status ERROR LOADING") != 0, c.waits);
    EXPECT_EQ(EventAfter("rlift", "status ERROR CONNECTING"), 0u);
    const Bytes log = ReadFile(verbs);
    const std::string text(log.begin(), log.end());
    int logins = 0;
    for (std::size_t at = text.find("USER"); at != std::string::npos;
         at = text.find("USER", at + 1))
      ++logins;
    if (c.vsftpd) {
      // vsftpd writes its log from its session processes, whenever they run.
      client::core::testing::EventuallyTrue(
          [&] { return LoggedCommands(vsftpd_log, "USER") - vsftpd_logins_before >= c.logins; });
      logins = LoggedCommands(vsftpd_log, "USER") - vsftpd_logins_before;
    }
    EXPECT_EQ(logins, c.logins) << text;
  }
}

// The radio as the terminal has it: rlift-h leaves a radio that is already
// powered down alone (its state is read at each entry, nothing is set, no
// wait follows); rlift-k traces a power-on that fails and still waits its
// whole minute for the address before the job goes on.
TEST(LibraryBuildRadio, AnOffRadioIsLeftAloneAndAFailedPowerOnIsTracedAndWaitedFor) {
  const fs::path root = client::core::testing::MakeTempFolder("library-radio-faults");
  const fs::path server = root / "server";
  fs::create_directories(server / "pkgs" / "PKG");
  const Bytes splash = Random(20000, 7);
  WriteFile(root / "splash.bmp", splash);
  ASSERT_EQ(Raw2Rec(root / "splash.bmp", server / "pkgs" / "PKG" / "splash.rec"), 0);
  const std::string size = std::to_string(fs::file_size(server / "pkgs" / "PKG" / "splash.rec"));
  const std::string two_entries =
      "-t2 -fsplash.rec -s" + size + "\r\n-t99 -fsplash.rec -s" + size + "\r\n";
  ServerProcess ftp({"/usr/bin/python3", Env("FTP_SERVER_SCRIPT"), "--root", server.string(),
                     "--port-file", (root / "port").string(), "--user", "term", "--password",
                     "pw"});
  const std::string port = ftp.WaitForPortFile(root / "port");
  ASSERT_FALSE(port.empty());
  struct Case {
    const char* what;
    const char* program;
    bool starts_off;
    bool power_on_fails;
    bool network;
    std::vector<std::string> power_calls;
    const char* trace;       // a line the debug trace holds; empty: none expected
    const char* wait_event;  // empty: no address wait
  };
  const Case cases[] = {
      {"rlift-h with WLP1: already in D4",
       "RLIFT_H",
       true,
       false,
       false,
       {"get WLP1:", "get WLP1:"},
       "",
       ""},
      {"rlift-k whose power-on fails",
       "RLIFT_K",
       false,
       true,
       true,
       {"set SDH1: 4", "set SDH1: 0", "set SDH1: 4", "set SDH1: 0"},
       "RomLift : WARNING - Powering on radio failed with error 0x0000001F",
       "no address after the wait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = root / "terminal";
    terminal::DeviceProfile profile = terminal::DeviceProfile::Default();
    profile.radio_starts_off = c.starts_off;
    profile.radio_power_on_fails = c.power_on_fails;
    profile.registry +=
        "[HKEY_LOCAL_MACHINE\\Drivers\\Active\\40]\n\"Name\"=\"SPI1:\"\n\"Hnd\"=dword:00004000\n";
    std::string error;
    auto device = FreshTerminal(folder, profile, &error);
    ASSERT_TRUE(device) << error;
    ASSERT_NO_FATAL_FAILURE(StageLibrary(*device));
    std::string arguments;
    if (c.network) {
      ASSERT_TRUE(PointAgentAt(*device, terminal::FromUtf8(port), L"/pkgs", L"term", L"pw"));
      ASSERT_TRUE(device->files().WriteFile(L"\\windows\\PKG.txt", two_entries));
      arguments = "-pPKG -y0 -N";
    } else {
      ASSERT_TRUE(device->files().CreateDirectory(L"\\Storage Card"));
      const auto card = device->files().Resolve(L"\\Storage Card\\splash.rec");
      ASSERT_TRUE(card.has_value());
      fs::copy_file(server / "pkgs" / "PKG" / "splash.rec", *card);
      ASSERT_TRUE(device->files().WriteFile(L"\\Storage Card\\PKG.txt", two_entries));
      arguments = "-l '-r\\Storage Card\\PKG.txt' '-d\\Storage Card\\' -N";
    }
    Shell("ROMLIFT_TERMINAL='" + folder.string() + "' '" + Env(c.program) + "' " + arguments +
          " >/dev/null 2>&1");

    hardware::Machine machine(hardware::Machine::HardwareFolder(folder));
    const auto flash = machine.flash(0).contents();
    EXPECT_EQ(Bytes(flash.begin() + 0x1200000, flash.begin() + 0x1200000 + splash.size()), splash)
        << "the first entry is written either way";
    std::vector<std::string> power_calls;
    std::string wait_event;
    int code = 1;
    for (const auto& event : device->events().ReadAll()) {
      if (event.source == "radio" &&
          (event.text.starts_with("get ") || event.text.starts_with("set ")))
        power_calls.push_back(event.text);
      if (event.source == "radio" &&
          (event.text == "address back" || event.text == "no address after the wait"))
        wait_event = event.text;
      if (event.source == "rlift" && event.text.starts_with("exit "))
        code = std::stoi(event.text.substr(5));
    }
    EXPECT_EQ(power_calls, c.power_calls);
    EXPECT_EQ(wait_event, c.wait_event);
    EXPECT_EQ(code, 0) << "both entries applied";
    const Bytes log = ReadFile(folder / "debug.log");
    const std::string trace(log.begin(), log.end());
    if (*c.trace != '\0') {
      EXPECT_NE(trace.find(c.trace), std::string::npos) << trace;
    }
  }
  fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Builds, RadioBuild, ::testing::Values("rlift-h", "rlift-k"),
                         [](const auto& build) {
                           std::string name = build.param;
                           name.erase(name.find('-'), 1);
                           return name;
                         });

INSTANTIATE_TEST_SUITE_P(Builds, LibraryBuild, ::testing::ValuesIn(kBuilds), [](const auto& build) {
  std::string name = build.param;
  name.erase(name.find('-'), 1);
  return name;
});

// rlift-i tells a failed run through its three board LEDs: after the
// self-test (all lights on, off, on, off), the lights of the failure's kind
// blink until the person acknowledges "Acknowledge LED Error"; the run
// still ends with the failure's own code.
class RliftILights : public LibraryBuild {};

TEST_P(RliftILights, EachFailurePointBlinksItsLights) {
  // A splash screen in record text, for the region whose erase fails.
  const Bytes splash = Random(20000, 5);
  WriteFile(root_ / "splash.bmp", splash);
  ASSERT_EQ(Raw2Rec(root_ / "splash.bmp", root_ / "splash.rec"), 0);
  const std::string splash_size = std::to_string(fs::file_size(root_ / "splash.rec"));
  struct Case {
    const char* what = "";
    std::string package = {};         // the response file on the card, local mode when not empty
    bool unreachable_server = false;  // network mode against a port nobody listens on
    std::string options = {};         // network mode
    std::uint32_t battery_percent = 100;
    bool library = true;          // RomScribe-b staged; else the platform's placeholder
    bool erase_fails = false;     // the chip refuses to erase the splash region
    std::string descriptor = {};  // an installed package's descriptor
    int code = 0;
    int mask = 0;  // no LED error
  };
  const Case cases[] = {
      {.what = "a healthy run",
       .package = "-t99 -fpart99.bin -s100\r\n",
       .battery_percent = 100,
       .code = 0,
       .mask = 0},
      {.what = "a file of the wrong size",
       .package = "-t99 -fpart99.bin -s150\r\n",
       .battery_percent = 100,
       .code = -907,
       .mask = 7},
      {.what = "on battery at 50 percent",
       .package = "-t99 -fpart99.bin -s100\r\n",
       .battery_percent = 50,
       .code = -902,
       .mask = 2},
      {.what = "a server nobody answers",
       .unreachable_server = true,
       .options = "-pPKG -y3",
       .battery_percent = 100,
       .code = 0,
       .mask = 1},
      {.what = "no flash library for the buffer",
       .package = "-t99 -fpart99.bin -s100\r\n",
       .battery_percent = 100,
       .library = false,
       .code = -914,
       .mask = 4},
      {.what = "a region the library did not write",
       .package = "-t2 -fsplash.rec -s" + splash_size + "\r\n",
       .battery_percent = 100,
       .erase_fails = true,
       .code = -915,
       .mask = 7},
      {.what = "its own package is not installed",
       .unreachable_server = true,
       .options = "-pPKG -y0",
       .battery_percent = 100,
       .descriptor = "OTHER.apd",
       .code = -920,
       .mask = 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const terminal::DeviceProfile profile = ProfileWithBattery(6, c.battery_percent);
    std::string error;
    device_ = FreshTerminal(folder_, profile, &error);
    ASSERT_TRUE(device_) << error;
    if (c.library) {
      ASSERT_NO_FATAL_FAILURE(StageLibrary(*device_));
    }
    if (c.erase_fails) {
      fs::create_directories(hardware::Machine::HardwareFolder(folder_));
      std::ofstream(hardware::Machine::HardwareFolder(folder_) / hardware::Machine::kChipFaultsFile)
          << "erase-error 0 1200000\n";
    }
    if (!c.descriptor.empty()) {
      ASSERT_TRUE(device_->files().WriteFile(
          L"\\Application\\veltrak\\pkg\\" + terminal::FromUtf8(c.descriptor),
          std::string(64, '\0')));
    }
    int code = 0;
    if (c.unreachable_server) {
      const client::core::testing::RefusingPort refusing;
      ASSERT_TRUE(PointAgentAt(*device_, terminal::FromUtf8(std::to_string(refusing.port()))));
      ASSERT_TRUE(device_->files().WriteFile(L"\\windows\\PKG.txt", "-t99 -fp.bin -s100\r\n"));
      code = Run(c.options);
      if (c.code == 0) {
        EXPECT_LT(code, 0) << err_;
      } else {
        EXPECT_EQ(code, c.code) << err_;
      }
      // The connection light tells it all: no automatic retry follows.
      EXPECT_EQ(CountEvents("rlift", "status ERROR CONNECTING"), c.mask == 1 ? 1u : 0u) << err_;
    } else {
      ASSERT_TRUE(device_->files().CreateDirectory(L"\\Storage Card"));
      ASSERT_TRUE(device_->files().WriteFile(L"\\Storage Card\\part99.bin", std::string(100, 'p')));
      const auto card = device_->files().Resolve(L"\\Storage Card\\splash.rec");
      ASSERT_TRUE(card.has_value());
      fs::copy_file(root_ / "splash.rec", *card, fs::copy_options::overwrite_existing);
      ASSERT_TRUE(device_->files().WriteFile(L"\\Storage Card\\PKG.txt", c.package));
      code = RunCard();
      EXPECT_EQ(code, c.code) << err_;
    }
    // The self-test lit all three lights before the job began.
    const std::size_t first_status = EventAfter("rlift", "status ");
    ASSERT_NE(first_status, 0u) << err_;
    EXPECT_NE(EventAfter("board", "write32 0x10000180 = 0x100 "), 0u);
    const std::size_t self_test = EventAfter("board", "write32 0x40B00004 = 0x2 ");
    EXPECT_NE(self_test, 0u);
    EXPECT_LT(self_test, first_status);
    // What blinked once the job had begun.
    const bool connection = EventAfter("board", "write8 0x114E0010 = 0x2 ", first_status) != 0;
    const bool battery = EventAfter("board", "write8 0x114E0014 = 0x1 ", first_status) != 0;
    const bool space = EventAfter("board", "write32 0x40B00004 = 0x2 ", first_status) != 0;
    EXPECT_EQ(connection, (c.mask & 1) != 0);
    EXPECT_EQ(battery, (c.mask & 2) != 0);
    EXPECT_EQ(space, (c.mask & 4) != 0);
    EXPECT_EQ(err_.find("Acknowledge LED Error") != std::string::npos, c.mask != 0) << err_;
  }
}

// The event log's times after an LED error is acknowledged: what follows
// the box (the blinker's last half cycle, the end's lights and AlertTray)
// comes within a blink cycle on the program's clock.  The clock may move
// only to a deadline one of its threads waits for, also in the moment a
// thread ends and the one joining it has not run yet, so each case runs a
// few times.
TEST_P(RliftILights, TheEndFollowsTheAcknowledgementOnTheClock) {
  struct Case {
    const char* what;
    std::uint32_t os_major;
    std::string package;
    std::uint32_t battery_percent;
    int code;
  };
  const Case cases[] = {
      {"CE 5.0, an image one size off", 5, "-t2 -fx.bin -s16\r\n", 100, -907},
      {"on battery at 50 percent", 6, "-t2 -fx.bin -s20\r\n", 50, -902},
  };
  constexpr std::int64_t kBlinkCycleMs = 1000;
  constexpr std::int64_t kSlackMs = 100;
  for (const auto& c : cases) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      SCOPED_TRACE(std::string(c.what) + ", run " + std::to_string(attempt + 1));
      const terminal::DeviceProfile profile = ProfileWithBattery(c.os_major, c.battery_percent);
      std::string error;
      device_ = FreshTerminal(folder_, profile, &error);
      ASSERT_TRUE(device_) << error;
      ASSERT_NO_FATAL_FAILURE(StageLibrary(*device_));
      ASSERT_TRUE(device_->files().CreateDirectory(L"\\Storage Card"));
      ASSERT_TRUE(device_->files().WriteFile(L"\\Storage Card\\x.bin", std::string(20, 'x')));
      ASSERT_TRUE(device_->files().WriteFile(L"\\Storage Card\\PKG.txt", c.package));
      EXPECT_EQ(RunCard(), c.code) << err_;
      std::int64_t acknowledged = -1;
      std::int64_t last = -1;
      std::string log;
      for (const auto& event : device_->events().ReadAll()) {
        log += event.source + " " + event.text + "\n";
        const std::size_t at = event.text.rfind(" at ");
        if (at == std::string::npos || !event.text.ends_with(" ms")) continue;
        const std::int64_t ms = std::stoll(event.text.substr(at + 4));
        if (event.text.starts_with("messagebox answered ")) {
          acknowledged = ms;
        } else if (acknowledged >= 0) {
          last = std::max(last, ms);
        }
      }
      ASSERT_GE(acknowledged, 0) << log;
      ASSERT_GE(last, 0) << "the end's lights and AlertTray come after the box\n" << log;
      EXPECT_LE(last, acknowledged + kBlinkCycleMs + kSlackMs) << log;
    }
  }
}

// The person acknowledges rlift-i's LED error box as ROMLIFT_ACKNOWLEDGE_MS
// says (3000 ms of the program's clock when it says nothing), read from the
// times of the event log's lines.
TEST_P(RliftILights, ThePersonAcknowledgesAsTheSettingsSay) {
  struct Case {
    const char* setting;
    std::int64_t acknowledge_ms;
  };
  const Case cases[] = {
      {"", 3000}, {"ROMLIFT_ACKNOWLEDGE_MS=7000 ", 7000}, {"ROMLIFT_ACKNOWLEDGE_MS=0 ", 0}};
  constexpr std::int64_t kSlackMs = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    std::string error;
    device_ = FreshTerminal(folder_, ProfileWithBattery(5, 100), &error);
    ASSERT_TRUE(device_) << error;
    ASSERT_NO_FATAL_FAILURE(StageLibrary(*device_));
    ASSERT_TRUE(device_->files().CreateDirectory(L"\\Storage Card"));
    ASSERT_TRUE(device_->files().WriteFile(L"\\Storage Card\\x.bin", std::string(20, 'x')));
    ASSERT_TRUE(device_->files().WriteFile(L"\\Storage Card\\PKG.txt", "-t2 -fx.bin -s16\r\n"));
    const std::string command =
        "ROMLIFT_TERMINAL='" + folder_.string() + "' " + c.setting + "'" + ProgramOf(GetParam()) +
        "' -l '-r\\Storage Card\\PKG.txt' '-d\\Storage Card\\' >/dev/null 2>&1";
    Shell(command);
    std::int64_t shown = -1;
    std::int64_t answered = -1;
    std::string log;
    for (const auto& event : device_->events().ReadAll()) {
      log += std::to_string(event.time_ms) + " " + event.source + " " + event.text + "\n";
      if (event.text.starts_with("messagebox \"Update Error\"")) shown = event.time_ms;
      if (event.text.starts_with("messagebox answered ")) answered = event.time_ms;
    }
    ASSERT_GE(shown, 0) << log;
    ASSERT_GE(answered, 0) << log;
    EXPECT_GE(answered - shown, c.acknowledge_ms) << log;
    EXPECT_LE(answered - shown, c.acknowledge_ms + kSlackMs) << log;
  }
}

// rlift-i's start-up: the configuration is read, AlertTray (started from
// "\Windows\Startup" when the terminal booted) is asked to close, the board
// LEDs are mapped and tested, and only then does the job begin.  A
// configuration error blinks all three LEDs in place of the "Config error"
// box.  At the end the LEDs are dark and AlertTray is started again, after a
// configuration error too.  -G shows no start message.
TEST_P(RliftILights, StartsAroundAlertTrayAndItsLedSelfTest) {
  struct Case {
    const char* what;
    const char* options;
    int type;
    bool alert_tray_installed;
    int code;
    bool config_error;
  };
  const Case cases[] = {
      {"a card package", "", 99, true, 0, false},
      {"-G asks for a start message", "-G", 99, true, 0, false},
      {"an option the build does not take", "-5", 99, true, -1, true},
      {"a partition type the build does not take", "", 9, true, -1, true},
      {"no AlertTray on the terminal", "", 99, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeTerminal(6, 0);
    CardPackage({c.type});
    ASSERT_NO_FATAL_FAILURE(StageLibrary(*device_));
    if (c.alert_tray_installed) {
      ASSERT_TRUE(device_->files().CreateDirectory(L"\\Windows\\Startup"));
      ASSERT_TRUE(device_->files().WriteFile(L"\\Windows\\Startup\\AlertTray.exe", "MZ"));
    }
    const int code = RunCard(c.options);
    EXPECT_EQ(code, c.code) << err_;
    EXPECT_EQ(err_.find("Config error"), std::string::npos) << err_;
    EXPECT_EQ(err_.find("RomLift will now begin."), std::string::npos) << err_;
    EXPECT_EQ(err_.find("Acknowledge LED Error") != std::string::npos, c.config_error) << err_;

    const std::size_t init = EventAfter("board", "write32 0x40B00004 = 0x32 ");
    ASSERT_NE(init, 0u) << "the LEDs were mapped";
    const std::size_t control = EventAfter("board", "write32 0x10000180 = 0x100 ");
    EXPECT_GT(control, init);
    const std::size_t first_status = EventAfter("rlift", "status ");
    EXPECT_EQ(first_status == 0, c.config_error) << "no status dialog after a configuration error";
    if (first_status != 0) {
      EXPECT_LT(init, first_status) << "the self-test ran before the job";
    }
    // The self-test lights every LED twice; a configuration error blinks
    // all three after it.
    const std::size_t lit_space = CountEvents("board", "write32 0x40B00004 = 0x2 ");
    const std::size_t lit_connection = CountEvents("board", "write8 0x114E0010 = 0x2 ");
    const std::size_t lit_battery = CountEvents("board", "write8 0x114E0014 = 0x1 ");
    if (c.config_error) {
      EXPECT_GT(lit_space, 2u);
      EXPECT_GT(lit_connection, 2u);
      EXPECT_GT(lit_battery, 2u);
    } else {
      EXPECT_EQ(lit_space, 2u);
      EXPECT_EQ(lit_connection, 2u);
      EXPECT_EQ(lit_battery, 2u);
    }
    // Every LED ends dark.
    const std::size_t last_write = LastEvent("board", "write");
    EXPECT_EQ(LastEvent("board", "write32 0x40B00004 = 0x32 "),
              LastEvent("board", "write32 0x40B00004 "));
    EXPECT_GT(LastEvent("board", "write8 0x114E0010 = 0x0 "),
              LastEvent("board", "write8 0x114E0010 = 0x2 "));
    EXPECT_GT(LastEvent("board", "write8 0x114E0014 = 0x0 "),
              LastEvent("board", "write8 0x114E0014 = 0x1 "));

    const std::size_t restart = EventAfter(
        "process", c.alert_tray_installed ? "start \\Windows\\Startup\\AlertTray.exe"
                                          : "cannot start \\Windows\\Startup\\AlertTray.exe");
    EXPECT_GT(restart, last_write) << "AlertTray starts again once the LEDs are dark";
    const std::size_t stopped = EventAfter("process", "close request AlertTray.exe");
    EXPECT_EQ(stopped != 0, c.alert_tray_installed);
    if (c.alert_tray_installed) {
      EXPECT_LT(stopped, init) << "AlertTray is stopped before the LEDs are touched";
      EXPECT_NE(EventAfter("process", "open AlertTray.exe access 1 "), 0u)
          << "opened for termination only";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, RliftILights, ::testing::Values("rlift-i"), [](const auto& build) {
  std::string name = build.param;
  name.erase(name.find('-'), 1);
  return name;
});

}  // namespace
}  // namespace client::targets
