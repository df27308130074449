// rlift-g's executables step: the cradle and scanner firmware updaters the
// package brings are started as child programs, each with the text of its
// argument file as its command line, waited for and their exit codes shown.
// Their results never change the job's.
//
// The wait for an updater has no time limit, on purpose: cutting off a
// firmware writer, or rebooting under it, can leave the cradle or scanner
// without firmware.  The screen says which updater the job waits for.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/config/error_codes.h"
#include "platform/device/terminal/applications.h"
#include "platform/device/terminal/clock.h"
#include "platform/device/terminal/file_system.h"

namespace client::targets::rlift_g {

constexpr int kErrSyntax = core::kErrSyntax;
constexpr std::size_t kMaxUpdaterWord = 63;
constexpr std::size_t kMaxUpdaterPath = 259;
constexpr std::size_t kMaxArgumentText = 515;
constexpr std::size_t kArgumentFileRead = 1024;

// The four names -# 3 and -# 4 set (empty by default).
struct UpdaterNames {
  std::wstring cradleUpdater;
  std::wstring cradleArgFile;
  std::wstring scannerUpdater;
  std::wstring scannerArgFile;
};

// The -# group's number with its program and argument file words: 3 names
// the cradle updater, 4 the scanner updater (a later group replaces an
// earlier one); 0 or -909 for another number or a word over 63 characters.
int ApplyUpdaterGroup(std::int32_t number, std::wstring_view program,
                      std::wstring_view argument_file, UpdaterNames& names);

// The kernel's process calls the step makes.
class UpdaterPrograms {
 public:
  virtual ~UpdaterPrograms() = default;
  // False when the program cannot be started.
  virtual bool CreateProcess(std::wstring_view application, std::wstring_view command_line,
                             platform::device::terminal::KernelHandle* process,
                             platform::device::terminal::KernelHandle* thread) = 0;
  virtual std::uint32_t WaitForSingleObject(platform::device::terminal::KernelHandle handle,
                                            std::uint32_t timeout_ms) = 0;
  virtual bool GetExitCodeProcess(platform::device::terminal::KernelHandle handle,
                                  std::uint32_t* exit_code) = 0;
  virtual bool CloseHandle(platform::device::terminal::KernelHandle handle) = 0;
};

// The terminal's test programs, which end after a time on its clock.
class ApplicationPrograms final : public UpdaterPrograms {
 public:
  explicit ApplicationPrograms(platform::device::terminal::DeviceApplications& applications)
      : applications_(applications) {}
  bool CreateProcess(std::wstring_view application, std::wstring_view command_line,
                     platform::device::terminal::KernelHandle* process,
                     platform::device::terminal::KernelHandle* thread) override {
    return applications_.CreateProcess(application, command_line, process, thread);
  }
  std::uint32_t WaitForSingleObject(platform::device::terminal::KernelHandle handle,
                                    std::uint32_t timeout_ms) override {
    return applications_.WaitForSingleObject(handle, timeout_ms);
  }
  bool GetExitCodeProcess(platform::device::terminal::KernelHandle handle,
                          std::uint32_t* exit_code) override {
    return applications_.GetExitCodeProcess(handle, exit_code);
  }
  bool CloseHandle(platform::device::terminal::KernelHandle handle) override {
    return applications_.CloseHandle(handle);
  }

 private:
  platform::device::terminal::DeviceApplications& applications_;
};

struct ExecutablesEnvironment {
  const platform::device::terminal::FileSystem& files;
  UpdaterPrograms& processes;
  platform::device::terminal::Clock& clock;
  // Status lines 1 and 2 of the status dialog.
  std::function<void(std::wstring_view, std::wstring_view)> status;
  // ACLineStatus as GetSystemPowerStatusEx reports it; nothing when the call
  // fails.
  std::function<std::optional<std::uint32_t>()> ac_line_status;
  std::function<void(const std::string&)> trace;  // may be empty
};

struct ExecutablesSettings {
  bool networkMode = true;
  std::wstring garDir;  // the -Q folder
  UpdaterNames names;
};

// Runs the step on the job thread; returns when both updaters are done.
void PerformExecutables(ExecutablesEnvironment& environment, const ExecutablesSettings& settings);

// The argument text of an updater: the file's bytes as text.  A file that
// cannot be opened, or that holds more than the 515 characters the text
// takes, shows "Failed Reading" with its path for 10 s and gives an empty
// text (the updater is then started without arguments).
std::wstring ReadArgumentFile(ExecutablesEnvironment& environment, std::wstring_view path);

}  // namespace client::targets::rlift_g
