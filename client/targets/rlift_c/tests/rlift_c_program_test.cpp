// rlift-c as a process on a simulated CE 7 terminal, fetching its package
// from a local FTP server (pyftpdlib) that behaves or misbehaves: every row
// of the build's failure table as the person at the terminal sees it (the
// status lines, the lights that blink until the LED error is acknowledged,
// whether the job runs again) and the exit code, read back from the
// terminal's event log.  The person acknowledges each LED error 3 s after
// it shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "client/net/tests/net_test_support.h"
#include "platform/device/terminal/notification_leds.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/tests/temp_folder.h"
#include "platform/device/terminal/text.h"

namespace client::targets {
namespace {

namespace terminal = platform::device::terminal;
using client::core::testing::ReadBytes;
using client::core::testing::ServerProcess;
using client::core::testing::WriteBytes;

constexpr std::int64_t kAcknowledgeMs = 3000;
constexpr std::int64_t kBlinkCycleMs = 1000;
// The program runs with its clock standing while its threads work, so every
// wait ends at its deadline; the slack is a margin, not the host's speed.
constexpr std::int64_t kSlackMs = 100;

const std::set<std::uint32_t> kAll{4, 5, 6};
const std::set<std::uint32_t> kConnectionLed{5};
const std::set<std::uint32_t> kBatteryLed{4};
const std::set<std::uint32_t> kSpaceLed{6};

struct ServedFile {
  std::string name;
  int type;
  std::size_t size;    // on the server
  std::size_t listed;  // in the response file
  bool on_server = true;
};

struct ProgramCase {
  const char* name;
  std::vector<ServedFile> files = {};
  std::vector<std::string> server_faults = {};  // pyftpdlib script options
  bool server_up = true;
  std::string options = {};     // after -pPKG
  std::string password = "pw";  // the terminal's
  std::uint32_t ac = 1;
  std::uint32_t battery_percent = 100;
  std::int32_t driver_status = 0;
  std::int32_t driver_action = 0;
  bool driver_fails_to_load = false;
  int exit_code = 0;
  // Status lines ("line1 | line2") shown when each LED error starts.
  std::vector<std::string> status_at_errors = {};
  // The lights each LED error blinks, in order.
  std::vector<std::set<std::uint32_t>> blinking = {};
  int runs = 1;  // "ALLOCATING" shown once per run of the job
  // RETR commands the server got (when not -1).
  int retrs = -1;
  std::vector<std::string> reboots = {};
  std::string cold_boot_buffer = {};  // the buffer's size traced before a cold boot
  // The longest wait of the job after the last acknowledgement, besides
  // the blinker's last cycle (the 2000 ms after a failed update).
  std::int64_t wait_after_last_error_ms = 0;
};

void PrintTo(const ProgramCase& c, std::ostream* out) { *out << c.name; }

class RliftCProgramTest : public ::testing::TestWithParam<ProgramCase> {
 protected:
  void Run(const ProgramCase& c) {
    const auto root = temp_.path() / "server";
    std::filesystem::create_directories(root / "pkgs" / "PKG");
    std::string response;
    for (const auto& file : c.files) {
      if (file.on_server) {
        std::string bytes(file.size, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) {
          bytes[i] = static_cast<char>(i * 13 + (i >> 9));
        }
        WriteBytes(root / "pkgs" / "PKG" / file.name, bytes);
      }
      response += "-t" + std::to_string(file.type) + " -f" + file.name + " -s" +
                  std::to_string(file.listed) + "\r\n";
    }
    std::string port = "1";  // nothing listens there
    std::unique_ptr<ServerProcess> ftp;
    if (c.server_up) {
      const char* script = std::getenv("FTP_SERVER_SCRIPT");
      ASSERT_NE(script, nullptr);
      std::vector<std::string> argv{"/usr/bin/python3",
                                    script,
                                    "--root",
                                    root.string(),
                                    "--port-file",
                                    (temp_.path() / "port").string(),
                                    "--user",
                                    "term",
                                    "--password",
                                    "pw",
                                    "--log",
                                    (temp_.path() / "commands.log").string()};
      argv.insert(argv.end(), c.server_faults.begin(), c.server_faults.end());
      ftp = std::make_unique<ServerProcess>(argv);
      port = ftp->WaitForPortFile(temp_.path() / "port");
      ASSERT_FALSE(port.empty());
    }
    folder_ = temp_.path() / "terminal";
    terminal::DeviceProfile profile = terminal::DeviceProfile::Default();
    profile.os_major = 7;
    profile.ac_line_status = c.ac;
    profile.battery_percent = c.battery_percent;
    std::string error;
    ASSERT_TRUE(terminal::Terminal::Create(folder_, profile, &error)) << error;
    {
      auto device = terminal::Terminal::Open(folder_, &error);
      ASSERT_TRUE(device) << error;
      const std::wstring key = L"HKLM\\SOFTWARE\\VELTRAK";
      auto& registry = device->registry();
      ASSERT_TRUE(registry.SetString(key, L"SERVERIP", L"127.0.0.1"));
      ASSERT_TRUE(registry.SetString(key, L"PACKAGEDIR", L"/pkgs"));
      ASSERT_TRUE(registry.SetString(key, L"FTPUSER", L"term"));
      ASSERT_TRUE(registry.SetString(key, L"FTPPASSWORD", terminal::FromUtf8(c.password)));
      ASSERT_TRUE(registry.SetString(key, L"FTPPORT", terminal::FromUtf8(port)));
      ASSERT_TRUE(registry.SetString(key, L"PASSIVEMODE", L"1"));
      ASSERT_TRUE(device->files().WriteFile(L"\\windows\\PKG.txt", response));
      terminal::DriverScript script;
      script.default_status = c.driver_status;
      script.default_action = c.driver_action;
      script.activate_fails = c.driver_fails_to_load;
      ASSERT_TRUE(device->SaveDriverScript(script));
    }
    // The program's clock stands while its threads work: how slowly a busy
    // host runs them shows in no light's timing.
    const std::string command =
        "ROMLIFT_TERMINAL='" + folder_.string() +
        "' ROMLIFT_CLOCK=stands ROMLIFT_ACKNOWLEDGE_MS=" + std::to_string(kAcknowledgeMs) +
        " '" RLIFT_C_PATH "' -pPKG " + c.options + " >'" + (temp_.path() / "out").string() +
        "' 2>&1";
    std::system(command.c_str());
    output_ = ReadBytes(temp_.path() / "out");
    device_ = terminal::Terminal::Open(folder_, &error);
    ASSERT_TRUE(device_) << error;
  }

