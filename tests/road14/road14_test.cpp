// Every client build on the whole road, as its users run it: the package
// builder rlm (batch mode, from the build's program folder) makes a package
// of the sample project for the build's device type and deploys it to an FTP
// server on 127.0.0.1 (pyftpdlib, or vsftpd); the agent's part
// (tools/main-job-agent.py) stages the package's files on a new simulated
// terminal of the build's family and hands over the install command rlm
// wrote; the client the package carries runs it.  Then what the terminal
// kept is checked: the full exit code in its event log, the flash contents,
// the files left for the boot-time loader, or the request handed to the
// platform's OS update.  Each build once on a healthy terminal, once on one
// where the update must fail (a chip whose erase fails, an OS update that
// refuses, a loader file that cannot be written): no failed update may end
// as a success.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/net/tests/net_test_support.h"
#include "platform/desktop/tests/ftp_test_servers.h"
#include "platform/device/hardware/machine.h"
#include "platform/device/terminal/agent.h"
#include "platform/device/terminal/os_update_library.h"
#include "platform/device/terminal/shell_library.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/text.h"

extern char** environ;

namespace road14 {
namespace {

namespace fs = std::filesystem;
namespace terminal = platform::device::terminal;
namespace hardware = platform::device::hardware;
using client::core::testing::MakeTempFolder;
using client::core::testing::ReadBytes;
using client::core::testing::WriteBytes;

// How a build applies what it fetched.
enum class Road {
  kStreamDriver,   // the terminal's flash driver and the staged RomScribe.dll
  kLibrary,        // RomScribe.dll loaded into the client and called through its exports
  kLoaderHandoff,  // files for the boot-time loader, then a platform reboot
  kOsUpdate,       // the platform's OS-update call
};

enum class Server { kPyftpdlib, kVsftpd };

struct Scenario {
  const char* name;
  const char* build;       // the client build, also its device file name
  const char* device;      // its device type in the sample catalogue
  const char* client_dir;  // what the generation dialog gives this device type
  Road road;
  std::uint32_t os_major;
  std::uint32_t os_minor;
  Server server;
  bool fails;         // the terminal is made so that the update must fail
  std::int32_t code;  // the full exit code the event log must show
};

void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }

// Where the flash bank at 0x9C000000 holds the sample's images.
constexpr std::size_t kOsOffset = 0x40000;        // nk.bin, for 0x9C040000
constexpr std::size_t kSplashOffset = 0x1200000;  // the splash, for 0x9D200000
constexpr const char* kEraseFault = "erase-error 0 1200000\n";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Runs a program with an argument vector (never a shell), its standard
// input from `input` and its output (both streams) into `output`; the wait
// status.
int Spawn(const std::vector<std::string>& args, const fs::path& input, const fs::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

class Road14 : public ::testing::TestWithParam<Scenario> {
 protected:
  Road14() : work_(MakeTempFolder(std::string("road14-") + GetParam().name)) {}
  ~Road14() override { fs::remove_all(work_); }

  // A program of the build's program folder, or a Python script, run with
  // `args`; its exit code (-1 when it did not end normally).  Its output
  // is kept in `log_`.
  int Run(const std::vector<std::string>& args, const std::string& input = "") {
    WriteBytes(work_ / "input", input);
    const int status = Spawn(args, work_ / "input", work_ / "output");
    log_ = ReadBytes(work_ / "output");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The sample project for the scenario's device type, beside its images.
  fs::path Project() {
    const fs::path project = work_ / "project";
    fs::copy(fs::path(Env("ROMLIFT_SOURCE_DIR")) / "builder" / "sample", project,
             fs::copy_options::recursive);
    std::string text = ReadBytes(project / "Sample.rlp");
    const std::string device_line = "Device = KT61";
    const auto at = text.find(device_line);
    EXPECT_NE(at, std::string::npos) << text;
    text.replace(at, device_line.size(), std::string("Device = ") + GetParam().device);
    if (Flashes()) {
      EXPECT_NE(text.find("Splash(0) = images/logo.bmp"), std::string::npos) << text;
    } else {
      // A build that flashes nothing itself gets the OS image alone: the
      // platform takes it from where the client put it.
      text =
          text.substr(0, text.find("[Partitions]")) + "[Partitions]\r\nOS(0) = images/nk.bin\r\n";
    }
    WriteBytes(project / "Sample.rlp", text);
    return project / "Sample.rlp";
  }

  bool Flashes() const {
    return GetParam().road == Road::kStreamDriver || GetParam().road == Road::kLibrary;
  }

  // A new terminal of the build's family whose agent points at the server.
  void MakeTerminal(int port, const std::string& user, const std::string& password,
                    const std::string& package_dir) {
    const Scenario& s = GetParam();
    auto profile = terminal::DeviceProfile::Default();
    profile.os_major = s.os_major;
    profile.os_minor = s.os_minor;
    // The platform drivers a flash library unloads before it writes.
    profile.registry +=
        "[HKEY_LOCAL_MACHINE\\Drivers\\Active\\40]\n\"Name\"=\"SPI1:\"\n\"Hnd\"=dword:00004000\n";
    std::string error;
    ASSERT_TRUE(terminal::Terminal::Create(Folder(), profile, &error)) << error;
    auto device = terminal::Terminal::Open(Folder(), &error);
    ASSERT_TRUE(device) << error;
    const std::wstring key = L"HKLM\\SOFTWARE\\VELTRAK";
    auto& registry = device->registry();
    ASSERT_TRUE(registry.SetString(key, L"SERVERIP", L"127.0.0.1"));
    ASSERT_TRUE(registry.SetString(key, L"FTPPORT", std::to_wstring(port)));
    ASSERT_TRUE(registry.SetString(key, L"PACKAGEDIR", terminal::FromUtf8(package_dir)));
    ASSERT_TRUE(registry.SetString(key, L"FTPUSER", terminal::FromUtf8(user)));
    ASSERT_TRUE(registry.SetString(key, L"FTPPASSWORD", terminal::FromUtf8(password)));
    ASSERT_TRUE(registry.SetString(key, L"PASSIVEMODE", L"1"));
    ASSERT_TRUE(registry.SetString(key, L"TFTP", L"0"));
    const auto& files = device->files();
    ASSERT_TRUE(files.IsDirectory(L"\\Temp") || files.CreateDirectory(L"\\Temp"));
    switch (s.road) {
      case Road::kStreamDriver:
      case Road::kLibrary:
        if (s.fails) {
          fs::create_directories(hardware::Machine::HardwareFolder(Folder()));
          WriteBytes(
              hardware::Machine::HardwareFolder(Folder()) / hardware::Machine::kChipFaultsFile,
              kEraseFault);
        }
        break;
      case Road::kLoaderHandoff:
        ASSERT_TRUE(terminal::AgentStandIn::Install(files, true, true));
        ASSERT_TRUE(terminal::ShellLibraryStandIn::Install(files, true, true, 1));
        // A folder where the loader's package list goes: the list cannot
        // be written.
        if (s.fails) {
          ASSERT_TRUE(files.CreateDirectory(L"\\Temp\\pkgs.lst"));
        }
        break;
      case Road::kOsUpdate:
        ASSERT_TRUE(terminal::OsUpdateLibraryStandIn::Install(files, true, s.fails ? s.code : 0));
        break;
    }
  }

  std::unique_ptr<terminal::Terminal> Open() const {
    std::string error;
    auto device = terminal::Terminal::Open(Folder(), &error);
    EXPECT_TRUE(device) << error;
    return device;
  }

  // Every event as "source text", one a line.
  std::string Events() const {
    std::string out;
    for (const auto& event : Open()->events().ReadAll())
      out += event.source + " " + event.text + "\n";
    return out;
  }
  bool HasEvent(const std::string& line) const {
    return Events().find(line + "\n") != std::string::npos;
  }
  // The client's full exit code from the event log.
  std::optional<std::int32_t> LoggedExitCode() const {
    std::optional<std::int32_t> code;
    for (const auto& event : Open()->events().ReadAll()) {
      if (event.source == "rlift" && event.text.starts_with("exit "))
        code = std::stoi(event.text.substr(5));
    }
    return code;
  }

  std::optional<std::string> DeviceFile(const std::wstring& path) const {
    return Open()->files().ReadFile(path, 1 << 26);
  }

  std::string FlashAt(std::size_t offset, std::size_t size) const {
    hardware::Machine machine(hardware::Machine::HardwareFolder(Folder()));
    const auto flash = machine.flash(0).contents();
    if (offset + size > flash.size()) return {};
    return std::string(flash.begin() + static_cast<std::ptrdiff_t>(offset),
                       flash.begin() + static_cast<std::ptrdiff_t>(offset + size));
  }

  fs::path Folder() const { return work_ / "terminal"; }

  fs::path work_;
  std::string log_;
};

TEST_P(Road14, RlmDeploysAndTheBuildRunsThePackagesLaunchLine) {
  const Scenario& s = GetParam();
  const fs::path programdir = fs::path(Env("ROMLIFT_BINARY_DIR")) / "programdir";
  const std::string rlm = (programdir / "rlm").string();
  ASSERT_TRUE(fs::exists(rlm)) << "no program folder in this build";
  // The builder's settings stay in the test's folder.
  setenv("ROMLIFT_DESKTOP_REGISTRY", (work_ / "desktop.reg").c_str(), 1);

  // 1. rlm makes the package from the sample project.
  const fs::path project = Project();
  ASSERT_EQ(Run({rlm, "-N", project.string(), "-G", "-V", "1.0", "-C", s.client_dir, "-D"}), 0)
      << log_;

  // 2. ... and deploys it to the server, images and all.
  const fs::path root = work_ / "server";
  fs::create_directories(root);
  std::unique_ptr<platform::desktop::testing::PyFtpServer> pyftpdlib;
  std::unique_ptr<platform::desktop::testing::VsftpdServer> vsftpd;
  int port = 0;
  std::string user = "deployer";
  std::string password = "s3cret-pass";
  std::string package_dir = "/pkgs";
  if (s.server == Server::kVsftpd) {
    // A port taken between its choice and vsftpd's listen is chosen again.
    for (int attempt = 0; attempt < 3 && (vsftpd == nullptr || !vsftpd->Running()); ++attempt) {
      vsftpd = std::make_unique<platform::desktop::testing::VsftpdServer>(root, work_);
    }
    if (!vsftpd->Running() && vsftpd->Problem() != "vsftpd did not start")
      GTEST_SKIP() << vsftpd->Problem();
    ASSERT_TRUE(vsftpd->Running()) << vsftpd->Problem();
    port = std::stoi(vsftpd->Address().substr(vsftpd->Address().rfind(':') + 1));
    user = "anonymous";
    password = "road14@";
    package_dir = "/pub/pkgs";
  } else {
    pyftpdlib = std::make_unique<platform::desktop::testing::PyFtpServer>(root);
    ASSERT_TRUE(pyftpdlib->Running());
    port = pyftpdlib->Port();
  }
  ASSERT_EQ(Run({rlm, "-N", project.string(), "-D", "-F", package_dir.substr(1) + "/", "-I", "1",
                 "-S", "127.0.0.1:" + std::to_string(port), "-U", user, "-P", password}),
            0)
      << log_;
  const fs::path deployed = root / package_dir.substr(1) / "Sample";
  const fs::path tools = programdir / "ROMLIFT Utilities" / s.device;
  const std::string client_file = std::string(s.build) + ".exe";
  ASSERT_TRUE(ReadBytes(deployed / client_file) ==
              ReadBytes(tools / "RomLiftUtility" / client_file))
      << "the server does not hold " << client_file << " from " << tools;
  EXPECT_EQ(fs::exists(deployed / "RomScribe.dll"), Flashes());

  // 3. The agent stages the package on a new terminal of the family and
  // hands over the install command rlm wrote.
  ASSERT_NO_FATAL_FAILURE(MakeTerminal(port, user, password, package_dir));
  ASSERT_EQ(
      Run({"/usr/bin/python3",
           (fs::path(Env("ROMLIFT_SOURCE_DIR")) / "tools" / "main-job-agent.py").string(),
           "127.0.0.1", std::to_string(port), user, package_dir + "/Sample.apd", Folder().string()},
          password + "\n"),
      0)
      << log_;
  std::string install = log_.substr(log_.rfind('\n', log_.size() - 2) + 1);
  while (!install.empty() && (install.back() == '\n' || install.back() == '\r')) install.pop_back();
  const std::string program = install.substr(0, install.find(' '));
  ASSERT_TRUE(program.ends_with(std::string("\\") + s.build)) << install;
  const auto client = Open()->files().Resolve(terminal::FromUtf8(program + ".exe"));
  ASSERT_TRUE(client && fs::exists(*client)) << install;

  // 4. The build runs on the terminal as the agent starts it: the program,
  // then its command line as one argument.
  setenv("ROMLIFT_TERMINAL", Folder().c_str(), 1);
  setenv("ROMLIFT_MODULE_PATH", (program + ".exe").c_str(), 1);
  const int exit_code = Run({client->string(), install.substr(install.find(' ') + 1)});
  const std::string output = log_ + "\n" + Events();

  // Every build ends with its full code in the event log; a failure is
  // never a success, in the log or in the exit status.
  if (s.fails) {
    EXPECT_EQ(LoggedExitCode(), s.code) << output;
    EXPECT_NE(exit_code, 0) << output;
    EXPECT_EQ(exit_code, static_cast<int>(static_cast<std::uint32_t>(s.code) & 0xFF)) << output;
  } else {
    EXPECT_EQ(exit_code, 0) << output;
    EXPECT_TRUE(LoggedExitCode().value_or(0) == 0) << output;
  }

  switch (s.road) {
    case Road::kStreamDriver:
    case Road::kLibrary: {
      // The images rlm converted and packed, where the board keeps them.
      const std::string splash = ReadBytes(project.parent_path() / "images" / "logo.bmp");
      ASSERT_EQ(
          Spawn({"/usr/bin/srec_cat", (project.parent_path() / "images" / "nk.bin").string(),
                 "-msbin", "-offset", "-0x9C040000", "-o", (work_ / "nk.raw").string(), "-binary"},
                "/dev/null", work_ / "srec_cat.out"),
          0);
      const std::string os = ReadBytes(work_ / "nk.raw");
      ASSERT_FALSE(os.empty());
      const bool rebooted = HasEvent("romscribe reboot cold requested by the flash library");
      if (s.fails) {
        EXPECT_NE(FlashAt(kSplashOffset, splash.size()), splash) << output;
        EXPECT_NE(FlashAt(kOsOffset, os.size()), os)
            << "the OS image was written after a failed splash";
        EXPECT_FALSE(rebooted) << output;
      } else {
        EXPECT_TRUE(FlashAt(kSplashOffset, splash.size()) == splash) << output;
        EXPECT_TRUE(FlashAt(kOsOffset, os.size()) == os) << output;
        EXPECT_TRUE(rebooted) << output;
      }
      break;
    }
    case Road::kLoaderHandoff: {
      const bool armed = HasEvent("kernel KernelIoControl 0x01010134 in 01000000");
      EXPECT_TRUE(DeviceFile(L"\\Temp\\nk.bin") ==
                  ReadBytes(project.parent_path() / "images" / "nk.bin"))
          << output;
      if (s.fails) {
        // Nothing is left for the loader, nor is it armed, nor is the
        // agent told that the job is complete.
        EXPECT_FALSE(armed) << output;
        EXPECT_FALSE(HasEvent("agent PerformJobCompletion")) << output;
        for (const wchar_t* name :
             {L"\\Temp\\ULDRSETTINGS.CFG", L"\\Temp\\veltrak.romlift", L"\\Temp\\CleanPS.bin"})
          EXPECT_FALSE(Open()->files().Exists(name)) << terminal::ToUtf8(name);
      } else {
        EXPECT_EQ(DeviceFile(L"\\Temp\\pkgs.lst"), "nk.bin\r\n") << output;
        EXPECT_TRUE(HasEvent("agent PerformJobCompletion")) << output;
        EXPECT_TRUE(armed) << output;
        EXPECT_NE(output.find("shell reboot warm requested by ExitWindowsEx"), std::string::npos)
            << output;
      }
      break;
    }
    case Road::kOsUpdate: {
      // The platform was handed the OS image where the client put it, in
      // its 2092-byte request, and its result is the run's.
      const std::string request =
          ReadBytes(Folder() / terminal::OsUpdateLibraryStandIn::kRequestFile);
      ASSERT_EQ(request.size(), 2092u) << output;
      std::u16string path;
      for (std::size_t i = 8; i + 1 < request.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(static_cast<std::uint8_t>(request[i]) |
                                                 static_cast<std::uint8_t>(request[i + 1]) << 8);
        if (c == 0) break;
        path += c;
      }
      EXPECT_EQ(std::string(path.begin(), path.end()), "\\Temp\\nk.bin");
      EXPECT_TRUE(DeviceFile(L"\\Temp\\nk.bin") ==
                  ReadBytes(project.parent_path() / "images" / "nk.bin"));
      EXPECT_TRUE(HasEvent("mira MIRA_UpdateOS \\Temp\\nk.bin returns " +
                           std::to_string(s.fails ? s.code : 0)))
          << output;
      break;
    }
  }
}

constexpr auto kStream = Road::kStreamDriver;
constexpr auto kLibrary = Road::kLibrary;
constexpr auto kPy = Server::kPyftpdlib;
constexpr auto kVs = Server::kVsftpd;

// Per build: its device type and the client folder the generation gives it,
// the road it takes, a system it runs on, and the server; once healthy,
// once where the update must fail.
INSTANTIATE_TEST_SUITE_P(
    Builds, Road14,
    ::testing::Values(
        Scenario{"rlift_a_hands_off", "rlift-a", "Corvane", "\\Temp", Road::kLoaderHandoff, 5, 1,
                 kPy, false, 0},
        Scenario{"rlift_a_list_not_writable", "rlift-a", "Corvane", "\\Temp", Road::kLoaderHandoff,
                 5, 1, kPy, true, -924},
        Scenario{"rlift_b_flashes", "rlift-b", "DRX7_CE", "\\temp", kStream, 7, 0, kVs, false, 0},
        Scenario{"rlift_b_erase_fails", "rlift-b", "DRX7_CE", "\\temp", kStream, 7, 0, kVs, true,
                 -915},
        Scenario{"rlift_c_flashes", "rlift-c", "KT7740", "\\temp", kStream, 7, 0, kPy, false, 0},
        Scenario{"rlift_c_erase_fails", "rlift-c", "KT7740", "\\temp", kStream, 7, 0, kPy, true,
                 -915},
        Scenario{"rlift_d_updates_os", "rlift-d", "415", "\\Temp", Road::kOsUpdate, 5, 1, kVs,
                 false, 0},
        Scenario{"rlift_d_os_update_refused", "rlift-d", "415", "\\Temp", Road::kOsUpdate, 5, 1,
                 kVs, true, -5},
        Scenario{"rlift_e_flashes", "rlift-e", "KT5300_CE6", "\\temp", kStream, 6, 0, kVs, false,
                 0},
        Scenario{"rlift_e_erase_fails", "rlift-e", "KT5300_CE6", "\\temp", kStream, 6, 0, kVs, true,
                 -915},
        Scenario{"rlift_f_flashes", "rlift-f", "KT61", "\\Temp", kStream, 6, 0, kPy, false, 0},
        Scenario{"rlift_f_erase_fails", "rlift-f", "KT61", "\\Temp", kStream, 6, 0, kPy, true,
                 -915},
        Scenario{"rlift_g_flashes", "rlift-g", "YQ4P", "\\temp", kStream, 7, 0, kPy, false, 0},
        Scenario{"rlift_g_erase_fails", "rlift-g", "YQ4P", "\\temp", kStream, 7, 0, kPy, true,
                 -915},
        Scenario{"rlift_h_flashes", "rlift-h", "6161", "\\temp", kLibrary, 5, 0, kPy, false, 0},
        Scenario{"rlift_h_erase_fails", "rlift-h", "6161", "\\temp", kLibrary, 5, 0, kPy, true,
                 -915},
        Scenario{"rlift_i_flashes", "rlift-i", "KT1200", "\\windows", kLibrary, 4, 2, kPy, false,
                 0},
        Scenario{"rlift_i_erase_fails", "rlift-i", "KT1200", "\\windows", kLibrary, 4, 2, kPy, true,
                 -915},
        Scenario{"rlift_j_flashes", "rlift-j", "KT4150", "\\windows", kLibrary, 6, 0, kVs, false,
                 0},
        Scenario{"rlift_j_erase_fails", "rlift-j", "KT4150", "\\windows", kLibrary, 6, 0, kVs, true,
                 -915},
        Scenario{"rlift_k_flashes", "rlift-k", "KT4100", "\\windows", kLibrary, 5, 0, kPy, false,
                 0},
        Scenario{"rlift_k_erase_fails", "rlift-k", "KT4100", "\\windows", kLibrary, 5, 0, kPy, true,
                 -915},
        Scenario{"rlift_l_flashes", "rlift-l", "RX410", "\\windows", kLibrary, 4, 2, kPy, false, 0},
        Scenario{"rlift_l_erase_fails", "rlift-l", "RX410", "\\windows", kLibrary, 4, 2, kPy, true,
                 -915},
        Scenario{"rlift_m_flashes", "rlift-m", "RX420", "\\windows", kLibrary, 6, 0, kPy, false, 0},
        Scenario{"rlift_m_erase_fails", "rlift-m", "RX420", "\\windows", kLibrary, 6, 0, kPy, true,
                 -915},
        Scenario{"rlift_n_flashes", "rlift-n", "MX40", "\\windows", kLibrary, 5, 0, kPy, false, 0},
        Scenario{"rlift_n_erase_fails", "rlift-n", "MX40", "\\windows", kLibrary, 5, 0, kPy, true,
                 -915}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The builder's program folder as a new user finds it: for every device type
// of its catalogue, rlm (batch mode, no settings of its own yet) makes a
// package of the sample project that carries the device type's own client
// build and, where the build flashes through it, the flash library, where
// that build looks for them on the terminal.
struct DeviceTools {
  const char* device;
  const char* client_dir;    // what the generation dialog gives this device type
  const char* build;         // the client build the package must carry
  const char* client_path;   // its device path
  const char* library_path;  // RomScribe.dll's device path, or "" for none
};

void PrintTo(const DeviceTools& d, std::ostream* out) { *out << d.device; }

class SampleProgramFolder : public ::testing::TestWithParam<DeviceTools> {};

// Each "key=value" line of package_decode.py's output.
std::map<std::string, std::string> Fields(const std::string& decoded) {
  std::map<std::string, std::string> fields;
  std::size_t at = 0;
  while (at < decoded.size()) {
    const std::size_t end = std::min(decoded.find('\n', at), decoded.size());
    const std::string line = decoded.substr(at, end - at);
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
    at = end + 1;
  }
  return fields;
}

TEST_P(SampleProgramFolder, RlmMakesAPackageWithTheDeviceTypesOwnBuild) {
  const DeviceTools& d = GetParam();
  const fs::path programdir = fs::path(Env("ROMLIFT_BINARY_DIR")) / "programdir";
  ASSERT_TRUE(fs::exists(programdir / "rlm")) << "no program folder in this build";
  const fs::path work = MakeTempFolder(std::string("sample-folder-") + d.device);
  // A new user: an empty home, no builder settings anywhere.
  fs::create_directories(work / "home");
  setenv("HOME", (work / "home").c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("ROMLIFT_DESKTOP_REGISTRY");

  const fs::path project = work / "project";
  fs::copy(fs::path(Env("ROMLIFT_SOURCE_DIR")) / "builder" / "sample", project,
           fs::copy_options::recursive);
  std::string text = ReadBytes(project / "Sample.rlp");
  const auto at = text.find("Device = KT61");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, std::strlen("Device = KT61"), std::string("Device = ") + d.device);
  WriteBytes(project / "Sample.rlp", text);

  WriteBytes(work / "input", "");
  const int status = Spawn({(programdir / "rlm").string(), "-N", (project / "Sample.rlp").string(),
                            "-G", "-V", "1.0", "-C", d.client_dir, "-D"},
                           work / "input", work / "rlm.out");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadBytes(work / "rlm.out");
  ASSERT_EQ(Spawn({"/usr/bin/python3",
                   (fs::path(Env("ROMLIFT_SOURCE_DIR")) / "builder" / "core" / "tests" /
                    "package_decode.py")
                       .string(),
                   "apf", (project / "Sample.apf").string()},
                  work / "input", work / "apf.txt"),
            0)
      << ReadBytes(work / "apf.txt");
  auto fields = Fields(ReadBytes(work / "apf.txt"));
  // The decoder writes a "\" in a text as "\\".
  const auto unescaped = [](std::string value) {
    for (std::size_t i = value.find("\\\\"); i != std::string::npos; i = value.find("\\\\", i + 1))
      value.erase(i, 1);
    return value;
  };
  EXPECT_EQ(unescaped(fields["c0.devicePath"]), d.client_path);
  EXPECT_TRUE(
      unescaped(fields["installCommand"])
          .starts_with(std::string(d.client_path).substr(0, std::strlen(d.client_path) - 4) +
                       " -pSample "))
      << fields["installCommand"];
  // The client in the folder is the build itself, as a release ships it.
  const std::string build_folder = std::string(d.build).replace(5, 1, "_");
  const fs::path built =
      fs::path(Env("ROMLIFT_BINARY_DIR")) / "client" / "targets" / build_folder / d.build;
  const fs::path tool = programdir / "ROMLIFT Utilities" / d.device / "RomLiftUtility" /
                        (std::string(d.build) + ".exe");
  ASSERT_TRUE(fs::exists(tool)) << tool;
  const auto build_id = [&work](const fs::path& program) {
    Spawn({"/usr/bin/readelf", "-n", program.string()}, work / "input", work / "readelf.out");
    const std::string notes = ReadBytes(work / "readelf.out");
    const std::size_t found = notes.find("Build ID: ");
    return found == std::string::npos
               ? std::string()
               : notes.substr(found + 10, notes.find('\n', found) - found - 10);
  };
  EXPECT_FALSE(build_id(built).empty()) << built;
  EXPECT_EQ(build_id(tool), build_id(built)) << tool << " is not " << built;
  EXPECT_EQ(fields["c0.fileSize"], std::to_string(fs::file_size(tool)));
  std::string library;
  for (int i = 0; fields.contains("c" + std::to_string(i) + ".devicePath"); ++i) {
    const std::string path = unescaped(fields["c" + std::to_string(i) + ".devicePath"]);
    if (path.ends_with("RomScribe.dll")) library = path;
  }
  EXPECT_EQ(library, d.library_path);
  EXPECT_EQ(fs::exists(programdir / "ROMLIFT Utilities" / d.device / "RomLiftLibrary"),
            *d.library_path != '\0');
  fs::remove_all(work);
}

const DeviceTools kDeviceTools[] = {
    {"KT61", "\\Temp", "rlift-f", "\\windows\\rlift-f.exe", "\\Temp\\RomScribe.dll"},
    {"Corvane", "\\Temp", "rlift-a", "\\windows\\rlift-a.exe", ""},
    {"DRX7_CE", "\\temp", "rlift-b", "\\windows\\rlift-b.exe", "\\Temp\\RomScribe.dll"},
    {"KT7740", "\\temp", "rlift-c", "\\windows\\rlift-c.exe", "\\Temp\\RomScribe.dll"},
    {"415", "\\Temp", "rlift-d", "\\windows\\rlift-d.exe", ""},
    {"KT5300_CE6", "\\temp", "rlift-e", "\\windows\\rlift-e.exe", "\\Temp\\RomScribe.dll"},
    {"YQ4P", "\\temp", "rlift-g", "\\windows\\rlift-g.exe", "\\Temp\\RomScribe.dll"},
    {"6161", "\\temp", "rlift-h", "\\temp\\rlift-h.exe", "\\temp\\RomScribe.dll"},
    {"KT1200", "\\windows", "rlift-i", "\\windows\\rlift-i.exe", "\\windows\\RomScribe.dll"},
    {"KT4150", "\\windows", "rlift-j", "\\windows\\rlift-j.exe", "\\windows\\RomScribe.dll"},
    {"KT4100", "\\windows", "rlift-k", "\\windows\\rlift-k.exe", "\\windows\\RomScribe.dll"},
    {"RX410", "\\windows", "rlift-l", "\\windows\\rlift-l.exe", "\\windows\\RomScribe.dll"},
    {"RX420", "\\windows", "rlift-m", "\\windows\\rlift-m.exe", "\\windows\\RomScribe.dll"},
    {"MX40", "\\windows", "rlift-n", "\\windows\\rlift-n.exe", "\\windows\\RomScribe.dll"}};

INSTANTIATE_TEST_SUITE_P(DeviceTypes, SampleProgramFolder, ::testing::ValuesIn(kDeviceTools),
                         [](const auto& test_case) {
                           return std::string(test_case.param.device).insert(0, "device_");
                         });

// The table above covers every device type of the shipped catalogue, and
// no other.
TEST(SampleProgramFolderCatalogue, EveryDeviceTypeHasARowAbove) {
  std::ifstream catalogue(fs::path(Env("ROMLIFT_BINARY_DIR")) / "programdir" / "rlm.ini");
  ASSERT_TRUE(catalogue) << "no program folder in this build";
  std::vector<std::string> sections;
  for (std::string line; std::getline(catalogue, line);) {
    if (line.starts_with("[")) sections.push_back(line.substr(1, line.find(']') - 1));
  }
  std::vector<std::string> rows;
  for (const auto& row : kDeviceTools) rows.push_back(row.device);
  std::sort(sections.begin(), sections.end());
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(sections, rows);
}

}  // namespace
}  // namespace road14
