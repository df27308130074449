// What the staging builds do once a run of the staging job has ended:
// rlift-a hands the OS images to the boot-time loader, tells the agent the
// job is complete and reboots; rlift-d passes one file to the platform's OS
// update.  Also the platform reboot both paths of rlift-a use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "client/config/client_state.h"
#include "client/staging/loader_handoff.h"

namespace platform::device::terminal {
class AgentStandIn;
class Clock;
class KernelIoStandIn;
class OsUpdateLibraryStandIn;
class Registry;
class ShellLibraryStandIn;
}  // namespace platform::device::terminal

namespace client::core {
class Trace;
}

namespace client::staging {

constexpr std::uint32_t kLoaderRequestControl = 0x01010134;
constexpr std::uint32_t kLoaderRequestValue = 1;
constexpr int kJobCompletionPauseMs = 1000;

// The reboot through the shell: ExitWindowsEx(EWX_REBOOT, 0) from
// "\windows\aygshell.dll"; when the library or its export is missing, or
// the call returns 0, the platform's IOCTL_HAL_REBOOT.
void RebootTerminal(const platform::device::terminal::ShellLibraryStandIn& shell,
                    const platform::device::terminal::KernelIoStandIn& kernel);

struct LoaderFinishServices {
  HandoffFiles& files;
  const platform::device::terminal::AgentStandIn& agent;
  const platform::device::terminal::KernelIoStandIn& kernel;
  const platform::device::terminal::ShellLibraryStandIn& shell;
  platform::device::terminal::Registry& registry;
  platform::device::terminal::Clock& clock;
  std::function<void()> restore_system_config;
  core::Trace* trace = nullptr;
};

struct LoaderFinish {
  int result = 0;
  bool rebooted = false;  // the terminal was told to reboot: the process ends with it
};

// After a run: a failed run is returned as it is.  Otherwise the hand-off
// files (when the package has anything for the loader), then, only when
// they were written, the agent's job completion, and with `rebootAtEnd`
// the loader request (or SkipCopy and SkipMerge cleared for a package
// without one) and the reboot.
LoaderFinish FinishLoaderHandoff(int run_result, const HandoffRequest& request, bool rebootAtEnd,
                                 const LoaderFinishServices& services);

// The request MIRA_UpdateOS takes by address.
struct OS_UPDATE_REQUEST {
  std::uint32_t dwSize;
  std::uint32_t dwSize2;
  char16_t path[1042];  // NUL-terminated, at most 1041 characters
};
static_assert(sizeof(OS_UPDATE_REQUEST) == 2092);
static_assert(offsetof(OS_UPDATE_REQUEST, dwSize2) == 4);
static_assert(offsetof(OS_UPDATE_REQUEST, path) == 8);

// The file the OS update is given: the first type-0 entry's file where it
// lies (below garDir in network mode, where it was found in local mode);
// nothing for a package without one.
std::optional<std::wstring> OsUpdatePath(const core::ClientState& state);

// Fills the request for `path`; false when the path does not fit.
bool FillOsUpdateRequest(std::wstring_view path, OS_UPDATE_REQUEST* request);

// After a successful run: the OS update's result, or 0 without a call for
// a package without an OS image.  A failed run is returned as it is.
int CallOsUpdate(int run_result, const core::ClientState& state,
                 const platform::device::terminal::OsUpdateLibraryStandIn& library,
                 core::Trace* trace = nullptr);

}  // namespace client::staging
