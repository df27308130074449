// The job's outside steps on a simulated terminal.  Archive extraction is
// the real one; device preparation and package housekeeping come with their
// own modules and are wired in here when they land.
#pragma once

#include "client/core/job_services.h"

namespace platform::device::terminal {
class FileSystem;
}

namespace client::core {

class Trace;

class TerminalJobSteps final : public JobSteps {
 public:
  TerminalJobSteps(const platform::device::terminal::FileSystem& files, Trace* trace);

  int CloseApplicationsPass() override;
  void DeleteMatchingFiles(std::wstring_view pattern) override;
  int PackageHousekeeping(std::wstring* descriptor_copy) override;
  void RestoreSystemConfig() override;
  int CheckGar(std::wstring_view archive, std::wstring_view folder) override;
  int InstallGar(std::wstring_view archive, std::wstring_view folder) override;

 private:
  const platform::device::terminal::FileSystem& files_;
  Trace* trace_;
};

}  // namespace client::core
