// The update job's run in the two builds that stage every file: the
// staging job, then what follows a run in each (rlift-a: the loader
// hand-off, job completion, loader request and reboot; rlift-d: the
// platform's OS update), and rlift-a's reboot once the status display has
// closed after a failed application package.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "client/config/client_state.h"
#include "client/job/job_run.h"
#include "client/job/job_services.h"
#include "client/staging/app_installer.h"
#include "client/staging/loader_handoff.h"
#include "client/staging/staging_job.h"
#include "platform/device/terminal/agent.h"
#include "platform/device/terminal/kernel_io.h"
#include "platform/device/terminal/os_update_library.h"
#include "platform/device/terminal/shell_library.h"

namespace platform::device::terminal {
class Clock;
class EventLog;
class FileSystem;
class ProgramStarter;
class Registry;
}  // namespace platform::device::terminal

namespace client::staging {

enum class StagingBuild {
  kLoaderHandoff,  // rlift-a
  kOsUpdateCall,   // rlift-d
};

struct StagingRunServices {
  const platform::device::terminal::FileSystem& files;
  platform::device::terminal::Registry& registry;
  const platform::device::terminal::EventLog& events;
  platform::device::terminal::ProgramStarter& processes;
  platform::device::terminal::Clock& clock;
  core::JobSteps& steps;
  core::Transfer* transfer = nullptr;  // network mode
  core::Trace* trace = nullptr;
  std::function<void(const wchar_t* line1, const wchar_t* line2)> status;
  std::function<core::PowerStatus()> power_status;
  std::function<bool()> battery_dialog;
  std::function<std::optional<std::uint64_t>(std::wstring_view folder)> free_space;
  std::function<std::uint32_t()> resume_offset;
};

class StagingRun final : public core::JobRun {
 public:
  StagingRun(StagingBuild build, core::ClientState& state, StagingRunServices services);

  int Run() override;
  int AfterRun(int result, bool* rebooted) override;
  bool networkError() const override { return job_.networkError(); }

  // Once the status dialog has ended: with the archive-failure mark set
  // (-5 and a failed application package), the reboot.  True when the
  // terminal was told to reboot.
  bool AfterStatusDialog();

  const StagingJob& job() const { return job_; }

 private:
  StagingBuild build_;
  core::ClientState& state_;
  StagingRunServices services_;
  AppInstallerEnvironment installer_;
  StagingJob job_;
  platform::device::terminal::AgentStandIn agent_;
  platform::device::terminal::KernelIoStandIn kernel_;
  platform::device::terminal::ShellLibraryStandIn shell_;
  platform::device::terminal::OsUpdateLibraryStandIn os_update_;
  TerminalHandoffFiles handoff_files_;
};

}  // namespace client::staging
