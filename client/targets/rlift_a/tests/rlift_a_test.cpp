// rlift-a as a process on the simulated terminal, fed by a pyftpdlib server
// on 127.0.0.1: the files it leaves for the boot-time loader, what it
// installs into \Application, and the order in which it tells the agent,
// arms the loader and reboots.  Also what its start-up and configuration
// refuse before anything is fetched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "builder/core/builder_state.h"
#include "builder/core/gar_writer.h"
#include "client/net/tests/net_test_support.h"
#include "client/targets/tests/terminal_process_fixture.h"
#include "platform/device/terminal/agent.h"
#include "platform/device/terminal/shell_library.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/text.h"

namespace client::targets {
namespace {

namespace terminal = platform::device::terminal;
using client::core::testing::PatternBytes;
using client::core::testing::ReadBytes;
using client::core::testing::WriteBytes;
using testing::PackageFile;

class RliftA : public testing::TerminalProcessFixture {
 protected:
  // A stored CAR made by gcab from a small tree: bin\tool.exe and
  // data\sub\x.dat.
  std::string MakeCar() {
    const auto tree = temp_.path() / "car-tree";
    std::filesystem::create_directories(tree / "bin");
    std::filesystem::create_directories(tree / "data" / "sub");
    WriteBytes(tree / "bin" / "tool.exe", PatternBytes(3000, 'a'));
    WriteBytes(tree / "data" / "sub" / "x.dat", PatternBytes(70000, 'k'));
    const auto car = temp_.path() / "app.car";
    const std::string command = "cd '" + tree.string() + "' && gcab -c '" + car.string() +
                                "' bin/tool.exe data/sub/x.dat >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return ReadBytes(car);
  }

  // A GAR made by the package builder's own archive writer from a small
  // tree: cfg.ini and docs\readme.txt (its records name them below
  // "\Application").
  std::string MakeGar() {
    const auto tree = temp_.path() / "gar-tree";
    std::filesystem::create_directories(tree / "docs");
    WriteBytes(tree / "cfg.ini", PatternBytes(900, 'i'));
    WriteBytes(tree / "docs" / "readme.txt", PatternBytes(150000, 'r'));
    const auto gar = temp_.path() / "tools.gar";
    builder::core::BuilderState state;
    EXPECT_EQ(builder::core::BuildGar(state, tree.string(), gar.string()), 0)
        << state.lastErrorText;
    return ReadBytes(gar);
  }

  // Every file below a device folder: its path below it in lower case, and
  // its bytes.
  std::map<std::string, std::string> Tree(const std::wstring& device_folder) {
    std::map<std::string, std::string> tree;
    auto host = Open()->files().Resolve(device_folder);
    if (!host || !std::filesystem::is_directory(*host)) return tree;
    for (const auto& item : std::filesystem::recursive_directory_iterator(*host)) {
      if (!item.is_regular_file()) continue;
      std::string name = std::filesystem::relative(item.path(), *host).generic_string();
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char ch) { return std::tolower(ch); });
      tree[name] = ReadBytes(item.path());
    }
    return tree;
  }

  // Serves `files` as package PKG and writes the terminal's response file.
  void Serve(const std::vector<PackageFile>& files) {
    std::string port;
    std::string response;
    ASSERT_NO_FATAL_FAILURE(ServePackage(files, &port, &response));
    MakeTerminal(5, 1);
    PointAtPackage(port, response);
  }

  void MakeTerminal(std::uint32_t major, std::uint32_t minor) {
    if (std::filesystem::exists(folder())) return;
    std::string error;
    terminal::DeviceProfile profile = terminal::DeviceProfile::Default();
    profile.os_major = major;
    profile.os_minor = minor;
    ASSERT_TRUE(terminal::Terminal::Create(folder(), profile, &error)) << error;
    auto device = Open();
    ASSERT_TRUE(device->files().CreateDirectory(L"\\Temp") ||
                device->files().IsDirectory(L"\\Temp"));
    terminal::AgentStandIn::Install(device->files(), true, true);
    terminal::ShellLibraryStandIn::Install(device->files(), true, true, 1);
  }

