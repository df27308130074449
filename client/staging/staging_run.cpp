/*
 * Builds the staging job out of one StagingRunServices bundle, runs it, and then finishes the run
 * the way the chosen build needs. The constructor copies the job's options from the client state,
 * picks the StagingProfile by build, and adapts the run services into the job's and the
 * installer's service sets. AfterRun either hands the result to CallOsUpdate (rlift-d) or turns
 * the state into a HandoffRequest for FinishLoaderHandoff (rlift-a). AfterStatusDialog reboots
 * only rlift-a, and only once the job has set its archive-failure mark.
 */
#include "client/staging/staging_run.h"

#include "client/config/trace.h"
#include "client/staging/job_finish.h"
#include "platform/device/terminal/event_log.h"

namespace client::staging {
namespace {

// maxAcLinePolls is not copied: the state holds no value for it, so the job keeps the struct's
// default of 60.
StagingOptions OptionsOf(const core::ClientState& state) {
  StagingOptions options;
  options.osImageTotal = state.osImageTotal;
  options.otherEntrySize = state.otherEntrySize;
  options.rebootOnArchiveFailure = state.rebootOnArchiveFailure;
  options.pollBattery = state.pollBattery;
  options.batteryPollSeconds = state.batteryPollSeconds;
  return options;
}

StagingServices JobServices(StagingRunServices& services,
                            const AppInstallerEnvironment& installer) {
  // The two empty slots are show_status, which stays empty, and event, which is filled in just
  // below.
  StagingServices job{services.files,
                      services.clock,
                      services.steps,
                      installer,
                      services.transfer,
                      services.trace,
                      services.status,
                      {},
                      services.power_status,
                      services.battery_dialog,
                      services.free_space,
                      services.resume_offset,
                      {}};
  // The lambda binds a reference to the EventLog itself, not to the services struct, so it stays
  // valid after the struct it came from is gone; every job line is logged under the source
  // "rlift".
  job.event = [&events = services.events](const std::string& text) {
    events.Append("rlift", text);
  };
  return job;
}

AppInstallerEnvironment InstallerOf(StagingRunServices& services) {
  // The installer's limit keeps its generous default.
  AppInstallerEnvironment installer{.files = services.files,
                                    .processes = services.processes,
                                    .clock = services.clock,
                                    .trace = {}};
  // With no trace the installer's trace callback stays empty; otherwise each installer line gets
  // "\r\n" appended, as the job's own trace lines do.
  if (core::Trace* trace = services.trace) {
    installer.trace = [trace](const std::string& line) { trace->Line(line + "\r\n"); };
  }
  return installer;
}

}  // namespace

// services_ is moved in first, so every later initializer must read services_ and never the
// moved-from parameter; installer_ must also be built before job_, because the job's services hold
// a reference to it.
StagingRun::StagingRun(StagingBuild build, core::ClientState& state, StagingRunServices services)
    : build_(build),
      state_(state),
      services_(std::move(services)),
      installer_(InstallerOf(services_)),
      job_(state_, OptionsOf(state_),
           build == StagingBuild::kLoaderHandoff ? StagingProfile::LoaderHandoff()
                                                 : StagingProfile::OsUpdateCall(),
           JobServices(services_, installer_)),
      agent_(services_.files, services_.events),
      kernel_(services_.events),
      shell_(services_.files, services_.events),
      os_update_(services_.files, services_.events),
      handoff_files_(services_.files) {}

// Calling Run again after a failure goes on at job_.nextEntry(), not at the first entry.
int StagingRun::Run() { return job_.Run(); }

int StagingRun::AfterRun(int result, bool* rebooted) {
  *rebooted = false;
  // In rlift-d, CallOsUpdate alone decides on the result and *rebooted stays false.
  if (build_ == StagingBuild::kOsUpdateCall) {
    return CallOsUpdate(result, state_, os_update_, services_.trace);
  }
  HandoffRequest request;
  request.garDir = state_.garDir;
  // Every entry goes into the request in response order, with its name and partition type; the
  // hand-off itself picks the OS images by type.
  for (std::size_t i = 0; i < state_.entryCount; ++i) {
    request.entries.push_back({state_.entries[i].name, state_.entries[i].type});
  }
  request.clearPersistentStorage = state_.clearPersistentStorage;
  request.allowUpdateOnBattery = state_.allowUpdateOnBattery;
  request.skipLoaderSettings = state_.skipLoaderSettings;
  request.networkMode = state_.networkMode;
  LoaderFinishServices finish_services{handoff_files_,
                                       agent_,
                                       kernel_,
                                       shell_,
                                       services_.registry,
                                       services_.clock,
                                       [this] { services_.steps.RestoreSystemConfig(); },
                                       services_.trace};
  const LoaderFinish finish =
      FinishLoaderHandoff(result, request, state_.rebootAtEnd, finish_services);
  *rebooted = finish.rebooted;
  return finish.result;
}

bool StagingRun::AfterStatusDialog() {
  // rlift-d never reboots here, and rlift-a reboots only when a failed application package set the
  // mark under -5.
  if (build_ != StagingBuild::kLoaderHandoff || !job_.archiveFailureMark()) {
    return false;
  }
  if (services_.trace) services_.trace->Line("rlift reboot after a failed application package\r\n");
  // RebootTerminal asks the shell first and falls back on the kernel's platform reboot, as
  // RebootTest shows.
  RebootTerminal(shell_, kernel_);
  return true;
}

}  // namespace client::staging
