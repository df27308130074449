// A roll-out as it happens: terminals fetch a package while an operator
// deploys its next version into the same package folder.  The package
// builder rlm (batch mode) makes two versions of the sample project for the
// reference build rlift-f and deploys them to one FTP server (pyftpdlib);
// the agent's part (tools/main-job-agent.py) stages the package on
// simulated terminals, and rlift-f runs there as the agent starts it.  What
// each terminal wrote is read back from its flash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/net/tests/net_test_support.h"
#include "platform/desktop/tests/ftp_test_servers.h"
#include "platform/device/hardware/machine.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/text.h"

extern char** environ;

namespace rollout {
namespace {

namespace fs = std::filesystem;
namespace terminal = platform::device::terminal;
namespace hardware = platform::device::hardware;
using client::core::testing::MakeTempFolder;
using client::core::testing::ReadBytes;
using client::core::testing::WriteBytes;
using platform::desktop::testing::PyFtpServer;

// Where the flash bank at 0x9C000000 holds the sample's images.
constexpr std::size_t kOsOffset = 0x40000;        // nk.bin, for 0x9C040000
constexpr std::size_t kSplashOffset = 0x1200000;  // the splash, for 0x9D200000
constexpr int kPackageMissing = -920;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

fs::path Source() { return Env("ROMLIFT_SOURCE_DIR"); }
fs::path ProgramDir() { return fs::path(Env("ROMLIFT_BINARY_DIR")) / "programdir"; }

// Starts a program with an argument vector (never a shell) and `extra`
// variables on top of this process's environment; standard input from
// `input`, both output streams into `output`.  The process id, or -1.
pid_t Start(const std::vector<std::string>& args, const fs::path& input, const fs::path& output,
            const std::vector<std::string>& extra = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& variable : extra) envp.push_back(const_cast<char*>(variable.c_str()));
  for (char** variable = environ; *variable != nullptr; ++variable) envp.push_back(*variable);
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// The exit code of a started program, -1 when it did not end normally.
int Wait(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunProgram(const std::vector<std::string>& args, const fs::path& log,
               const std::string& input = "", const std::vector<std::string>& extra = {}) {
  const fs::path input_file = log.string() + ".in";
  WriteBytes(input_file, input);
  return Wait(Start(args, input_file, log, extra));
}

// One version of the package: the sample project in a folder of its own,
// its images changed (at their sizes) for every version but the first.
struct Version {
  std::string name;  // "1.0"
  fs::path project;  // its Sample.rlp
  std::string splash;
  std::string os;  // nk.bin as the flash holds it
};

// A CE .bin image with every data byte of its records changed and the
// records' checksums made to match: the same size, another image.
std::string ChangedBin(std::string bin, std::uint8_t mask) {
  auto u32 = [&bin](std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bin[at + i]);
    return value;
  };
  std::size_t at = 15;  // "B000FF\n", image start, image length
  while (at + 12 <= bin.size() && u32(at) != 0) {
    const std::uint32_t length = u32(at + 4);
    std::uint32_t sum = 0;
    for (std::size_t i = at + 12; i < at + 12 + length && i < bin.size(); ++i) {
      bin[i] = static_cast<char>(static_cast<std::uint8_t>(bin[i]) ^ mask);
      sum += static_cast<std::uint8_t>(bin[i]);
    }
    for (int i = 0; i < 4; ++i) bin[at + 8 + i] = static_cast<char>(sum >> (8 * i));
    at += 12 + length;
  }
  return bin;
}

class Rollout : public ::testing::Test {
 protected:
  Rollout() : work_(MakeTempFolder("rollout")) {
    setenv("ROMLIFT_DESKTOP_REGISTRY", (work_ / "desktop.reg").c_str(), 1);
  }
  ~Rollout() override { fs::remove_all(work_); }

