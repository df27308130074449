// The client program every build runs: its main is RunClient with the
// build's profile and strategies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/config/profile.h"
#include "client/config/strategies.h"

namespace platform::device::terminal {
class Clock;
class ProcessTable;
class Terminal;
}  // namespace platform::device::terminal
namespace platform::device::ui {
class WindowSystem;
}  // namespace platform::device::ui
namespace client::core {
class JobRun;
class JobSteps;
class Screens;
class ServerTransfer;
class Trace;
struct ClientState;
struct PowerStatus;
}  // namespace client::core

namespace client::targets {

// What a strategy may reach when the program makes it.
struct BuildContext {
  platform::device::terminal::Terminal& terminal;
  platform::device::ui::WindowSystem& windows;
  platform::device::terminal::Clock& clock;
  client::core::Trace* trace;  // none when the build traces nothing
};

// What a build's own run of the job may reach.
struct JobRunContext {
  BuildContext& build;
  client::core::ClientState& state;
  client::core::Screens& screens;
  client::core::JobSteps& steps;
  client::core::ServerTransfer* transfer;  // network mode
  std::function<client::core::PowerStatus()> power_status;
  // Bytes free to the caller in a device folder; nothing when the query fails.
  std::function<std::optional<std::uint64_t>(std::wstring_view folder)> free_space;
  // The battery screen: true when the person chose ABORT.
  std::function<bool()> battery_dialog;
  // The whole trace, when the build traces ("rlift ..." lines).
  client::core::Trace* trace;
};

// A build's own run, and what its main window does once the status dialog
// has ended (true: the terminal was told to reboot).
struct BuildJobRun {
  std::unique_ptr<client::core::JobRun> run;
  std::function<bool()> after_status_dialog;
};

// The steps of the start-up that a build with a process shell of its own
// calls in its own order.
struct ShellSteps {
  bool other_instance = false;  // another process of this program's file name runs
  // The terminal's process table: the main windows of other clients, by
  // their class, for the builds that look for a first instance that way.
  const platform::device::terminal::ProcessTable* process_table = nullptr;
  std::uint32_t os_major = 0;
  std::uint32_t os_minor = 0;
  // Reads the configuration from the command line; 0 or its error code.
  std::function<int()> load_config;
  // Creates the main window and runs the status dialog over it until the
  // job has finished; false when the main window cannot be created.
  std::function<bool()> run_main_window;
  // Puts back the system configuration saved during configuration.
  std::function<void()> clean_up;
  // The job result once the status dialog has ended (-1 before).
  std::function<int()> job_result;
};

// The strategies a build brings; an empty one is absent (the flash back end
// is then the stream driver of the profile, the start-up the reference's).
struct BuildStrategies {
  std::function<std::unique_ptr<FlashBackEnd>(BuildContext&)> flash_back_end;
  std::function<std::unique_ptr<Indicators>(BuildContext&)> indicators;
  std::function<std::unique_ptr<Reboot>(BuildContext&)> reboot;
  // The build's own lookup of the WLAN adapter for the server address
  // (profile point adapter_lookup); empty: the registry walk.
  std::function<bool(BuildContext&, std::wstring* adapter)> locate_adapter;
  // The builds that stage every file bring their run of the job.
  std::function<BuildJobRun(JobRunContext&)> job_run;
  // The radio step of option -N; empty: -N does nothing.
  std::function<std::unique_ptr<RadioSteps>(BuildContext&)> radio;
  // The process from start to exit code, in place of the reference start-up.
  std::function<int(BuildContext&, ShellSteps&)> shell = {};
  std::function<std::unique_ptr<ExecutablesStep>(BuildContext&)> executables = {};
  // The build's own -# groups (numbers other than 0 and 1): 0 or -909.
  std::function<int(std::int32_t number, std::wstring_view second, std::wstring_view third)>
      own_hash_group = {};
};

// The whole process: the exit code.
int RunClient(const Profile& build, const BuildStrategies& strategies, int argc, char** argv);

// How long the person at the terminal takes to acknowledge a box that waits
// for them (an LED error), on the terminal's clock: ROMLIFT_ACKNOWLEDGE_MS
// (3000 by default), or ui::kNobodyAnswers with ROMLIFT_PERSON=none.
std::chrono::milliseconds PersonAcknowledges();

}  // namespace client::targets