  std::vector<std::string> Events(const std::string& source, const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& event : device_->events().ReadAll()) {
      if (event.source == source && event.text.starts_with(prefix)) {
        found.push_back(event.text);
      }
    }
    return found;
  }

  int ExitCode() const {
    auto exits = Events("rlift", "exit ");
    return exits.empty() ? 1 : std::stoi(exits.back().substr(5));
  }

  terminal::testing::TempFolder temp_;
  std::filesystem::path folder_;
  std::unique_ptr<terminal::Terminal> device_;
  std::string output_;
};

// One LED error as the event log tells it: the status lines up when it
// showed, and when the person acknowledged it.
struct LedError {
  std::string status;
  std::int64_t acknowledged_ms = 0;
};

TEST_P(RliftCProgramTest, StatusLightsAndExitCode) {
  const ProgramCase& c = GetParam();
  Run(c);
  if (HasFatalFailure()) {
    return;
  }
  EXPECT_EQ(ExitCode(), c.exit_code) << output_;

  std::vector<LedError> errors;
  std::string status;
  int runs = 0;
  for (const auto& event : device_->events().ReadAll()) {
    if (event.source != "rlift") {
      continue;
    }
    if (event.text.starts_with("status ")) {
      status = event.text.substr(7);
      runs += status.starts_with("ALLOCATING") ? 1 : 0;
    } else if (event.text == "messagebox \"Update Error\" \"Acknowledge LED Error\"") {
      errors.push_back({status, -1});
    } else if (event.text.starts_with("messagebox answered 1 \"Update Error\" at ")) {
      ASSERT_FALSE(errors.empty());
      errors.back().acknowledged_ms = std::stoll(event.text.substr(event.text.rfind(" at ") + 4));
    } else if (event.text.starts_with("messagebox ")) {
      ADD_FAILURE() << "rlift-c shows no box but its LED error: " << event.text;
    }
  }
  std::string statuses;
  for (const auto& text : Events("rlift", "status ")) {
    statuses += text + "\n";
  }
  SCOPED_TRACE("status lines:\n" + statuses);
  std::vector<std::string> shown;
  for (const auto& error : errors) {
    shown.push_back(error.status);
  }
  EXPECT_EQ(shown, c.status_at_errors) << output_;
  EXPECT_EQ(runs, c.runs) << output_;

  // Each LED error: its lights lit 500 ms and dark 500 ms from the moment
  // it shows until the acknowledgement, the others dark, and every light
  // dark within a cycle after it.
  const auto changes = terminal::ReadLedChanges(device_->events());
  std::string lights;
  for (const auto& change : changes) {
    lights += std::to_string(change.at_ms) + " " + std::to_string(change.led) + " " +
              terminal::LedModeName(change.mode) + "\n";
  }
  SCOPED_TRACE("lights:\n" + lights);
  ASSERT_EQ(errors.size(), c.blinking.size());
  for (std::size_t i = 0; i < errors.size(); ++i) {
    SCOPED_TRACE("LED error " + std::to_string(i + 1));
    // The box's wait and the blinker's first light start at the same time,
    // give or take the clock's slack.
    const std::int64_t shown_at = errors[i].acknowledged_ms - kAcknowledgeMs - kSlackMs;
    const std::int64_t until = errors[i].acknowledged_ms + kBlinkCycleMs + kSlackMs;
    std::map<std::uint32_t, std::vector<std::int64_t>> lit;
    std::map<std::uint32_t, std::vector<std::int64_t>> darkened;
    for (const auto& change : changes) {
      if (change.at_ms < shown_at || change.at_ms > until) {
        continue;
      }
      // Lights up after the acknowledgement are the next error's.
      if (change.mode == terminal::LedMode::kOn &&
          change.at_ms > errors[i].acknowledged_ms + kSlackMs) {
        continue;
      }
      (change.mode == terminal::LedMode::kOn ? lit : darkened)[change.led].push_back(change.at_ms -
                                                                                     shown_at);
      EXPECT_NE(change.mode, terminal::LedMode::kBlink)
          << "the driver's own blink mode is never used";
    }
    std::set<std::uint32_t> blinking;
    for (const auto& [led, times] : lit) {
      blinking.insert(led);
    }
    EXPECT_EQ(blinking, c.blinking[i]);
    for (std::uint32_t led : c.blinking[i]) {
      const auto& on = lit[led];
      ASSERT_GE(on.size(), 3u) << "LED " << led;
      for (std::size_t k = 0; k < on.size(); ++k) {
        EXPECT_NEAR(on[k] - on[0], static_cast<std::int64_t>(k) * kBlinkCycleMs, kSlackMs)
            << "LED " << led;
        EXPECT_TRUE(
            std::any_of(darkened[led].begin(), darkened[led].end(),
                        [&](std::int64_t at) { return std::abs(at - on[k] - 500) <= kSlackMs; }))
            << "LED " << led << " dark again 500 ms after " << on[k];
      }
      EXPECT_LE(on[0], 2 * kSlackMs) << "LED " << led << " lit as the error shows";
      EXPECT_LE(on.back() + 500, kAcknowledgeMs + kBlinkCycleMs + 2 * kSlackMs)
          << "dark within a cycle of the acknowledgement";
    }
  }
  // After the last LED error nothing lights again; the end switches every
  // light off.
  if (!errors.empty()) {
    for (const auto& change : changes) {
      if (change.at_ms > errors.back().acknowledged_ms + kBlinkCycleMs + kSlackMs) {
        EXPECT_EQ(change.mode, terminal::LedMode::kOff)
            << "LED " << change.led << " at " << change.at_ms;
      }
    }
  }
  ASSERT_GE(changes.size(), 3u);
  for (std::size_t i = changes.size() - 3; i < changes.size(); ++i) {
    EXPECT_EQ(changes[i].mode, terminal::LedMode::kOff);
  }
  // The end comes on the program's clock when the last waits after the
  // acknowledgement are over, not later: the clock moves only to deadlines
  // its threads wait for, also in the moment a thread ends and the one that
  // joins it has not run yet.  (A run that succeeds after its last LED
  // error has the whole job's waits after it.)
  if (!errors.empty() && c.exit_code != 0) {
    EXPECT_LE(changes.back().at_ms, errors.back().acknowledged_ms +
                                        std::max(kBlinkCycleMs, c.wait_after_last_error_ms) +
                                        kSlackMs)
        << "the lights go off at the end";
  }

  if (c.retrs >= 0) {
    int retrs = 0;
    const std::string log = ReadBytes(temp_.path() / "commands.log");
    for (std::size_t at = 0; (at = log.find("RETR\n", at)) != std::string::npos; ++at) {
      ++retrs;
    }
    EXPECT_EQ(retrs, c.retrs) << log;
  }
  EXPECT_EQ(Events("rsx1", "reboot"), c.reboots);
  const std::string debug = ReadBytes(folder_ / "debug.log");
  if (!c.cold_boot_buffer.empty()) {
    EXPECT_NE(debug.find("g_abuffers[0].dwSize = " + c.cold_boot_buffer), std::string::npos)
        << debug;
  }
  EXPECT_EQ(debug.find("rlift "), std::string::npos)
      << "rlift-c traces only its flash back-end layer";
}

INSTANTIATE_TEST_SUITE_P(
    FailureTable, RliftCProgramTest,
    ::testing::Values(
        ProgramCase{
            .name = "Success", .files = {{"nk.bin", 0, 70000, 70000}}, .options = "-y3", .runs = 1},
        ProgramCase{.name = "ServerUnreachableNeverRetried",
                    .files = {{"nk.bin", 0, 7000, 7000}},
                    .server_up = false,
                    .options = "-y3",
                    .exit_code = -811,
                    .status_at_errors = {"ERROR CONNECTING | [-811]"},
                    .blinking = {kConnectionLed}},
        ProgramCase{.name = "LoginRefused",
                    .files = {{"nk.bin", 0, 7000, 7000}},
                    .options = "-y3",
                    .password = "wrong",
                    .exit_code = -807,
                    .status_at_errors = {"ERROR CONNECTING | [-807]"},
                    .blinking = {kConnectionLed}},
        // The retry count is set back at each LED error, so a transfer that
        // keeps breaking is tried again and again, resuming where it broke.
        ProgramCase{.name = "BrokenTransferRunsAgainAtTheFailedEntry",
                    .files = {{"nk.bin", 0, 300000, 300000}},
                    .server_faults = {"--drop-after", "60000", "--fault-times", "3"},
                    .options = "-y1",
                    .status_at_errors = {"ERROR LOADING | [-813]", "ERROR LOADING | [-813]",
                                         "ERROR LOADING | [-813]"},
                    .blinking = {kAll, kAll, kAll},
                    .runs = 1,
                    .retrs = 4},
        ProgramCase{.name = "BrokenTransferWithoutRetriesEnds",
                    .files = {{"nk.bin", 0, 300000, 300000}},
                    .server_faults = {"--drop-after", "100000"},
                    .options = "-y0",
                    .exit_code = -813},
        ProgramCase{.name = "FileNotOnTheServer",
                    .files = {{"nk.bin", 0, 7000, 7000, false}},
                    .options = "-y3",
                    .exit_code = -908,
                    .status_at_errors = {"FILE ACCESS ERROR | nk.bin"},
                    .blinking = {kAll}},
        ProgramCase{.name = "LowBatteryNoDialog",
                    .files = {{"nk.bin", 0, 7000, 7000}},
                    .options = "-y3",
                    .ac = 0,
                    .battery_percent = 40,
                    .exit_code = -902,
                    .status_at_errors = {"Loading 6K bytes | 6K bytes loaded"},
                    .blinking = {kBatteryLed}},
        ProgramCase{.name = "ActualSizeDiffers",
                    .files = {{"nk.bin", 0, 7000, 7100}},
                    .options = "-y3",
                    .exit_code = -907,
                    .status_at_errors = {"INVALID ACTUAL SIZE | [-907]"},
                    .blinking = {kAll}},
        ProgramCase{.name = "RegionNotWritten",
                    .files = {{"nk.bin", 0, 7000, 7000}},
                    .options = "-y3",
                    .driver_status = -1,
                    .exit_code = -915,
                    .status_at_errors = {"ERROR UPDATING | "},
                    .blinking = {kAll},
                    .wait_after_last_error_ms = 2000},
        ProgramCase{.name = "NoFlashBuffer",
                    .files = {{"nk.bin", 0, 7000, 7000}},
                    .options = "-y3",
                    .driver_fails_to_load = true,
                    .exit_code = -914,
                    .status_at_errors = {"ERROR ALLOCATING | 7000 bytes"},
                    .blinking = {kSpaceLed}},
        // An archive that does not install is told twice: for the archive,
        // then for the entry.
        ProgramCase{.name = "ArchiveNotInstalled",
                    .files = {{"apps.gar", 5, 400, 400}, {"plat.bin", 4, 800, 800}},
                    .options = "-y3",
                    .exit_code = -915,
                    .status_at_errors = {"Updating APPL | [-923]", "ERROR UPDATING | [-923]"},
                    .blinking = {kAll, kAll},
                    .runs = 0,  // an archive first needs no flash buffer
                    .wait_after_last_error_ms = 2000},
        ProgramCase{.name = "TypeSixteenRefusedAtConfiguration",
                    .files = {{"x.bin", 16, 700, 700}},
                    .exit_code = -1,
                    .status_at_errors = {""},
                    .blinking = {kAll},
                    .runs = 0},
        // The launch line: a letter the build does not know is a
        // configuration error; -G is taken and shows nothing.
        ProgramCase{.name = "UnknownOptionLetter",
                    .files = {{"nk.bin", 0, 700, 700}},
                    .options = "-y3 -x",
                    .exit_code = -1,
                    .status_at_errors = {""},
                    .blinking = {kAll},
                    .runs = 0},
        ProgramCase{.name = "StartMessageOptionShowsNothing",
                    .files = {{"nk.bin", 0, 700, 700}},
                    .options = "-g -y3",
                    .runs = 1},
        ProgramCase{.name = "FileOnlyEntryFetchedNotFlashed",
                    .files = {{"dlo.dat", 99, 700, 700}, {"plat.bin", 4, 800, 800}},
                    .runs = 1},
        ProgramCase{.name = "ColdBootNowAllocatesItsBuffer",
                    .files = {{"nk.bin", 0, 7000, 7000}},
                    .driver_action = 3,
                    .runs = 1,
                    .reboots = {"reboot cold requested"},
                    .cold_boot_buffer = "0x1ffff"},
        ProgramCase{.name = "WarmBootAtTheEndOnce",
                    .files = {{"nk.bin", 0, 7000, 7000}},
                    .driver_action = 2,
                    .runs = 1,
                    .reboots = {"reboot warm (word 2) requested"}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace client::targets