  // Makes version `number` (1, 2, ...) of the sample package: its project
  // with `partitions` as its partition rows, generated with rlm.
  Version MakeVersion(int number, const std::string& partitions =
                                      "Splash(0) = images/logo.bmp\r\nOS(1) = images/nk.bin\r\n") {
    Version version;
    version.name = std::to_string(number) + ".0";
    const fs::path folder = work_ / ("v" + version.name);
    fs::copy(Source() / "builder" / "sample", folder, fs::copy_options::recursive);
    std::string text = ReadBytes(folder / "Sample.rlp");
    text = text.substr(0, text.find("[Partitions]")) + "[Partitions]\r\n" + partitions;
    WriteBytes(folder / "Sample.rlp", text);
    if (number > 1) {
      // Pixels and OS bytes of their own, at the first version's sizes.
      std::string bitmap = ReadBytes(folder / "images" / "logo.bmp");
      for (std::size_t i = 62; i < bitmap.size(); ++i)
        bitmap[i] = static_cast<char>(bitmap[i] ^ (0x11 * number));
      WriteBytes(folder / "images" / "logo.bmp", bitmap);
      WriteBytes(folder / "images" / "nk.bin",
                 ChangedBin(ReadBytes(folder / "images" / "nk.bin"),
                            static_cast<std::uint8_t>(0x5A + number)));
    }
    version.project = folder / "Sample.rlp";
    version.splash = ReadBytes(folder / "images" / "logo.bmp");
    const fs::path raw = folder / "nk.raw";
    EXPECT_EQ(RunProgram({"/usr/bin/srec_cat", (folder / "images" / "nk.bin").string(), "-msbin",
                          "-offset", "-0x9C040000", "-o", raw.string(), "-binary"},
                         folder / "srec_cat.log"),
              0)
        << ReadBytes(folder / "srec_cat.log");
    version.os = ReadBytes(raw);
    EXPECT_EQ(RunProgram({(ProgramDir() / "rlm").string(), "-N", version.project.string(), "-G",
                          "-V", version.name, "-C", "\\Temp", "-D"},
                         folder / "rlm-generate.log"),
              0)
        << ReadBytes(folder / "rlm-generate.log");
    return version;
  }

  std::vector<std::string> DeployCommand(const Version& version) const {
    return {(ProgramDir() / "rlm").string(),
            "-N",
            version.project.string(),
            "-D",
            "-F",
            "pkgs/",
            "-I",
            "1",
            "-S",
            "127.0.0.1:" + std::to_string(server_->Port()),
            "-U",
            "deployer",
            "-P",
            "s3cret-pass"};
  }

  int Deploy(const Version& version, const fs::path& log) {
    return RunProgram(DeployCommand(version), log);
  }

  void StartServer(const std::vector<std::string>& faults = {}) {
    fs::create_directories(root());
    server_ = std::make_unique<PyFtpServer>(root(), "", fs::path(), fs::path(), faults);
    ASSERT_TRUE(server_->Running());
  }

  // A new terminal of rlift-f's family whose agent points at the server.
  void MakeTerminal(const fs::path& folder) const {
    auto profile = terminal::DeviceProfile::Default();
    profile.os_major = 6;
    profile.os_minor = 0;
    profile.registry +=
        "[HKEY_LOCAL_MACHINE\\Drivers\\Active\\40]\n\"Name\"=\"SPI1:\"\n\"Hnd\"=dword:00004000\n";
    std::string error;
    ASSERT_TRUE(terminal::Terminal::Create(folder, profile, &error)) << error;
    auto device = terminal::Terminal::Open(folder, &error);
    ASSERT_TRUE(device) << error;
    const std::wstring key = L"HKLM\\SOFTWARE\\VELTRAK";
    auto& registry = device->registry();
    ASSERT_TRUE(registry.SetString(key, L"SERVERIP", L"127.0.0.1"));
    ASSERT_TRUE(registry.SetString(key, L"FTPPORT", std::to_wstring(server_->Port())));
    ASSERT_TRUE(registry.SetString(key, L"PACKAGEDIR", L"/pkgs"));
    ASSERT_TRUE(registry.SetString(key, L"FTPUSER", L"deployer"));
    ASSERT_TRUE(registry.SetString(key, L"FTPPASSWORD", L"s3cret-pass"));
    ASSERT_TRUE(registry.SetString(key, L"PASSIVEMODE", L"1"));
    ASSERT_TRUE(registry.SetString(key, L"TFTP", L"0"));
    const auto& files = device->files();
    ASSERT_TRUE(files.IsDirectory(L"\\Temp") || files.CreateDirectory(L"\\Temp"));
  }

  // The agent stages the package on the terminal: the install command it
  // would run, or nothing when the server held no whole package.
  std::optional<std::string> Stage(const fs::path& folder) const {
    const fs::path log = folder.string() + "-agent.log";
    const int code = RunProgram(
        {"/usr/bin/python3", (Source() / "tools" / "main-job-agent.py").string(), "127.0.0.1",
         std::to_string(server_->Port()), "deployer", "/pkgs/Sample.apd", folder.string()},
        log, "s3cret-pass\n");
    if (code != 0) return std::nullopt;
    std::string out = ReadBytes(log);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out.substr(out.rfind('\n') + 1);
  }

