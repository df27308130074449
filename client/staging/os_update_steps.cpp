/*
 * Implements the OS-update build's own job steps: a wildcard delete that removes both files and
 * whole folders matched in the pattern's folder, an application-folder clear that spares the
 * agent's folder, and a closing pass filtered by the shorter never-close list.
 */
#include "client/staging/os_update_steps.h"

#include <string>

#include "client/config/split_path.h"
#include "client/job/device_preparation.h"
#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/text.h"

namespace client::staging {

void DeleteEveryMatch(const platform::device::terminal::FileSystem& files,
                      std::wstring_view pattern, std::wstring_view keep) {
  std::wstring drive;
  std::wstring folder;
  // A pattern that cannot be split deletes nothing.
  if (!core::SplitPath(pattern, &drive, &folder, nullptr, nullptr)) return;
  folder = drive + folder;
  std::wstring rooted;
  // A bare pattern is rooted at "\". `rooted` owns the joined text and must outlive the loop,
  // because `pattern` is only a view into it.
  if (folder.empty()) {
    if (pattern.empty()) return;
    folder = L"\\";
    rooted = folder + std::wstring(pattern);
    pattern = rooted;
  }
  for (const auto& found : files.FindFiles(pattern)) {
    // The kept name is compared in any case and spares a file of that name as well as a folder.
    if (!keep.empty() && platform::device::terminal::EqualsIgnoreCase(found.name, keep)) continue;
    const std::wstring path = folder + found.name;
    if (!found.is_directory) {
      files.DeleteFile(path);
    } else {
      // The folder's contents go first so that the now-empty folder itself can be removed.
      core::DeleteTree(files, path, false);
      files.RemoveDirectory(path);
    }
  }
}

bool OnOsUpdateNeverCloseList(std::wstring_view title) {
  for (std::wstring_view name : kOsUpdateNeverClose) {
    if (platform::device::terminal::EqualsIgnoreCase(name, title)) return true;
  }
  return false;
}

int OsUpdateBuildSteps::CloseApplicationsPass() {
  // Without a window list or a clock, the pass reports 0, which ends the caller's repeat loop at
  // once.
  if (closing_.windows == nullptr || closing_.clock == nullptr) return 0;
  return core::CloseApplicationsPass(core::CloseEnvironment{
      *closing_.windows, *closing_.clock, closing_.status, {}, &OnOsUpdateNeverCloseList});
}

void OsUpdateBuildSteps::ClearApplicationFolder() {
  DeleteEveryMatch(files_, L"\\Application\\*.*", L"veltrak");
}

}  // namespace client::staging
