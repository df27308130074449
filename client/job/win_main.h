// The client's process shell: single instance, the version rule,
// configuration (its failure in a message box), the invisible main window
// whose creation runs the status dialog, and the exit code.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "client/config/client_state.h"
#include "client/config/config.h"
#include "client/config/profile.h"
#include "platform/device/terminal/process_table.h"
#include "platform/device/ui/window_system.h"

namespace client::core {

namespace ui = platform::device::ui;

// kExitSnapshotFailed and kExitOldSystem are codes of error_codes.h.
constexpr int kExitOtherInstance = kExitFailed;
constexpr int kExitConfigFailed = kExitFailed;
constexpr std::wstring_view kMainWindowClass = L"VZRLIFT";  // string 104

struct WinMainEnvironment {
  ui::WindowSystem& windows;
  const platform::device::terminal::ProcessTable& processes;
  std::wstring module_path;  // the client's own device path
  std::uint32_t os_major = 6;
  ConfigEnvironment& config;
  Trace* trace = nullptr;
  // Told of what a person would notice (another instance brought forward).
  std::function<void(const std::string&)> event;
  // Runs the status dialog over the main window; returns the job result.
  std::function<int(ClientState& state, ui::Window main_window)> run_status_dialog;
  // Puts back the system configuration saved during configuration.
  std::function<void()> restore_system_config;
  // Set when the run ended because another instance of the client runs.
  bool other_instance = false;
};

// The process exit code.
// The build's version text and operating-system rule come from its profile.
int WinMain(WinMainEnvironment& environment, std::wstring_view command_line, ClientState& state,
            const targets::Profile& profile, std::uint32_t os_minor = 0);

}  // namespace client::core
