/*
 * Adapts the JobSteps interface to the device modules: each step builds that module's environment
 * from services_ on every call and forwards to it. A step whose service is null returns 0 or does
 * nothing. saved_ is shared by PrepareDevice and RestoreSystemConfig, so a restore sees what
 * preparation recorded. housekeeping_ carries over between PackageHousekeeping calls. SetScreen
 * should come first, since the status lines and full-screen call are copied into environments as
 * they stand.
 */
#include "client/job/terminal_steps.h"

#include "client/config/client_state.h"
#include "client/config/trace.h"
#include "client/job/gar_extract.h"
#include "platform/device/terminal/clock.h"
#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/processes.h"
#include "platform/device/terminal/windows.h"

namespace client::core {

TerminalJobSteps::TerminalJobSteps(const platform::device::terminal::FileSystem& files,
                                   Trace* trace)
    : services_{files, trace} {}

TerminalJobSteps::TerminalJobSteps(TerminalStepServices services) : services_(services) {}

void TerminalJobSteps::SetScreen(StatusLines status, std::function<void()> make_full_screen) {
  status_ = std::move(status);
  make_full_screen_ = std::move(make_full_screen);
}

void TerminalJobSteps::PrepareDevice() {
  if (services_.events) {
    client::core::PrepareDevice(PreparationEnvironment{services_.files, *services_.events, saved_});
  }
}

// Without windows or a clock, no pass runs and 0 is returned.
int TerminalJobSteps::CloseApplicationsPass() {
  if (!services_.windows || !services_.clock) {
    return 0;
  }
  return client::core::CloseApplicationsPass(
      CloseEnvironment{*services_.windows, *services_.clock, status_, make_full_screen_});
}

void TerminalJobSteps::DeleteMatchingFiles(std::wstring_view pattern) {
  // Attributes are cleared only when a state is present and its clearAttributes flag is set.
  bool clear = services_.state != nullptr && services_.state->clearAttributes;
  client::core::DeleteMatchingFiles(services_.files, pattern, clear);
}

void TerminalJobSteps::ClearApplicationFolder() {
  bool clear = services_.state != nullptr && services_.state->clearAttributes;
  client::core::DeleteMatchingFiles(services_.files, L"\\Application\\*.*", clear, L"veltrak");
}

// The copy is emptied first, so a caller that gets 0 for lack of state or processes does not read
// an old descriptor copy.
int TerminalJobSteps::PackageHousekeeping(std::wstring* descriptor_copy) {
  if (descriptor_copy != nullptr) {
    descriptor_copy->clear();
  }
  if (!services_.state || !services_.processes) {
    return 0;
  }
  HousekeepingEnvironment environment{services_.files, *services_.processes, services_.trace,
                                      status_};
  return HousekeepPackages(environment, *services_.state, housekeeping_, descriptor_copy);
}

void TerminalJobSteps::RestoreSystemConfig() {
  if (services_.events) {
    client::core::RestoreSystemConfig(
        PreparationEnvironment{services_.files, *services_.events, saved_});
  }
}

// Each archive step and the commit builds a fresh GarEnvironment from the files and trace; this
// class keeps nothing between StageGar and CommitStagedGar.
int TerminalJobSteps::CheckGar(std::wstring_view archive, std::wstring_view folder) {
  GarEnvironment environment{services_.files, services_.trace};
  return client::core::CheckGar(environment, archive, folder);
}

int TerminalJobSteps::InstallGar(std::wstring_view archive, std::wstring_view folder) {
  GarEnvironment environment{services_.files, services_.trace};
  return client::core::InstallGar(environment, archive, folder);
}

int TerminalJobSteps::StageGar(std::wstring_view archive, std::wstring_view folder) {
  GarEnvironment environment{services_.files, services_.trace};
  // Two codes are folded into kStagingNotTaken, and every other code passes through unchanged.
  int code = client::core::StageGar(environment, archive, folder);
  // Room for the new tree only once the old one is gone, or no folder to
  // install beside it: the check, the clearing and the install in place.
  return code == kGarNoRoomBeside || code == kGarNoStagingFolder ? kStagingNotTaken : code;
}

int TerminalJobSteps::CommitStagedGar() {
  GarEnvironment environment{services_.files, services_.trace};
  return client::core::CommitStagedGar(environment);
}

}  // namespace client::core
