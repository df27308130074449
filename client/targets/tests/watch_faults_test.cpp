// The package watch of rlift-f against a misbehaving FTP server whose files
// never change: the agent staged the package's descriptor, the server holds
// the same one, and every fault of the network (a control connection that
// stops answering or is reset at each command in turn, a data connection cut,
// reset or stalled in each transfer in turn, a refused or broken MDTM or
// RETR of the descriptor, a single 550) is a load error that the automatic
// retry gets past: the run ends 0 with both images whole, or with the code
// the same fault gives a run that does not watch.  Only a real replacement
// (another descriptor, a new stamp, a descriptor gone on two connections)
// ends -920.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/job/tests/test_descriptor.h"
#include "client/net/tests/net_test_support.h"
#include "common/flash_update.h"
#include "platform/device/terminal/stream_driver.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/text.h"

namespace client::targets {
namespace {

namespace fs = std::filesystem;
namespace terminal = platform::device::terminal;
using client::core::testing::MakeTempFolder;
using client::core::testing::PatternBytes;
using client::core::testing::ReadBytes;
using client::core::testing::ServerProcess;
using client::core::testing::TestDescriptor;
using client::core::testing::WriteBytes;

constexpr int kPackageMissing = -920;

std::string Sha256(std::string bytes) {
  common::LARGE_BUFFER_ENTRY table[2] = {{bytes.data(), static_cast<std::uint32_t>(bytes.size())},
                                         {nullptr, 0}};
  common::LARGE_BUFFER_INFO info{static_cast<std::uint32_t>(bytes.size()), table};
  common::FLASH_UPDATE_REQUEST request{0, 0, 0, &info};
  return terminal::HashRequestImage(request).value_or("");
}

// The package PKG: an OS image and a splash, and its descriptor.
struct Package {
  std::string os = PatternBytes(70000, 5);
  std::string splash = PatternBytes(4096, 6);
  std::string descriptor = TestDescriptor("1.0", {"PKG/nk.bin", "PKG/logo.bin"});
};

// What one run of rlift-f left.
struct Outcome {
  std::optional<int> exit;           // the code of the event log's "exit" line
  std::vector<std::string> updates;  // the driver's "update ..." lines
  std::string commands;              // the server's log: one verb a line
  std::string report;                // output and events, for messages
};

struct RunPlan {
  std::vector<std::string> faults;  // the server's options
  bool watched = true;              // the agent staged the descriptor
  bool passive = true;
  std::optional<std::string> served_descriptor;  // another descriptor on the server
};

// One run in a folder of its own: a server with the faults, a terminal whose
// agent points at it (with the staged descriptor when watched), and rlift-f
// with three automatic retries and short network time-outs.
Outcome RunOnce(const fs::path& work, const Package& package, const RunPlan& plan) {
  const auto root = work / "server";
  fs::create_directories(root / "pkgs" / "PKG");
  WriteBytes(root / "pkgs" / "PKG" / "nk.bin", package.os);
  WriteBytes(root / "pkgs" / "PKG" / "logo.bin", package.splash);
  WriteBytes(root / "pkgs" / "PKG.apd", plan.served_descriptor.value_or(package.descriptor));
  Outcome outcome;
  const char* script = std::getenv("FTP_SERVER_SCRIPT");
  if (script == nullptr) {
    outcome.report = "FTP_SERVER_SCRIPT is not set";
    return outcome;
  }
  std::vector<std::string> argv{"/usr/bin/python3",
                                script,
                                "--root",
                                root.string(),
                                "--port-file",
                                (work / "port").string(),
                                "--user",
                                "term",
                                "--password",
                                "pw",
                                "--log",
                                (work / "commands.log").string()};
  argv.insert(argv.end(), plan.faults.begin(), plan.faults.end());
  ServerProcess server(argv);
  const std::string port = server.WaitForPortFile(work / "port");
  if (port.empty()) {
    outcome.report = "the server did not start";
    return outcome;
  }
  const auto folder = work / "terminal";
  std::string error;
  if (!terminal::Terminal::Create(folder, terminal::DeviceProfile::Default(), &error)) {
    outcome.report = error;
    return outcome;
  }
  {
    auto device = terminal::Terminal::Open(folder, &error);
    if (!device) {
      outcome.report = error;
      return outcome;
    }
    const std::wstring key = L"HKLM\\SOFTWARE\\VELTRAK";
    auto& registry = device->registry();
    registry.SetString(key, L"SERVERIP", L"127.0.0.1");
    registry.SetString(key, L"PACKAGEDIR", L"/pkgs");
    registry.SetString(key, L"FTPUSER", L"term");
    registry.SetString(key, L"FTPPASSWORD", L"pw");
    registry.SetString(key, L"FTPPORT", terminal::FromUtf8(port));
    registry.SetString(key, L"PASSIVEMODE", plan.passive ? L"1" : L"0");
    auto& files = device->files();
    files.WriteFile(L"\\windows\\PKG.txt", "-t0 -fnk.bin -s" + std::to_string(package.os.size()) +
                                               "\r\n-t2 -flogo.bin -s" +
                                               std::to_string(package.splash.size()) + "\r\n");
    if (plan.watched) {
      for (const wchar_t* made :
           {L"\\application", L"\\application\\veltrak", L"\\application\\veltrak\\pkg"}) {
        if (!files.IsDirectory(made)) files.CreateDirectory(made);
      }
      files.WriteFile(L"\\application\\veltrak\\pkg\\PKG.apd", package.descriptor);
    }
  }
  const std::string command = "ROMLIFT_NET_TIMEOUT_MS=1000 ROMLIFT_TERMINAL='" + folder.string() +
                              "' '" RLIFT_F_PATH "' -pPKG -y3 -z1 >'" + (work / "out").string() +
                              "' 2>&1";
  std::system(command.c_str());
  server.Stop();
  outcome.report = ReadBytes(work / "out");
  outcome.commands = ReadBytes(work / "commands.log");
  auto device = terminal::Terminal::Open(folder, &error);
  if (!device) {
    outcome.report += error;
    return outcome;
  }
  for (const auto& event : device->events().ReadAll()) {
    outcome.report += event.source + " " + event.text + "\n";
    if (event.source == "rlift" && event.text.starts_with("exit "))
      outcome.exit = std::stoi(event.text.substr(5));
    if (event.source == "rsx1" && event.text.starts_with("update ")) {
      outcome.updates.push_back(event.text);
    }
  }
  return outcome;
}

// Whether the run wrote both images whole, once each, in order.
bool WroteThePackage(const Outcome& outcome, const Package& package) {
  if (outcome.updates.size() != 2) return false;
  const std::string* images[] = {&package.os, &package.splash};
  for (std::size_t i = 0; i < 2; ++i) {
    if (outcome.updates[i].find(" size=" + std::to_string(images[i]->size()) +
                                " sha256=" + Sha256(*images[i]) + " status=0") == std::string::npos)
      return false;
  }
  return true;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A fault and a name for it.
struct Fault {
  std::string name;
  std::vector<std::string> options;
};

// The faults a run of the suite goes through, to keep it quick: in passive
// mode one in `passive_stride` (1: all), in active mode one in four, the
// two offset so that active mode takes some of those passive mode leaves;
// every one in both modes with ROMLIFT_WATCH_FAULTS=all.
std::vector<Fault> ForThisRun(std::vector<Fault> faults, bool passive,
                              std::size_t passive_stride = 2) {
  const char* all = std::getenv("ROMLIFT_WATCH_FAULTS");
  if (all != nullptr && std::string(all) == "all") return faults;
  const std::size_t stride = passive ? passive_stride : 4;
  std::vector<Fault> some;
  for (std::size_t i = passive ? 0 : 1; i < faults.size(); i += stride) some.push_back(faults[i]);
  return some;
}

// Runs every fault with the watch on, six at a time, each in a folder of
// its own; a run that does not end 0 with the package written is run again
// without the watch, and must end as that one does.  The failures found.
std::string EveryFaultEndsAsWithoutTheWatch(const fs::path& work, const Package& package,
                                            const std::vector<Fault>& faults, bool passive) {
  std::mutex mutex;
  std::string failures;
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < faults.size(); i = next++) {
      const Fault& fault = faults[i];
      const fs::path folder = work / ("fault-" + std::to_string(i));
      const Outcome watched =
          RunOnce(folder / "watched", package, {fault.options, true, passive, std::nullopt});
      std::string failure;
      if (watched.exit == 0) {
        if (!WroteThePackage(watched, package)) failure = "ended 0 without both images whole";
      } else {
        const Outcome plain =
            RunOnce(folder / "plain", package, {fault.options, false, passive, std::nullopt});
        if (!watched.exit || watched.exit != plain.exit) {
          failure = "ended " + (watched.exit ? std::to_string(*watched.exit) : "without a code") +
                    ", without the watch " +
                    (plain.exit ? std::to_string(*plain.exit) : "without a code");
        }
      }
      if (!failure.empty()) {
        std::lock_guard lock(mutex);
        failures += fault.name + ": " + failure + "\n" + watched.report + "\n";
      }
      fs::remove_all(folder);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) threads.emplace_back(worker);
  for (auto& thread : threads) thread.join();
  return failures;
}

class WatchUnderFaults : public ::testing::TestWithParam<bool> {
 protected:
  ~WatchUnderFaults() override { fs::remove_all(work_); }

