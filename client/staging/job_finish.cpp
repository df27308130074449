/*
 * Finishes a staging run in one of two ways, and both pass a failed run's result straight back.
 * The loader path writes the hand-off files, pauses, and tells the agent the job is complete; when
 * asked to reboot it also restores the system configuration, sends the loader request or clears
 * SkipCopy and SkipMerge, and reboots through the shell with the kernel as fallback. The OS update
 * path takes the first type-0 entry's file, packs its path into the fixed request and passes it to
 * MIRA_UpdateOS.
 */
#include "client/staging/job_finish.h"

#include <cstring>

#include "client/config/split_path.h"
#include "client/config/trace.h"
#include "client/staging/staging_job.h"
#include "platform/device/terminal/agent.h"
#include "platform/device/terminal/clock.h"
#include "platform/device/terminal/kernel_io.h"
#include "platform/device/terminal/os_update_library.h"
#include "platform/device/terminal/registry.h"
#include "platform/device/terminal/shell_library.h"

namespace client::staging {
namespace {

namespace terminal = platform::device::terminal;

constexpr std::wstring_view kHklm = L"HKEY_LOCAL_MACHINE\\";
// An OS-update result the platform cannot give for a path that was never
// passed: the request could not be formed.
constexpr int kErrOsUpdatePath = -1;

// Writes 0 only to keys that already exist.
void ClearSkipCopyAndMerge(terminal::Registry& registry) {
  const std::wstring copy_key = std::wstring(kHklm) + L"Drivers\\BuiltIn\\COPYFILES";
  const std::wstring merge_key = std::wstring(kHklm) + L"Drivers\\BuiltIn\\REGMERGE";
  if (registry.KeyExists(copy_key)) registry.SetDword(copy_key, L"SkipCopy", 0);
  if (registry.KeyExists(merge_key)) registry.SetDword(merge_key, L"SkipMerge", 0);
}

}  // namespace

void RebootTerminal(const terminal::ShellLibraryStandIn& shell,
                    const terminal::KernelIoStandIn& kernel) {
  // The kernel reboot runs when the shell call has no result or returns 0.
  const auto result = shell.ExitWindowsEx(terminal::ShellLibraryStandIn::kEwxReboot, 0);
  if (!result || *result == 0) {
    kernel.KernelIoControl(terminal::KernelIoStandIn::kIoctlHalReboot, nullptr, 0, nullptr, 0,
                           nullptr);
  }
}

LoaderFinish FinishLoaderHandoff(int run_result, const HandoffRequest& request, bool rebootAtEnd,
                                 const LoaderFinishServices& services) {
  LoaderFinish finish{run_result, false};
  // A failed run returns as it came, with no files, completion or reboot.
  if (run_result != 0) return finish;
  const bool handoff = HandoffWanted(request);
  if (handoff) {
    // With nothing for the loader the result stays 0, and completion still follows.
    finish.result = WriteLoaderHandoff(services.files, request);
  }
  if (finish.result != 0) {
    // The loader has nothing to install: the agent must not hear that the
    // job is complete.  A RETRY writes the files anew and completes then.
    if (services.trace) services.trace->Format("rlift hand-off failed %d\r\n", finish.result);
    return finish;
  }
  if (services.trace) services.trace->Line("rlift PerformJobCompletion\r\n");
  // The agent hears of completion after a 1000 ms pause on the services' clock.
  services.clock.SleepFor(terminal::Milliseconds(kJobCompletionPauseMs));
  services.agent.PerformJobCompletion();
  if (!rebootAtEnd) return finish;

  if (services.restore_system_config) services.restore_system_config();
  // A hand-off gets the loader request; a package with entries but no hand-off gets SkipCopy and
  // SkipMerge cleared; a package with neither gets only the reboot.
  if (handoff) {
    const std::uint32_t value = kLoaderRequestValue;
    services.kernel.KernelIoControl(kLoaderRequestControl, &value, sizeof value, nullptr, 0,
                                    nullptr);
  } else if (!request.entries.empty()) {
    ClearSkipCopyAndMerge(services.registry);
  }
  RebootTerminal(services.shell, services.kernel);
  // Set once RebootTerminal returns, whichever way it rebooted.
  finish.rebooted = true;
  return finish;
}

// Only the first type-0 entry counts: in network mode, a name that would leave the folder gives
// nothing rather than a later entry.
std::optional<std::wstring> OsUpdatePath(const core::ClientState& state) {
  for (std::size_t i = 0; i < state.entryCount; ++i) {
    const auto& entry = state.entries[i];
    if (entry.type != 0) continue;
    if (!state.networkMode) return core::JoinServerPath(state.downloadDir, entry.name);
    if (!NameStaysInFolder(entry.name)) return std::nullopt;
    return core::JoinDevicePath(DownloadFolder(state.garDir), entry.name);
  }
  return std::nullopt;
}

bool FillOsUpdateRequest(std::wstring_view path, OS_UPDATE_REQUEST* request) {
  // Zeroing first leaves the path NUL-terminated and the request's sizes set, even when false is
  // returned.
  std::memset(request, 0, sizeof *request);
  request->dwSize = sizeof(OS_UPDATE_REQUEST);
  request->dwSize2 = sizeof(OS_UPDATE_REQUEST);
  // This is 1042 slots less one for the NUL, so a path of 1041 characters fits and one of 1042
  // does not.
  constexpr std::size_t kMaxChars = std::size(OS_UPDATE_REQUEST{}.path) - 1;
  if (path.size() > kMaxChars) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // A character above 0xFFFF does not fit one char16_t, and a NUL would cut the path short.
    if (static_cast<std::uint32_t>(path[i]) > 0xFFFF || path[i] == 0) return false;
    request->path[i] = static_cast<char16_t>(path[i]);
  }
  return true;
}

int CallOsUpdate(int run_result, const core::ClientState& state,
                 const terminal::OsUpdateLibraryStandIn& library, core::Trace* trace) {
  if (run_result != 0) return run_result;
  const bool has_os_image = [&] {
    for (std::size_t i = 0; i < state.entryCount; ++i) {
      if (state.entries[i].type == 0) return true;
    }
    return false;
  }();
  if (!has_os_image) {
    // Nothing to update: naming another file would hand the platform an
    // application package, or a file never copied.
    return 0;
  }
  auto path = OsUpdatePath(state);
  OS_UPDATE_REQUEST request;
  if (!path || !FillOsUpdateRequest(*path, &request)) {
    if (trace) trace->Line("rlift the OS image's path does not fit the request\r\n");
    return kErrOsUpdatePath;
  }
  auto result = library.MIRA_UpdateOS(&request);
  // A call with no result also gives kErrOsUpdatePath.
  return result.value_or(kErrOsUpdatePath);
}

}  // namespace client::staging
