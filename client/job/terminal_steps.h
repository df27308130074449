// The job's outside steps on a simulated terminal: device preparation,
// package housekeeping and archive extraction, each the real module.  A
// service left out makes its step find nothing to do.
#pragma once

#include <functional>

#include "client/job/device_preparation.h"
#include "client/job/housekeeping.h"
#include "client/job/job_services.h"

namespace platform::device::terminal {
class Clock;
class EventLog;
class FileSystem;
class ProgramStarter;
class WindowList;
}  // namespace platform::device::terminal

namespace client::core {

struct ClientState;
class Trace;

struct TerminalStepServices {
  const platform::device::terminal::FileSystem& files;
  Trace* trace = nullptr;
  const platform::device::terminal::EventLog* events = nullptr;  // system configuration
  const ClientState* state = nullptr;                            // -#, -A, -P, -W and the keep list
  platform::device::terminal::ProgramStarter* processes = nullptr;  // uninstall commands
  platform::device::terminal::WindowList* windows = nullptr;        // other programs' windows
  platform::device::terminal::Clock* clock = nullptr;               // the title readers' limit
};

class TerminalJobSteps final : public JobSteps {
 public:
  TerminalJobSteps(const platform::device::terminal::FileSystem& files, Trace* trace);
  explicit TerminalJobSteps(TerminalStepServices services);

  // Where "Closing application" and the package being removed are shown,
  // and how the status dialog is brought back in front.
  void SetScreen(StatusLines status, std::function<void()> make_full_screen);

  // Configuration's last step.
  void PrepareDevice();

  int CloseApplicationsPass() override;
  void DeleteMatchingFiles(std::wstring_view pattern) override;
  void ClearApplicationFolder() override;
  int PackageHousekeeping(std::wstring* descriptor_copy) override;
  void RestoreSystemConfig() override;
  int CheckGar(std::wstring_view archive, std::wstring_view folder) override;
  int InstallGar(std::wstring_view archive, std::wstring_view folder) override;
  int StageGar(std::wstring_view archive, std::wstring_view folder) override;
  int CommitStagedGar() override;

 private:
  TerminalStepServices services_;
  StatusLines status_;
  std::function<void()> make_full_screen_;
  SavedSystemConfig saved_;
  HousekeepingMemory housekeeping_;
};

}  // namespace client::core