  // The clean run with the watch on: the package written, the descriptor
  // read at the connect and after each fetch; the server's commands.
  std::vector<std::string> CleanCommands() {
    const Outcome clean = RunOnce(work_ / "clean", package_, {{}, true, GetParam(), std::nullopt});
    EXPECT_EQ(clean.exit, 0) << clean.report;
    EXPECT_TRUE(WroteThePackage(clean, package_)) << clean.report;
    const auto commands = Lines(clean.commands);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "MDTM"), 3) << clean.commands;
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "RETR"), 5) << clean.commands;
    fs::remove_all(work_ / "clean");
    return commands;
  }

  fs::path work_ = MakeTempFolder("watch-faults");
  Package package_;
};

// One suite a kind of fault, so that each runs on its own.
class ControlConnection : public WatchUnderFaults {};
class DataConnection : public WatchUnderFaults {};
class DescriptorAnswers : public WatchUnderFaults {};

// The control connection stops answering (`--silent`), or is reset
// (`--reset-on`), at each command of a clean run in turn.
std::vector<Fault> ControlFaults(const std::vector<std::string>& commands, const char* how) {
  std::vector<Fault> faults;
  std::map<std::string, int> seen;
  for (const auto& verb : commands) {
    const int occurrence = ++seen[verb];
    faults.push_back(
        {std::string(how) + " " + verb + " #" + std::to_string(occurrence),
         {how, verb, "--control-skip", std::to_string(occurrence - 1), "--control-faults", "1"}});
  }
  return faults;
}

