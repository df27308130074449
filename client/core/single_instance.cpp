/*
 * Looks for a second running copy of the client by counting process-table entries whose file name
 * matches, ignoring case. Every failure becomes a nonzero exit code.
 */
#include "client/core/single_instance.h"

#include "platform/device/terminal/text.h"

namespace client::core {

int FirstEntryExitCode(std::uint32_t lastError) {
  // 0 would end the process as if the update had succeeded.
  return lastError == 0 ? kErrProcessSnapshot : static_cast<int>(lastError);
}

InstanceCheck CheckSingleInstance(const platform::device::terminal::ProcessTable& processes,
                                  std::wstring_view ownFile) {
  InstanceCheck check;
  auto snapshot = processes.Snapshot();
  if (!snapshot) {
    check.exitCode = kErrProcessSnapshot;
    return check;
  }
  // An empty snapshot is handled like a first entry that cannot be read, so the exit code is 18.
  if (snapshot->empty()) {
    check.exitCode = FirstEntryExitCode(kNoMoreFiles);
    return check;
  }
  for (const auto& entry : *snapshot) {
    if (platform::device::terminal::EqualsIgnoreCase(entry.exe_file, ownFile)) {
      ++check.count;
    }
  }
  // One match is allowed; a second match makes the caller exit with -1.
  if (check.count > 1) {
    check.exitCode = kAnotherInstance;
  }
  return check;
}

}  // namespace client::core