  // Runs rlift-a with the launch line `options`, handed over as one
  // argument as the agent does; its output.
  std::string Run(const std::string& options) {
    return TerminalProcessFixture::Run(RLIFT_A_PATH, options);
  }

  // The events that tell what the terminal did, "source text", in order.
  std::vector<std::string> Milestones() {
    std::vector<std::string> out;
    for (const auto& event : Open()->events().ReadAll()) {
      const std::string line = event.source + " " + event.text;
      // The shell's full-screen calls are the screens', not milestones.
      if (event.source == "shell" && !event.text.starts_with("ExitWindowsEx") &&
          !event.text.starts_with("reboot")) {
        continue;
      }
      if (event.source == "agent" || event.source == "kernel" || event.source == "shell" ||
          (event.source == "rlift" && event.text.starts_with("exit "))) {
        out.push_back(line);
      }
    }
    return out;
  }
};

const std::vector<std::string> kHandoffAndReboot{
    "agent PerformJobCompletion", "kernel KernelIoControl 0x01010134 in 01000000",
    "shell ExitWindowsEx(2, 0) returns 1", "shell reboot warm requested by ExitWindowsEx",
    "rlift exit 0"};

TEST_F(RliftA, TwoOsImagesAndACarFromFtpEndInTheLoaderHandoffAndAReboot) {
  const std::string nk1 = PatternBytes(300000, 'A');
  const std::string nk2 = PatternBytes(70001, 'Q');
  Serve({{"nk1.bin", 0, nk1}, {"app.car", 5, MakeCar()}, {"nk2.bin", 0, nk2}});
  const std::string output = Run("-pPKG -q\\Temp -y0");

  EXPECT_TRUE(DeviceFile(L"\\Temp\\nk1.bin") == nk1) << output;
  EXPECT_TRUE(DeviceFile(L"\\Temp\\nk2.bin") == nk2);
  EXPECT_EQ(DeviceFile(L"\\Temp\\pkgs.lst"), "nk1.bin\r\nnk2.bin\r\n");
  EXPECT_EQ(DeviceFile(L"\\Temp\\ULDRSETTINGS.CFG"), "[ULDR]\r\nAllowUpdateOnBattery = 0");
  EXPECT_EQ(DeviceFile(L"\\Temp\\veltrak.romlift"), "");
  EXPECT_FALSE(DeviceFile(L"\\Temp\\CleanPS.bin"));
  // The package was installed and its fetched file removed.
  EXPECT_TRUE(DeviceFile(L"\\Application\\bin\\tool.exe") == PatternBytes(3000, 'a'));
  EXPECT_TRUE(DeviceFile(L"\\Application\\data\\sub\\x.dat") == PatternBytes(70000, 'k'));
  EXPECT_FALSE(DeviceFile(L"\\Temp\\app.car"));
  EXPECT_EQ(Milestones(), kHandoffAndReboot) << output;
  // The status screen was made full screen through the shell.
  bool shell_full_screen = false;
  for (const auto& event : Open()->events().ReadAll()) {
    shell_full_screen =
        shell_full_screen || (event.source == "shell" && event.text == "SHFullScreen 0x2A");
  }
  EXPECT_TRUE(shell_full_screen);
}

