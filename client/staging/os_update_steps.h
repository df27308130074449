// The job steps of the OS-update build where they differ from the
// reference's: its wildcard delete removes every match, folders whose names
// begin with "." included, and never touches attributes (a read-only file
// stays, as does its folder); the agent's "veltrak" folder below
// "\Application" still stays when that folder is cleared, since it holds
// the agent's records of the installed packages.  Every other step is the
// wrapped one's.
#pragma once

#include <string_view>

#include "client/job/job_services.h"

namespace platform::device::terminal {
class FileSystem;
}

namespace client::staging {

// Deletes what `pattern` matches in its folder (the root folder when the
// pattern names none): files, and folders with their contents; `keep` names
// a folder left alone.
void DeleteEveryMatch(const platform::device::terminal::FileSystem& files, std::wstring_view pattern,
                      std::wstring_view keep = {});

class OsUpdateBuildSteps final : public core::JobSteps {
 public:
  OsUpdateBuildSteps(const platform::device::terminal::FileSystem& files, core::JobSteps& inner)
      : files_(files), inner_(inner) {}

  int CloseApplicationsPass() override { return inner_.CloseApplicationsPass(); }
  void DeleteMatchingFiles(std::wstring_view pattern) override { DeleteEveryMatch(files_, pattern); }
  void ClearApplicationFolder() override;
  int PackageHousekeeping(std::wstring* descriptor_copy) override { return inner_.PackageHousekeeping(descriptor_copy); }
  void RestoreSystemConfig() override { inner_.RestoreSystemConfig(); }
  int CheckGar(std::wstring_view archive, std::wstring_view folder) override { return inner_.CheckGar(archive, folder); }
  int InstallGar(std::wstring_view archive, std::wstring_view folder) override {
    return inner_.InstallGar(archive, folder);
  }

 private:
  const platform::device::terminal::FileSystem& files_;
  core::JobSteps& inner_;
};

}  // namespace client::staging
