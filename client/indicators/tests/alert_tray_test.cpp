// Stopping and restarting AlertTray as each build does, against the
// terminal's applications: one that closes when asked, one that ignores the
// request, one that hangs; access checks; more processes than the table
// holds.
#include "client/indicators/alert_tray.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/device/terminal/event_log.h"

namespace client::indicators {
namespace {

namespace terminal = platform::device::terminal;
using terminal::CloseAnswer;
using terminal::Milliseconds;

// Gives each test a simulated clock whose elapsed milliseconds the tests read from clock_.Now(),
// an event log in a fresh folder, and the terminal's applications writing their events to that
// log.
class AlertTrayTest : public ::testing::Test {
 protected:
  // Binds the test's own thread to the simulated clock, as every thread that uses the clock must
  // be bound.
  AlertTrayTest() { main_.Bind(); }
  void SetUp() override {
    // The folder name carries the process id so concurrent test processes don't share it; anything
    // left over from an earlier run is removed first.
    folder_ =
        std::filesystem::path(::testing::TempDir()) / ("alert_tray_" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    events_ = std::make_unique<terminal::EventLog>(folder_ / "events.log");
    apps_ = std::make_unique<terminal::DeviceApplications>(events_.get(), clock_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::uint32_t LaunchAlertTray(CloseAnswer answer, std::vector<std::uint32_t> refused = {},
                                const wchar_t* exe = L"AlertTray.exe") {
    // Each copy gets window class AlertTrayWnd and exits 200 ms after a close request it honours,
    // as closes_when_asked shows; `refused` lists access masks its open refuses.
    return apps_->Launch({exe, L"AlertTrayWnd", answer, Milliseconds(200), std::move(refused)});
  }
  bool Running(std::uint32_t id) {
    const auto snapshot = apps_->Snapshot();
    // value() throws when the snapshot fails, so snapshots must work again before this is called.
    for (const auto& process : snapshot.value()) {
      if (process.id == id) {
        return true;
      }
    }
    return false;
  }
  std::vector<std::string> ProcessEvents() const {
    std::vector<std::string> texts;
    for (const auto& event : events_->ReadAll()) {
      // Keeps only process-source events: the opens, refused opens, close requests, exits and
      // terminations that a stop produces.
      if (event.source == "process") {
        texts.push_back(event.text);
      }
    }
    return texts;
  }

  // Declared before main_, which is built from it; member order sets construction order.
  terminal::SimulatedClock clock_{terminal::SimulatedClock::WallTime::kStands};
  terminal::ClockThread main_{clock_};
  std::filesystem::path folder_;
  std::unique_ptr<terminal::EventLog> events_;
  std::unique_ptr<terminal::DeviceApplications> apps_;
};

struct StopCase {
  const char* name;
  bool register_build;  // rlift-i's access, else rlift-c's
  CloseAnswer answer;
  std::vector<std::uint32_t> refused;
  // Whether the tray must be gone afterwards.
  bool stopped;
  // Simulated milliseconds the stop must take.
  std::int64_t took_ms;
  std::vector<std::string> events;
};

class StopAlertTrayTest : public AlertTrayTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopAlertTrayTest, AskedToCloseGivenFiveSecondsThenTerminated) {
  const StopCase& c = GetParam();
  // A non-matching process ahead of the tray in the table checks that other names are skipped.
  apps_->Launch({L"shell32.exe", L"", CloseAnswer::kCloses, {}, {}});
  std::uint32_t tray = LaunchAlertTray(c.answer, c.refused);
  AlertTray alert_tray(*apps_,
                       c.register_build ? RegisterLedAlertTray() : NotificationLedAlertTray());
  alert_tray.StopAlertTray();
  EXPECT_EQ(!Running(tray), c.stopped);
  EXPECT_EQ(clock_.Now().count(), c.took_ms);
  EXPECT_EQ(ProcessEvents(), c.events);
  // Every handle StopAlertTray opened must be closed again, whichever path it took.
  EXPECT_EQ(apps_->OpenHandles(), 0u);
}

// A copy that closes ends after its own 200 ms; one that ignores the request or hangs runs out the
// 5000 ms wait and is terminated; a refused open costs no time and leaves the copy running.
INSTANTIATE_TEST_SUITE_P(
    Applications, StopAlertTrayTest,
    ::testing::Values(StopCase{"closes_when_asked",
                               false,
                               CloseAnswer::kCloses,
                               {},
                               true,
                               200,
                               {"open AlertTray.exe access 2035711 at 0 ms",
                                "close request AlertTray.exe (closes) at 0 ms",
                                "exit AlertTray.exe code 0 at 200 ms"}},
                      StopCase{"ignores_the_request",
                               false,
                               CloseAnswer::kIgnoresClose,
                               {},
                               true,
                               5000,
                               {"open AlertTray.exe access 2035711 at 0 ms",
                                "close request AlertTray.exe (ignored) at 0 ms",
                                "terminated AlertTray.exe code 0 at 5000 ms"}},
                      StopCase{"hangs",
                               true,
                               CloseAnswer::kHangs,
                               {},
                               true,
                               5000,
                               {"open AlertTray.exe access 1 at 0 ms",
                                "close request AlertTray.exe (not answered: hangs) at 0 ms",
                                "terminated AlertTray.exe code 0 at 5000 ms"}},
                      // rlift-c asks for all access; an application that refuses it is left alone.
                      StopCase{"all_access_refused",
                               false,
                               CloseAnswer::kIgnoresClose,
                               {terminal::kProcessAllAccess},
                               false,
                               0,
                               {"open refused AlertTray.exe access 2035711 at 0 ms"}},
                      // rlift-i asks only for the right to terminate.
                      StopCase{"terminate_access_is_enough",
                               true,
                               CloseAnswer::kIgnoresClose,
                               {terminal::kProcessAllAccess},
                               true,
                               5000,
                               {"open AlertTray.exe access 1 at 0 ms",
                                "close request AlertTray.exe (ignored) at 0 ms",
                                "terminated AlertTray.exe code 0 at 5000 ms"}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(AlertTrayTest, EveryRunningCopyIsStoppedWhateverTheCaseOfItsName) {
  std::uint32_t first = LaunchAlertTray(CloseAnswer::kIgnoresClose, {}, L"alerttray.EXE");
  std::uint32_t second = LaunchAlertTray(CloseAnswer::kCloses, {}, L"AlertTray.exe");
  std::uint32_t other = LaunchAlertTray(CloseAnswer::kCloses, {}, L"AlertTray.exe.bak");
  // The ignoring copy costs the full 5000 ms and the closing one 200 ms, stopped one after the
  // other, 5200 in all; the .bak name differs in length and keeps running.
  AlertTray(*apps_, NotificationLedAlertTray()).StopAlertTray();
  EXPECT_FALSE(Running(first));
  EXPECT_FALSE(Running(second));
  EXPECT_TRUE(Running(other));
  EXPECT_EQ(clock_.Now().count(), 5200);
}

TEST_F(AlertTrayTest, OnlyTheFirst64ProcessesOfTheSnapshotAreExamined) {
  // 63 other processes fill slots 0 to 62, so the first tray lands in slot 63 and the second falls
  // outside the table.
  for (int i = 0; i < 63; ++i) {
    apps_->Launch({L"svc" + std::to_wstring(i) + L".exe", L"", CloseAnswer::kCloses, {}, {}});
  }
  std::uint32_t in_table = LaunchAlertTray(CloseAnswer::kCloses);  // the 64th
  std::uint32_t beyond = LaunchAlertTray(CloseAnswer::kCloses);    // the 65th
  AlertTray alert_tray(*apps_, NotificationLedAlertTray());
  alert_tray.StopAlertTray();
  EXPECT_FALSE(Running(in_table));
  EXPECT_TRUE(Running(beyond));
  ASSERT_TRUE(alert_tray.processTable()[63]);
  EXPECT_EQ(terminal::ExeFileOf(*alert_tray.processTable()[63]), L"AlertTray.exe");
  // The next snapshot replaces the table.
  EXPECT_EQ(alert_tray.SnapshotProcesses(), 0);
  EXPECT_NE(alert_tray.processTable()[63], nullptr);
  EXPECT_EQ(terminal::ExeFileOf(*alert_tray.processTable()[63]), L"AlertTray.exe");
  EXPECT_EQ(alert_tray.processTable()[63]->th32ProcessID, beyond);
}

TEST_F(AlertTrayTest, NoSnapshotMeansNothingIsStopped) {
  std::uint32_t tray = LaunchAlertTray(CloseAnswer::kCloses);
  // Every snapshot now fails, so SnapshotProcesses returns -1 and StopAlertTray returns without
  // touching the tray.
  apps_->FailSnapshots(true);
  AlertTray alert_tray(*apps_, NotificationLedAlertTray());
  EXPECT_EQ(alert_tray.SnapshotProcesses(), -1);
  alert_tray.StopAlertTray();
  // Restored before Running, whose own snapshot would otherwise fail.
  apps_->FailSnapshots(false);
  EXPECT_TRUE(Running(tray));
  // The failed snapshot still left the table cleared.
  EXPECT_EQ(alert_tray.processTable()[0], nullptr);
}

struct StartCase {
  const char* name;
  bool register_build;
  const wchar_t* installed_at;
  bool started;
};

class StartAlertTrayTest : public AlertTrayTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartAlertTrayTest, StartsItFromTheBuildsPathWithoutArguments) {
  const StartCase& c = GetParam();
  // Installs the program at the case's path; the notification build starts \Windows\AlertTray.exe,
  // so a copy installed only under Startup is never started.
  apps_->AddProgram({c.installed_at, 0, {}, true, L"AlertTrayWnd", CloseAnswer::kCloses});
  AlertTray(*apps_, c.register_build ? RegisterLedAlertTray() : NotificationLedAlertTray())
      .StartAlertTray();
  auto starts = apps_->Starts();
  ASSERT_EQ(starts.size(), c.started ? 1u : 0u);
  if (c.started) {
    EXPECT_EQ(starts[0].application, c.register_build ? L"\\Windows\\Startup\\AlertTray.exe"
                                                      : L"\\Windows\\AlertTray.exe");
    EXPECT_EQ(starts[0].command_line, L"");
    // A started copy must have opened its window.
    EXPECT_NE(apps_->FindWindowByClass(L"AlertTrayWnd"), 0u);
  }
  EXPECT_EQ(apps_->OpenHandles(), 0u);  // nobody waits for it
}

INSTANTIATE_TEST_SUITE_P(
    Builds, StartAlertTrayTest,
    ::testing::Values(StartCase{"notification_build", false, L"\\Windows\\AlertTray.exe", true},
                      StartCase{"register_build", true, L"\\Windows\\Startup\\AlertTray.exe", true},
                      StartCase{"notification_build_not_installed", false,
                                L"\\Windows\\Startup\\AlertTray.exe", false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace client::indicators