// An application archive (GAR) beside a CAR between the OS images: both
// install into \Application where they stand in the list (the folder is
// cleared once, before the first), the OS images are handed to the loader,
// and the agent, the loader and the reboot follow in that order.
TEST_F(RliftA, OsImagesACarAndAGarFromFtp) {
  const std::string nk1 = PatternBytes(300000, 'A');
  const std::string nk2 = PatternBytes(70001, 'Q');
  MakeTerminal(5, 1);
  {
    auto device = Open();
    ASSERT_TRUE(device->files().CreateDirectory(L"\\Application") ||
                device->files().IsDirectory(L"\\Application"));
    ASSERT_TRUE(device->files().WriteFile(L"\\Application\\old.exe", "left from the last package"));
    // The package's inflate library, which the agent puts beside the
    // download folder's archives.
    ASSERT_TRUE(device->files().WriteFile(L"\\Temp\\zlibce.dll", "library"));
  }
  Serve({{"nk1.bin", 0, nk1},
         {"app.car", 5, MakeCar()},
         {"tools.gar", 5, MakeGar()},
         {"nk2.bin", 0, nk2}});
  const std::string output = Run("-pPKG -q\\Temp -y0");

  std::map<std::string, std::string> expected{{"bin/tool.exe", PatternBytes(3000, 'a')},
                                              {"data/sub/x.dat", PatternBytes(70000, 'k')},
                                              {"cfg.ini", PatternBytes(900, 'i')},
                                              {"docs/readme.txt", PatternBytes(150000, 'r')}};
  auto installed = Tree(L"\\Application");
  std::erase_if(installed, [](const auto& item) { return item.first.starts_with("veltrak/"); });
  EXPECT_EQ(installed.size(), expected.size()) << output;
  for (const auto& [name, bytes] : expected) {
    EXPECT_TRUE(installed.count(name) == 1 && installed[name] == bytes) << name << "\n" << output;
  }
  // The fetched archives are gone; the OS images wait for the loader.
  EXPECT_FALSE(DeviceFile(L"\\Temp\\app.car"));
  EXPECT_FALSE(DeviceFile(L"\\Temp\\tools.gar"));
  EXPECT_TRUE(DeviceFile(L"\\Temp\\nk1.bin") == nk1);
  EXPECT_TRUE(DeviceFile(L"\\Temp\\nk2.bin") == nk2);
  EXPECT_EQ(DeviceFile(L"\\Temp\\pkgs.lst"), "nk1.bin\r\nnk2.bin\r\n");
  EXPECT_EQ(Milestones(), kHandoffAndReboot) << output;
}

// The hand-off's options end to end: what is written, and whether the
// terminal is armed and rebooted.
struct HandoffCase {
  const char* name;
  const char* options;
  bool os_image;
  std::optional<std::string> list;
  std::optional<std::string> settings;
  bool clean_image;
  std::vector<std::string> milestones;
};

class RliftAHandoff : public RliftA, public ::testing::WithParamInterface<HandoffCase> {};

TEST_P(RliftAHandoff, FilesAndMilestones) {
  const HandoffCase& c = GetParam();
  std::vector<PackageFile> files{{"data.bin", 6, PatternBytes(5000, 'd')}};
  if (c.os_image) files.insert(files.begin(), {"nk.bin", 0, PatternBytes(9000, 'n')});
  Serve(files);
  const std::string output = Run(std::string("-pPKG -q\\Temp -y0 ") + c.options);
  EXPECT_EQ(DeviceFile(L"\\Temp\\pkgs.lst"), c.list) << output;
  EXPECT_EQ(DeviceFile(L"\\Temp\\ULDRSETTINGS.CFG"), c.settings);
  EXPECT_EQ(DeviceFile(L"\\Temp\\veltrak.romlift").has_value(), c.list.has_value());
  auto clean = DeviceFile(L"\\Temp\\CleanPS.bin");
  EXPECT_EQ(clean.has_value(), c.clean_image);
  if (clean && c.clean_image) {
    // srec_cat reads the image as a CE .bin and finds the record at 0x200.
    WriteBytes(temp_.path() / "clean.bin", *clean);
    const std::string command = "srec_cat '" + (temp_.path() / "clean.bin").string() +
                                "' -msbin -o - -binary > '" +
                                (temp_.path() / "clean.raw").string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string raw = ReadBytes(temp_.path() / "clean.raw");
    EXPECT_EQ(raw.substr(std::min<std::size_t>(raw.size(), 0x200)), "Clean PS");
  }
  // Every non-OS file stays in the download folder for what comes next.
  EXPECT_TRUE(DeviceFile(L"\\Temp\\data.bin") == PatternBytes(5000, 'd'));
  EXPECT_EQ(Milestones(), c.milestones);
}