  // Starts the client the install command names, as the agent does.
  static pid_t StartClient(const fs::path& folder, const std::string& install,
                           const fs::path& log) {
    const std::string program = install.substr(0, install.find(' ')) + ".exe";
    std::string error;
    auto device = terminal::Terminal::Open(folder, &error);
    if (!device) return -1;
    const auto client = device->files().Resolve(terminal::FromUtf8(program));
    if (!client) return -1;
    WriteBytes(log.string() + ".in", "");
    return Start({client->string(), install.substr(install.find(' ') + 1)}, log.string() + ".in",
                 log, {"ROMLIFT_TERMINAL=" + folder.string(), "ROMLIFT_MODULE_PATH=" + program});
  }

  static std::string Events(const fs::path& folder) {
    std::string error;
    auto device = terminal::Terminal::Open(folder, &error);
    std::string out;
    if (!device) return error;
    for (const auto& event : device->events().ReadAll())
      out += event.source + " " + event.text + "\n";
    return out;
  }

  // The client's full exit code from the event log.
  static std::optional<std::int32_t> LoggedExitCode(const fs::path& folder) {
    std::string error;
    auto device = terminal::Terminal::Open(folder, &error);
    std::optional<std::int32_t> code;
    if (!device) return code;
    for (const auto& event : device->events().ReadAll()) {
      if (event.source == "rlift" && event.text.starts_with("exit "))
        code = std::stoi(event.text.substr(5));
    }
    return code;
  }

  static std::string FlashAt(const fs::path& folder, std::size_t offset, std::size_t size) {
    hardware::Machine machine(hardware::Machine::HardwareFolder(folder));
    const auto flash = machine.flash(0).contents();
    if (offset + size > flash.size()) return {};
    return std::string(flash.begin() + static_cast<std::ptrdiff_t>(offset),
                       flash.begin() + static_cast<std::ptrdiff_t>(offset + size));
  }

  fs::path root() const { return work_ / "server"; }

