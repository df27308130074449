// rlift-c's start-up and end as a person at the terminal sees them: the
// order of AlertTray, lights and configuration with its 3-second steps, a
// configuration error as LED error 7, a second instance that touches
// nothing, read back from the terminal's event log.
#include "client/targets/rlift_c/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/notification_leds.h"
#include "platform/device/ui/window_system.h"

namespace client::targets::rlift_c {
namespace {

namespace terminal = platform::device::terminal;
namespace ui = platform::device::ui;
using terminal::CloseAnswer;
using terminal::Milliseconds;

// Drives rlift-c's WinMain against a simulated terminal, where the LED driver, the application
// list and the window system share one event log and one simulated clock. Each StartupCase sets up
// the terminal: its CE version, whether another instance runs, and how AlertTray answers a close
// request. It also gives the results that the configuration and job callbacks hand back. It then
// lists the expected exit code, the timed light changes and process events read from the log, and
// whether each callback ran. SetUp builds the log and devices for every case, and the test
// installs the callbacks in StartupEnvironment before calling WinMain once.
struct StartupCase {
  const char* name;
  std::uint32_t os_major;
  bool other_instance;
  CloseAnswer alert_tray;
  // Returned by load_config; a non-zero value also makes the test expect one Acknowledge LED Error
  // message box, as in the -909 case that ends with -1.
  int config_result;
  // Returned by run_main_window; false keeps job_ran false and leaves job_result at 0, so
  // job_result is only read when this is true.
  bool main_window;
  int job_result;
  int exit_code;
  // "time led mode" for every light change, in order.
  std::vector<std::string> lights;
  // Process events (AlertTray and the other instance), in order.
  std::vector<std::string> processes;
  // Whether load_config and run_main_window were called; the second-instance and CE 6 cases expect
  // neither.
  bool config_read;
  bool job_ran;
};

class RliftCStartupTest : public ::testing::TestWithParam<StartupCase> {
 protected:
  void SetUp() override {
    main_.Bind();
    // The process id keeps test processes that run at the same time out of each other's folders,
    // and remove_all clears anything an earlier run with the same id left behind.
    folder_ = std::filesystem::path(::testing::TempDir()) /
              ("rlift_c_startup_" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    events_ = std::make_unique<terminal::EventLog>(folder_ / "events.log");
    driver_ = std::make_unique<terminal::NotificationLeds>(events_.get(), clock_);
    apps_ = std::make_unique<terminal::DeviceApplications>(events_.get(), clock_);
    leds_ = std::make_unique<indicators::NotificationStatusLeds>(*driver_);
    // Every message box holds for 2500 ms of simulated time, which is why the LED-error case
    // starts AlertTray again at 11700 = 9200 + 2500.
    windows_.SetMessageBoxDelay([](const ui::MessageBoxRecord&) { return Milliseconds(2500); });
    // Window events go into the same log under "rlift", next to the "nled" and "process" events
    // that Lights and Processes read back.
    windows_.SetEventSink([this](const std::string& text) { events_->Append("rlift", text); });
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Turns each LED change into "time led mode", e.g. "3200 6 off", so it can be compared with a
  // case's lights.
  std::vector<std::string> Lights() const {
    std::vector<std::string> lights;
    for (const auto& change : terminal::ReadLedChanges(*events_)) {
      lights.push_back(std::to_string(change.at_ms) + " " + std::to_string(change.led) + " " +
                       terminal::LedModeName(change.mode));
    }
    return lights;
  }
  std::vector<std::string> Processes() const {
    std::vector<std::string> texts;
    for (const auto& event : events_->ReadAll()) {
      if (event.source == "process") {
        texts.push_back(event.text);
      }
    }
    return texts;
  }

  terminal::SimulatedClock clock_{terminal::SimulatedClock::WallTime::kStands};
  terminal::ClockThread main_{clock_};
  std::filesystem::path folder_;
  std::unique_ptr<terminal::EventLog> events_;
  std::unique_ptr<terminal::NotificationLeds> driver_;
  std::unique_ptr<terminal::DeviceApplications> apps_;
  std::unique_ptr<indicators::NotificationStatusLeds> leds_;
  ui::WindowSystem windows_{clock_, 480, 640};
};

TEST_P(RliftCStartupTest, StartUpAndEndInTheirOrderWithTheirWaits) {
  const StartupCase& c = GetParam();
  // A window of class VZRLIFT stands for a first instance; the expected event for that case brings
  // this window to the foreground.
  if (c.other_instance) {
    apps_->Launch({L"rlift-c.exe", L"VZRLIFT", CloseAnswer::kCloses, {}, {}});
  }
  // A closing AlertTray exits 200 ms after the request, so the start-up's lights go off 3000 ms
  // later, at 3200.
  apps_->Launch({L"AlertTray.exe", L"AlertTrayWnd", c.alert_tray, Milliseconds(200), {}});
  // Registering the program at \Windows\AlertTray.exe lets the restart at the end succeed.
  apps_->AddProgram(
      {L"\\Windows\\AlertTray.exe", 0, {}, true, L"AlertTrayWnd", CloseAnswer::kCloses});
  int job_result = 0;  // as a process starts: only an LED error or a run sets it
  indicators::LedErrors led_errors(*leds_, windows_, clock_,
                                   [&](int result) { job_result = result; });
  indicators::AlertTray alert_tray(*apps_, indicators::NotificationLedAlertTray());
  bool config_read = false;
  bool job_ran = false;
  std::vector<std::string> lights_during_job;
  StartupEnvironment env{*apps_,     clock_, c.os_major, *leds_, led_errors,
                         alert_tray, {},     {},         {},     {}};
  env.load_config = [&] {
    config_read = true;
    // The configuration is read when the lights come back on. With kCloses that is at 6200 (200 +
    // 3000 + 3000), and 6200 % 3000 = 200. After a termination at 5000 it is at 11000, and 11000 %
    // 3000 = 2000.
    EXPECT_EQ(clock_.Now().count() % 3000, c.alert_tray == CloseAnswer::kCloses ? 200 : 2000);
    return c.config_result;
  };
  env.run_main_window = [&] {
    job_ran = c.main_window;
    if (c.main_window) {
      job_result = c.job_result;
      for (std::uint32_t led : {4u, 5u, 6u}) {
        EXPECT_EQ(driver_->Mode(led), terminal::LedMode::kOn)
            << "LED " << led << " while the job works";
      }
    }
    return c.main_window;
  };
  env.clean_up = [] {};
  env.job_result = [&] { return job_result; };
  // One call runs the whole start-up and end; the callbacks above record how far it got.
  EXPECT_EQ(WinMain(env), c.exit_code);
  EXPECT_EQ(config_read, c.config_read);
  EXPECT_EQ(job_ran, c.job_ran);
  auto lights = Lights();
  // The blinking of an LED error is checked on its own: here only the start.
  if (lights.size() > c.lights.size()) {
    lights.resize(c.lights.size());
  }
  EXPECT_EQ(lights, c.lights);
  EXPECT_EQ(Processes(), c.processes);
  // Only a failing configuration that was actually read is expected to raise exactly one box.
  if (c.config_result != 0 && c.config_read) {
    auto boxes = windows_.MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, L"Acknowledge LED Error");
  }
}

// Start-up lights for an AlertTray that closes: off at 3200, 3000 ms after its exit at 200, then
// on again 3000 ms later.
const std::vector<std::string> kStartLights{"3200 6 off", "3200 4 off", "3200 5 off",
                                            "6200 6 on",  "6200 4 on",  "6200 5 on"};

// Takes first by value and returns it with more appended, so the shared lists are never changed.
std::vector<std::string> With(std::vector<std::string> first,
                              const std::vector<std::string>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

const std::vector<std::string> kTrayCloses{"open AlertTray.exe access 2035711 at 0 ms",
                                           "close request AlertTray.exe (closes) at 0 ms",
                                           "exit AlertTray.exe code 0 at 200 ms"};

// With a closing AlertTray, a job that returns ends at 9200, one 3000 ms step after the lights
// came on at 6200. There the lights go off and AlertTray starts again.
INSTANTIATE_TEST_SUITE_P(
    Runs, RliftCStartupTest,
    ::testing::Values(
        StartupCase{"job_succeeds", 7, false, CloseAnswer::kCloses, 0, true, 0, 0,
                    With(kStartLights, {"9200 6 off", "9200 4 off", "9200 5 off"}),
                    With(kTrayCloses, {"start \\Windows\\AlertTray.exe \"\" at 9200 ms"}), true,
                    true},
        StartupCase{"job_fails_with_its_code", 7, false, CloseAnswer::kCloses, 0, true, -813, -813,
                    With(kStartLights, {"9200 6 off", "9200 4 off", "9200 5 off"}),
                    With(kTrayCloses, {"start \\Windows\\AlertTray.exe \"\" at 9200 ms"}), true,
                    true},
        // AlertTray that ignores the close request is terminated after 5 s.
        StartupCase{"alert_tray_ignores_the_close_request",
                    7,
                    false,
                    CloseAnswer::kIgnoresClose,
                    0,
                    true,
                    0,
                    0,
                    {"8000 6 off", "8000 4 off", "8000 5 off", "11000 6 on", "11000 4 on",
                     "11000 5 on", "14000 6 off", "14000 4 off", "14000 5 off"},
                    {"open AlertTray.exe access 2035711 at 0 ms",
                     "close request AlertTray.exe (ignored) at 0 ms",
                     "terminated AlertTray.exe code 0 at 5000 ms",
                     "start \\Windows\\AlertTray.exe \"\" at 14000 ms"},
                    true,
                    true},
        // The LED error starts at 9200 with LED 5 lit (mask 7 lights 6, 5 and 4).
        StartupCase{
            "configuration_error_is_led_error_7", 7, false, CloseAnswer::kCloses, -909, false, 0,
            -1, With(kStartLights, {"9200 6 on", "9200 5 on", "9200 4 on", "9700 6 off"}),
            With(kTrayCloses, {"start \\Windows\\AlertTray.exe \"\" at 11700 ms"}), true, false},
        StartupCase{"second_instance_touches_nothing",
                    7,
                    true,
                    CloseAnswer::kCloses,
                    0,
                    true,
                    0,
                    -1,
                    {},
                    {"foreground rlift-c.exe window VZRLIFT at 0 ms"},
                    false,
                    false},
        StartupCase{"ce_6_is_too_old",
                    6,
                    false,
                    CloseAnswer::kCloses,
                    0,
                    true,
                    0,
                    -921,
                    {},
                    {},
                    false,
                    false},
        // Without its main window the process ends at once: AlertTray stays
        // stopped and the lights stay on.
        StartupCase{"no_main_window", 7, false, CloseAnswer::kCloses, 0, false, 0, -1, kStartLights,
                    kTrayCloses, true, false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace client::targets::rlift_c