INSTANTIATE_TEST_SUITE_P(
    Options, RliftAHandoff,
    ::testing::Values(
        HandoffCase{"OsImage", "", true, "nk.bin\r\n", "[ULDR]\r\nAllowUpdateOnBattery = 0", false,
                    kHandoffAndReboot},
        HandoffCase{"OnBatteryAllowed", "-2", true, "nk.bin\r\n",
                    "[ULDR]\r\nAllowUpdateOnBattery = 1", false, kHandoffAndReboot},
        HandoffCase{"OwnLoaderSettings", "-4", true, "nk.bin\r\n", std::nullopt, false,
                    kHandoffAndReboot},
        HandoffCase{"ClearStorageWithoutOsImage", "-o", false, "CleanPS.bin\r\n",
                    "[ULDR]\r\nAllowUpdateOnBattery = 0", true, kHandoffAndReboot},
        HandoffCase{"ClearStorageAfterOsImage", "-o -2 -4", true, "nk.bin\r\nCleanPS.bin\r\n",
                    std::nullopt, true, kHandoffAndReboot},
        HandoffCase{"NoOsImageNoLoader",
                    "",
                    false,
                    std::nullopt,
                    std::nullopt,
                    false,
                    {"agent PerformJobCompletion", "shell ExitWindowsEx(2, 0) returns 1",
                     "shell reboot warm requested by ExitWindowsEx", "rlift exit 0"}},
        HandoffCase{"NoRebootAtEnd",
                    "-#\"99 0 0\"",
                    true,
                    "nk.bin\r\n",
                    "[ULDR]\r\nAllowUpdateOnBattery = 0",
                    false,
                    {"agent PerformJobCompletion", "rlift exit 0"}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A package that cannot be installed fails the run with -915; with -5 the
// terminal reboots once the person has closed the failure display.
struct ArchiveFailureCase {
  const char* name;
  const char* options;
  std::vector<std::string> milestones;
};

class RliftAArchiveFailure : public RliftA,
                             public ::testing::WithParamInterface<ArchiveFailureCase> {};

TEST_P(RliftAArchiveFailure, RebootOnlyWhenAsked) {
  const ArchiveFailureCase& c = GetParam();
  Serve({{"nk.bin", 0, PatternBytes(9000, 'n')}, {"bad.car", 5, "MSCF but not a cabinet"}});
  const std::string output = Run(std::string("-pPKG -q\\Temp -y0 ") + c.options);
  EXPECT_NE(output.find("ERROR UPDATING | [-923]"), std::string::npos) << output;
  EXPECT_EQ(Milestones(), c.milestones) << output;
  // Nothing was handed to the loader.
  EXPECT_FALSE(DeviceFile(L"\\Temp\\pkgs.lst"));
}

INSTANTIATE_TEST_SUITE_P(
    Options, RliftAArchiveFailure,
    ::testing::Values(ArchiveFailureCase{"NoRebootByDefault", "", {"rlift exit -915"}},
                      ArchiveFailureCase{
                          "RebootWithFive",
                          "-5",
                          {"shell ExitWindowsEx(2, 0) returns 1",
                           "shell reboot warm requested by ExitWindowsEx", "rlift exit -915"}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Start-up and configuration in local mode (the files lie in \Temp\pkg):
// the OS versions that run, the option set and the entry check.
struct StartCase {
  const char* name;
  std::uint32_t os_major;
  std::uint32_t os_minor;
  const char* options;
  const char* response;
  int exit_code;
};

class RliftAStart : public RliftA, public ::testing::WithParamInterface<StartCase> {};

TEST_P(RliftAStart, ExitCode) {
  const StartCase& c = GetParam();
  MakeTerminal(c.os_major, c.os_minor);
  {
    auto device = Open();
    ASSERT_TRUE(device->files().CreateDirectory(L"\\Temp\\pkg"));
    ASSERT_TRUE(device->files().WriteFile(L"\\Temp\\pkg\\nk.bin", PatternBytes(4000, 'n')));
    ASSERT_TRUE(device->files().WriteFile(L"\\Temp\\pkg\\data.bin", PatternBytes(100, 'd')));
    ASSERT_TRUE(device->files().WriteFile(L"\\Temp\\resp.txt", c.response));
  }
  const std::string output =
      Run(std::string("-l -d\\Temp\\pkg\\ -r\\Temp\\resp.txt -q\\Temp -y0 ") + c.options);
  const auto milestones = Milestones();
  ASSERT_FALSE(milestones.empty()) << output;
  if (c.exit_code == -921 || c.exit_code == 0) {
    EXPECT_EQ(milestones.back(), "rlift exit " + std::to_string(c.exit_code)) << output;
  } else {
    // A configuration error is shown in its box; the process ends with -1.
    EXPECT_NE(output.find("Config error [" + std::to_string(c.exit_code) + "]"), std::string::npos)
        << output;
    EXPECT_EQ(milestones.back(), "rlift exit -1") << output;
  }
  // Local mode copies nothing and leaves no marker; a run that ended well
  // armed the loader for the image where it lies.
  EXPECT_FALSE(DeviceFile(L"\\Temp\\veltrak.romlift"));
  EXPECT_EQ(DeviceFile(L"\\Temp\\pkgs.lst").has_value(), c.exit_code == 0);
}

constexpr const char* kOsAndData = "-t0 -fnk.bin -s4000\r\n-t6 -fdata.bin -s100\r\n";

INSTANTIATE_TEST_SUITE_P(
    Configuration, RliftAStart,
    ::testing::Values(StartCase{"Os51Runs", 5, 1, "", kOsAndData, 0},
                      StartCase{"Os52Runs", 5, 2, "", kOsAndData, 0},
                      StartCase{"Os61Runs", 6, 1, "", kOsAndData, 0},
                      StartCase{"Os50Refused", 5, 0, "", kOsAndData, -921},
                      StartCase{"Os60Refused", 6, 0, "", kOsAndData, -921},
                      StartCase{"Os70Refused", 7, 0, "", kOsAndData, -921},
                      StartCase{"HashOneRefused", 5, 1, "-#\"1 0 0\"", kOsAndData, -909},
                      StartCase{"HashZeroClearsAttributes", 5, 1, "-#\"0 0 0\"", kOsAndData, 0},
                      StartCase{"HashTwoPollsTheBattery", 5, 1, "-#\"2 5 0\"", kOsAndData, 0},
                      StartCase{"LetterHRefused", 5, 1, "-h", kOsAndData, -909},
                      StartCase{"LetterNRefused", 5, 1, "-n", kOsAndData, -909},
                      StartCase{"OwnOptionsAccepted", 5, 1, "-2 -4 -5 -6 -o -j -7512 -8\"0\"",
                                kOsAndData, 0},
                      StartCase{"TypeEightRefused", 5, 1, "", "-t8 -fnk.bin -s4000\r\n", -913},
                      StartCase{"TypeNinetyNinePasses", 5, 1, "",
                                "-t0 -fnk.bin -s4000\r\n-t99 -fdata.bin -s100\r\n", 0},
                      StartCase{"PartitionTableAnywhere", 5, 1, "",
                                "-t0 -fnk.bin -s4000\r\n-t7 -fdata.bin -s100\r\n", 0},
                      StartCase{"SizeZeroRefused", 5, 1, "", "-t0 -fnk.bin -s0\r\n", -913}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace client::targets
