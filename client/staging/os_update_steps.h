// The job steps of the OS-update build where they differ from the
// reference's: its wildcard delete removes every match, folders whose names
// begin with "." included, and never touches attributes (a read-only file
// stays, as does its folder); the agent's "veltrak" folder below
// "\Application" still stays when that folder is cleared, since it holds
// the agent's records of the installed packages.  Its closing of other
// programs leaves a shorter list of windows alone and does not bring the
// status screen back to full size after each window it closes.  Every other
// step is the wrapped one's.
#pragma once

#include <span>
#include <string_view>
#include <utility>

#include "client/job/device_preparation.h"
#include "client/job/housekeeping.h"
#include "client/job/job_services.h"

namespace platform::device::terminal {
class Clock;
class FileSystem;
class WindowList;
}  // namespace platform::device::terminal

namespace client::staging {

// Deletes what `pattern` matches in its folder (the root folder when the
// pattern names none): files, and folders with their contents; `keep` names
// a folder left alone.
void DeleteEveryMatch(const platform::device::terminal::FileSystem& files,
                      std::wstring_view pattern, std::wstring_view keep = {});

// The windows the OS-update build never asks to close, by title (any case):
// the start of the other builds' list.
inline constexpr std::span<const std::wstring_view> kOsUpdateNeverClose(core::kNeverClose.data(),
                                                                        core::kNeverCloseShared);

bool OnOsUpdateNeverCloseList(std::wstring_view title);

// The other programs' windows and what closing them shows.
struct OsUpdateClosing {
  platform::device::terminal::WindowList* windows = nullptr;  // none: nothing to close
  platform::device::terminal::Clock* clock = nullptr;
  core::StatusLines status;
};

class OsUpdateBuildSteps final : public core::JobSteps {
 public:
  OsUpdateBuildSteps(const platform::device::terminal::FileSystem& files, core::JobSteps& inner,
                     OsUpdateClosing closing = {})
      : files_(files), inner_(inner), closing_(std::move(closing)) {}

  int CloseApplicationsPass() override;
  void DeleteMatchingFiles(std::wstring_view pattern) override {
    DeleteEveryMatch(files_, pattern);
  }
  void ClearApplicationFolder() override;
  int PackageHousekeeping(std::wstring* descriptor_copy) override {
    return inner_.PackageHousekeeping(descriptor_copy);
  }
  void RestoreSystemConfig() override { inner_.RestoreSystemConfig(); }
  int CheckGar(std::wstring_view archive, std::wstring_view folder) override {
    return inner_.CheckGar(archive, folder);
  }
  int InstallGar(std::wstring_view archive, std::wstring_view folder) override {
    return inner_.InstallGar(archive, folder);
  }

 private:
  const platform::device::terminal::FileSystem& files_;
  core::JobSteps& inner_;
  OsUpdateClosing closing_;
};

}  // namespace client::staging