TEST_P(ControlConnection, AControlConnectionThatStopsAnsweringAtEachCommand) {
  const auto faults = ControlFaults(CleanCommands(), "--silent");
  ASSERT_GT(faults.size(), 10u);
  EXPECT_EQ(
      EveryFaultEndsAsWithoutTheWatch(work_, package_, ForThisRun(faults, GetParam()), GetParam()),
      "");
}

TEST_P(ControlConnection, AControlConnectionResetAtEachCommand) {
  const auto faults = ControlFaults(CleanCommands(), "--reset-on");
  ASSERT_GT(faults.size(), 10u);
  EXPECT_EQ(
      EveryFaultEndsAsWithoutTheWatch(work_, package_, ForThisRun(faults, GetParam()), GetParam()),
      "");
}

// A data connection ends cleanly, breaks or stalls at the given offsets of
// each transfer of a file in turn.
std::vector<Fault> DataFaults(const std::string& name, int transfers,
                              const std::vector<std::size_t>& offsets) {
  std::vector<Fault> faults;
  for (int transfer = 0; transfer < transfers; ++transfer) {
    for (const char* how : {"--drop-after", "--reset-after", "--stall-after"}) {
      for (const std::size_t at : offsets) {
        faults.push_back(
            {name + " #" + std::to_string(transfer + 1) + " " + how + " " + std::to_string(at),
             {"--fault-file", name, "--fault-skip", std::to_string(transfer), how,
              std::to_string(at)}});
      }
    }
  }
  return faults;
}

// The descriptor's data at its start, middle and last byte, in each of its
// transfers.  Its data ended cleanly is a copy cut short that the server
// says is complete.
TEST_P(DataConnection, TheDescriptorsDataCutInEachTransfer) {
  const auto commands = CleanCommands();
  const auto faults =
      DataFaults("PKG.apd", static_cast<int>(std::count(commands.begin(), commands.end(), "MDTM")),
                 {0, package_.descriptor.size() / 2, package_.descriptor.size() - 1});
  EXPECT_EQ(
      EveryFaultEndsAsWithoutTheWatch(work_, package_, ForThisRun(faults, GetParam()), GetParam()),
      "");
}

// An image's data in its middle (the client's other fault tests go through
// the images' cuts at every point), now between the watch's reads.
TEST_P(DataConnection, AnImagesDataCut) {
  CleanCommands();
  auto faults = DataFaults("nk.bin", 1, {package_.os.size() / 2});
  const auto splash = DataFaults("logo.bin", 1, {0, package_.splash.size() - 1});
  faults.insert(faults.end(), splash.begin(), splash.end());
  EXPECT_EQ(
      EveryFaultEndsAsWithoutTheWatch(work_, package_, ForThisRun(faults, GetParam()), GetParam()),
      "");
}

