// rlift-c's process shell: one instance by its main window's class, the CE 7
// rule, AlertTray stopped and the status lights switched off and on before
// the configuration is read, a configuration error shown as LED error 7,
// and at the end the lights off and AlertTray started again.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "client/config/error_codes.h"
#include "client/indicators/alert_tray.h"
#include "client/indicators/led_errors.h"
#include "client/indicators/status_leds.h"
#include "platform/device/terminal/applications.h"
#include "platform/device/terminal/clock.h"

namespace client::targets::rlift_c {

constexpr int kExitOtherInstance = core::kExitFailed;
constexpr int kExitOldSystem = core::kExitOldSystem;
constexpr int kExitNoMainWindow = core::kExitFailed;
inline constexpr wchar_t kMainWindowClass[] = L"VZRLIFT";  // string 104
constexpr platform::device::terminal::Milliseconds kStartupStep{3000};

struct StartupEnvironment {
  // Other programs' windows: a first instance's main window is found there.
  platform::device::terminal::DeviceApplications& applications;
  platform::device::terminal::Clock& clock;
  std::uint32_t os_major;
  indicators::StatusLeds& leds;
  indicators::LedErrors& led_errors;
  indicators::AlertTray& alert_tray;
  // Reads the configuration; 0 or its error code.
  std::function<int()> load_config;
  // Creates the main window and runs the status dialog and its message loop;
  // false when the main window cannot be created.
  std::function<bool()> run_main_window;
  // Deletes the status font and puts back the saved system configuration.
  std::function<void()> clean_up;
  // The job result as the job and LED errors leave it: 0 until either sets
  // it (every LED error sets -1, so a configuration error ends with -1).
  std::function<int()> job_result;
};

// The process exit code.
int WinMain(StartupEnvironment& environment);

}  // namespace client::targets::rlift_c