  fs::path work_;
  std::unique_ptr<PyFtpServer> server_;
};

// The exit status a code of the table leaves on Linux.
int LowByte(std::int32_t code) { return static_cast<int>(static_cast<std::uint32_t>(code) & 0xFF); }

// A terminal staged with 1.0 fetches its splash, then waits 3 s for its OS
// image while 2.0 (other images of the same sizes) is deployed: the run
// writes nothing of 2.0, ends with -920 and says why; the next run, staged
// with 2.0, writes 2.0 whole.
TEST_F(Rollout, ADeployBetweenTwoFetchesStopsTheRunAndTheNextRunWritesTheNewVersion) {
  const Version v1 = MakeVersion(1);
  const Version v2 = MakeVersion(2);
  ASSERT_NE(v1.splash, v2.splash);
  ASSERT_NE(v1.os, v2.os);
  ASSERT_EQ(v1.os.size(), v2.os.size());
  const fs::path requests = work_ / "retr.log";
  ASSERT_NO_FATAL_FAILURE(
      StartServer({"--pause-retr", "nk.bin", "3", "--retr-log", requests.string()}));
  ASSERT_EQ(Deploy(v1, work_ / "deploy-1.log"), 0) << ReadBytes(work_ / "deploy-1.log");

  const fs::path device = work_ / "terminal";
  ASSERT_NO_FATAL_FAILURE(MakeTerminal(device));
  const auto install = Stage(device);
  ASSERT_TRUE(install) << ReadBytes(device.string() + "-agent.log");
  fs::remove(requests);
  const pid_t client = StartClient(device, *install, work_ / "client-1.log");
  ASSERT_GT(client, 0);
  // The OS image is asked for: the deploy lands while the server waits.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ReadBytes(requests).find("Sample/nk.bin") == std::string::npos &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const int deployed = Deploy(v2, work_ / "deploy-2.log");
  const int first = Wait(client);
  const std::string first_output = ReadBytes(work_ / "client-1.log") + "\n" + Events(device);
  ASSERT_EQ(deployed, 0) << ReadBytes(work_ / "deploy-2.log");
  EXPECT_EQ(first, LowByte(kPackageMissing)) << first_output;
  EXPECT_EQ(LoggedExitCode(device), kPackageMissing) << first_output;
  EXPECT_NE(first_output.find("was replaced on the server while it was fetched"), std::string::npos)
      << first_output;
  EXPECT_TRUE(FlashAt(device, kSplashOffset, v1.splash.size()) == v1.splash) << first_output;
  EXPECT_FALSE(FlashAt(device, kOsOffset, v2.os.size()) == v2.os)
      << "the 2.0 OS was written after the 1.0 splash";

  // The agent stages the new version; the next run writes it whole.
  const auto again = Stage(device);
  ASSERT_TRUE(again) << ReadBytes(device.string() + "-agent.log");
  const int second = Wait(StartClient(device, *again, work_ / "client-2.log"));
  const std::string second_output = ReadBytes(work_ / "client-2.log") + "\n" + Events(device);
  EXPECT_EQ(second, 0) << second_output;
  EXPECT_TRUE(FlashAt(device, kSplashOffset, v2.splash.size()) == v2.splash) << second_output;
  EXPECT_TRUE(FlashAt(device, kOsOffset, v2.os.size()) == v2.os) << second_output;
}

// With the OS row before the splash row, the flash library reboots the
// terminal after the OS and the splash is never written: the run still
// ends 0, and the terminal's event log, as romlift-terminal shows it, names
// the entry that was not applied.
TEST_F(Rollout, ARebootBeforeTheLastEntryNamesTheEntriesNotApplied) {
  const Version v1 = MakeVersion(1, "OS(0) = images/nk.bin\r\nSplash(1) = images/logo.bmp\r\n");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_EQ(Deploy(v1, work_ / "deploy.log"), 0) << ReadBytes(work_ / "deploy.log");
  const fs::path device = work_ / "terminal";
  ASSERT_NO_FATAL_FAILURE(MakeTerminal(device));
  const auto install = Stage(device);
  ASSERT_TRUE(install) << ReadBytes(device.string() + "-agent.log");
  const int code = Wait(StartClient(device, *install, work_ / "client.log"));
  const fs::path shown = work_ / "events.txt";
  ASSERT_EQ(
      RunProgram({(fs::path(Env("ROMLIFT_BINARY_DIR")) / "tools" / "terminal" / "romlift-terminal")
                      .string(),
                  "events", device.string()},
                 shown),
      0)
      << ReadBytes(shown);
  const std::string events = ReadBytes(shown);
  EXPECT_EQ(code, 0) << ReadBytes(work_ / "client.log") << events;
  EXPECT_TRUE(FlashAt(device, kOsOffset, v1.os.size()) == v1.os) << events;
  EXPECT_FALSE(FlashAt(device, kSplashOffset, v1.splash.size()) == v1.splash) << events;
  EXPECT_NE(events.find("the reset after nk.bin left entries of the update job not applied: "
                        "logo.hex"),
            std::string::npos)
      << events;
}

// The fleet's own settings: the default suite runs the fixed seed below;
// the stage that runs the fuzzers sets ROMLIFT_ROLLOUT_SEED and more
// deploys.
struct FleetPlan {
  std::uint32_t seed = 47;
  int terminals = 20;
  int deploys = 10;
};

FleetPlan PlanFromEnvironment() {
  FleetPlan plan;
  if (const std::string seed = Env("ROMLIFT_ROLLOUT_SEED"); seed == "random")
    plan.seed = std::random_device{}();
  else if (!seed.empty())
    plan.seed = static_cast<std::uint32_t>(std::stoul(seed));
  if (const std::string deploys = Env("ROMLIFT_ROLLOUT_DEPLOYS"); !deploys.empty())
    plan.deploys = std::stoi(deploys);
  return plan;
}

// The codes a run of rlift-f may end with while its package is replaced
// under it: the job's codes of a missing package, a missing file, a wrong
// size, a broken connection or transfer, a longer image, a failed write, and
// no buffer (the agent staged a response file a deploy was rewriting).
bool IsTableCode(std::int32_t code) {
  for (const std::int32_t known : {-920, -908, -907, -811, -813, -901, -914, -915}) {
    if (code == known) return true;
  }
  return false;
}

// What a terminal holds in its two regions.
struct Regions {
  std::string splash;
  std::string os;
};

// 20 terminals fetch the package again and again while 1.0 and 2.0 are
// deployed in turn, some deploys cut by the server part way.  Every run
// either ends 0 with both images of the version the agent staged, or ends
// with a code of the table having written nothing of another version; once
// the deploys are over every terminal ends 0 with the last version whole.
TEST_F(Rollout, AFleetWritesOneWholeVersionPerRunWhileDeploysReplaceThePackage) {
  const FleetPlan plan = PlanFromEnvironment();
  const Version versions[2] = {MakeVersion(1), MakeVersion(2)};
  ASSERT_EQ(versions[0].splash.size(), versions[1].splash.size());
  const fs::path cut = work_ / "cut-store";
  ASSERT_NO_FATAL_FAILURE(
      StartServer({"--pause-retr", "nk.bin", "0.2", "--cut-store-file", cut.string()}));
  ASSERT_EQ(Deploy(versions[0], work_ / "deploy-first.log"), 0)
      << ReadBytes(work_ / "deploy-first.log");

  std::mutex report_mutex;
  std::string report;
  auto fail = [&](const std::string& text) {
    std::lock_guard lock(report_mutex);
    report += text + "\n";
  };
  std::atomic<bool> deploying{true};
  int last = 0;

  std::thread deployer([&] {
    std::mt19937 random(plan.seed);
    for (int i = 1; i <= plan.deploys; ++i) {
      // More than half a second between deploys: two of them never share
      // the second of a descriptor's MDTM stamp.
      std::this_thread::sleep_for(std::chrono::milliseconds(550 + random() % 250));
      const int index = i % 2;
      const bool cutting = i < plan.deploys && random() % 3 == 0;
      if (cutting) WriteBytes(cut, std::to_string(1 + random() % 4) + "\n");
      const fs::path log = work_ / ("deploy-" + std::to_string(i) + ".log");
      const int code = Deploy(versions[index], log);
      fs::remove(cut);
      if (!cutting && code != 0) fail("deploy " + std::to_string(i) + " failed: " + ReadBytes(log));
      if (code == 0) last = index;
    }
    deploying = false;
  });

  auto terminal_runs = [&](int number) {
    const fs::path device = work_ / ("terminal-" + std::to_string(number));
    MakeTerminal(device);
    const std::string name = "terminal " + std::to_string(number);
    for (int run = 0;; ++run) {
      const bool final_run = !deploying;
      const auto install = Stage(device);
      if (!install) {
        // No whole package on the server just now: the agent tries later.
        if (final_run) fail(name + ": the agent staged nothing after the deploys");
        if (final_run) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      std::string error;
      auto opened = terminal::Terminal::Open(device, &error);
      if (!opened) {
        fail(name + ": " + error);
        return;
      }
      const auto staged = opened->files()
                              .ReadFile(L"\\application\\veltrak\\pkg\\Sample.apd", 1 << 20)
                              .value_or("");
      opened.reset();
      const int staged_index = staged.find(std::string("2.0\0", 4)) == 2 ? 1 : 0;
      const Version& version = versions[staged_index];
      const Regions before{FlashAt(device, kSplashOffset, version.splash.size()),
                           FlashAt(device, kOsOffset, version.os.size())};
      const fs::path log = device.string() + "-run-" + std::to_string(run) + ".log";
      const int code = Wait(StartClient(device, *install, log));
      const Regions after{FlashAt(device, kSplashOffset, version.splash.size()),
                          FlashAt(device, kOsOffset, version.os.size())};
      const auto logged = LoggedExitCode(device);
      const std::string what = name + " run " + std::to_string(run) + " staged " + version.name +
                               " ended " + std::to_string(code) + " (" +
                               (logged ? std::to_string(*logged) : "no code") + ")";
      const bool splash_ok = after.splash == version.splash;
      const bool os_ok = after.os == version.os;
      if (code == 0) {
        if (!splash_ok || !os_ok)
          fail(what + ": ended 0 without both images of " + version.name + "\n" + Events(device));
      } else {
        if (!logged || !IsTableCode(*logged) || code != LowByte(*logged))
          fail(what + ": not a code of the table\n" + Events(device));
        if ((after.splash != before.splash && !splash_ok) || (after.os != before.os && !os_ok))
          fail(what + ": wrote an image that is not " + version.name + "'s\n" + Events(device));
      }
      if (final_run) {
        if (code != 0) fail(what + ": the run after the deploys failed\n" + Events(device));
        if (staged_index != last) fail(what + ": the agent did not stage the last version");
        return;
      }
    }
  };
  std::vector<std::thread> fleet;
  for (int number = 0; number < plan.terminals; ++number) fleet.emplace_back(terminal_runs, number);
  deployer.join();
  for (auto& thread : fleet) thread.join();
  EXPECT_EQ(report, "") << "seed " << plan.seed;
}

}  // namespace
}  // namespace rollout
