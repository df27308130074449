// rlift-d's process shell: one instance by its main window's class (the
// first instance's window comes to the front, nothing else is touched), the
// 5.1-only rule, the configuration error in a box titled with the version,
// and no system configuration to put back (it never saves one).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "client/config/error_codes.h"
#include "client/config/profile.h"
#include "platform/device/terminal/applications.h"

namespace client::targets::rlift_d {

constexpr int kExitOtherInstance = core::kExitFailed;
constexpr int kExitOldSystem = core::kExitOldSystem;
constexpr int kExitConfigFailed = core::kExitFailed;
constexpr int kExitNoMainWindow = core::kExitFailed;
inline constexpr wchar_t kMainWindowClass[] = L"VZRLIFT";  // string 104

struct StartupEnvironment {
  // Other programs' windows: a first instance's main window is found there.
  platform::device::terminal::DeviceApplications& applications;
  std::uint32_t os_major = 0;
  std::uint32_t os_minor = 0;
  OsRule os_rule = nullptr;
  // Reads the configuration; 0 or its error code.
  std::function<int()> load_config;
  // The box "Config error [code]", titled "RLIFT v" and the version.
  std::function<void(int code)> show_config_error;
  // Creates the main window and runs the status dialog until the job has
  // finished; false when the main window cannot be created.
  std::function<bool()> run_main_window;
  std::function<int()> job_result;
};

// The process exit code.
int WinMain(StartupEnvironment& environment);

}  // namespace client::targets::rlift_d