// Each MDTM and each RETR of the descriptor in turn answered once with a
// refusal, a stamp that is not whole, or a 550.
TEST_P(DescriptorAnswers, ARefusedOrBrokenAnswerOnceAtEachRead) {
  const auto commands = CleanCommands();
  const int reads = static_cast<int>(std::count(commands.begin(), commands.end(), "MDTM"));
  std::vector<Fault> faults;
  for (int read = 1; read <= reads; ++read) {
    for (const char* answer :
         {"426 Connection closed; transfer aborted.", "450 Busy just now.",
          "502 Command not implemented.", "213 ", "213 2026121", "550 No such file."}) {
      faults.push_back({"MDTM #" + std::to_string(read) + " " + answer,
                        {"--answer", "MDTM", std::to_string(read), answer}});
    }
    for (const char* answer : {"450 Busy just now.", "550 No such file."}) {
      faults.push_back({"RETR PKG.apd #" + std::to_string(read) + " " + answer,
                        {"--answer", "RETR:PKG.apd", std::to_string(read), answer}});
    }
  }
  EXPECT_EQ(EveryFaultEndsAsWithoutTheWatch(work_, package_, ForThisRun(faults, GetParam(), 1),
                                            GetParam()),
            "");
}

const auto kModeName = [](const auto& mode) { return mode.param ? "Passive" : "Active"; };
INSTANTIATE_TEST_SUITE_P(Modes, ControlConnection, ::testing::Values(true, false), kModeName);
INSTANTIATE_TEST_SUITE_P(Modes, DataConnection, ::testing::Values(true, false), kModeName);
INSTANTIATE_TEST_SUITE_P(Modes, DescriptorAnswers, ::testing::Values(true, false), kModeName);

// What a replaced package is, and what is not: the run's code and the
// images it wrote.
struct ReplacementCase {
  const char* name;
  std::vector<std::string> faults;
  bool another_descriptor;  // the server holds 2.0 while 1.0 was staged
  int exit;
  std::size_t updates;  // images written
};

void PrintTo(const ReplacementCase& c, std::ostream* out) { *out << c.name; }

class Replacement : public ::testing::TestWithParam<ReplacementCase> {
 protected:
  ~Replacement() override { fs::remove_all(work_); }
  fs::path work_ = MakeTempFolder("watch-replaced");
};

TEST_P(Replacement, OnlyEvidenceEndsTheRunWithPackageMissing) {
  const ReplacementCase& c = GetParam();
  Package package;
  RunPlan plan{c.faults, true, true, std::nullopt};
  if (c.another_descriptor)
    plan.served_descriptor = TestDescriptor("2.0", {"PKG/nk.bin", "PKG/logo.bin"});
  const Outcome outcome = RunOnce(work_, package, plan);
  EXPECT_EQ(outcome.exit, c.exit) << outcome.report;
  EXPECT_EQ(outcome.updates.size(), c.updates) << outcome.report;
  const bool said_replaced =
      outcome.report.find("was replaced on the server while it was fetched") != std::string::npos;
  EXPECT_EQ(said_replaced, c.exit == kPackageMissing) << outcome.report;
  if (c.exit == 0) {
    EXPECT_TRUE(WroteThePackage(outcome, package)) << outcome.report;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Replacement,
    ::testing::Values(ReplacementCase{"AnotherDescriptorOnTheServer", {}, true, kPackageMissing, 0},
                      // The same bytes put up again after the first image was fetched.
                      ReplacementCase{"ANewStampReadWhole",
                                      {"--answer", "MDTM", "2+", "213 20300101000000"},
                                      false,
                                      kPackageMissing,
                                      0},
                      ReplacementCase{"GoneOnEveryConnection",
                                      {"--answer", "MDTM", "2+", "550 No such file."},
                                      false,
                                      kPackageMissing,
                                      0},
                      // A server without MDTM: the bytes alone are compared.
                      ReplacementCase{"AServerWithoutMdtm",
                                      {"--answer", "MDTM", "1+", "502 Command not implemented."},
                                      false,
                                      0,
                                      2},
                      ReplacementCase{"ASingle550OnTheDescriptorsMdtm",
                                      {"--answer", "MDTM", "2", "550 No such file."},
                                      false,
                                      0,
                                      2},
                      ReplacementCase{"ASingle550OnTheDescriptorsRetr",
                                      {"--answer", "RETR:PKG.apd", "3", "550 No such file."},
                                      false,
                                      0,
                                      2}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace client::targets
