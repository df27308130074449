// The update job of the builds that never hand an image to a flash back
// end: every partition file is fetched into the download folder (`garDir`)
// or, in local mode, used where it lies; application files are installed at
// once (GAR archives by the GAR extractor where the build reads them, CAB
// and CAR packages by the package installer); every other file stays for
// what comes after the run (the boot-time loader's hand-off, or the
// platform's OS update).  The two builds differ only in the values of a
// StagingProfile.
//
// A run is one pass from the package housekeeping to the last entry; a
// failed run may be run again (automatic retry or RETRY) and goes on at the
// first entry not yet handled, with the resume offset of an interrupted
// fetch.  What must hold for the whole process lives here, not in a run:
// "\Application" is cleared once, before the first application file that is
// known to be installable, so a second package never erases the first.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/config/client_state.h"
#include "client/job/job_services.h"
#include "client/job/package_watch.h"
#include "client/staging/app_installer.h"

namespace platform::device::terminal {
class Clock;
class FileSystem;
}  // namespace platform::device::terminal

namespace client::core {
class Trace;
}

namespace client::staging {

// What differs between the staging builds.
struct StagingProfile {
  // The first status line when the download folder lacks the room.
  const wchar_t* allocation_error = L"ERR ALLOCATING";
  // The bytes of a partly fetched file already in the folder count as room.
  bool resume_counts_as_room = true;
  // ".gar" application files go to the GAR extractor; otherwise every
  // application file goes to the package installer.
  bool installs_gar = true;
  // The existence check: its failure text and how often a listing is tried.
  const wchar_t* file_access_error = L"FILE ACCESS ERROR";
  int listing_tries = 11;

  // rlift-a: the boot-time loader hand-off.
  static StagingProfile LoaderHandoff();
  // rlift-d: the platform OS-update call.
  static StagingProfile OsUpdateCall();
};

// The build's own option values, from its configuration.
struct StagingOptions {
  std::uint32_t osImageTotal = 0;       // sum of the type-0 entries' sizes
  std::uint32_t otherEntrySize = 0;     // size of the last entry that is not type 0
  bool rebootOnArchiveFailure = false;  // -5
  bool pollBattery = false;             // -# 2
  std::int32_t batteryPollSeconds = 0;  // its second value
  // The power status may read 255 on the AC line for ever: after this many
  // one-second polls the job goes on with the normal check.
  int maxAcLinePolls = 60;
};

// Sizes computed from the response entries as the configuration does.
void ComputeStagingSizes(const core::ClientState& state, StagingOptions* options);

struct StagingServices {
  const platform::device::terminal::FileSystem& files;
  platform::device::terminal::Clock& clock;
  core::JobSteps& steps;
  const AppInstallerEnvironment& installer;
  core::Transfer* transfer = nullptr;  // network mode
  core::Trace* trace = nullptr;
  // The two status lines; a null line is left as it is.
  std::function<void(const wchar_t* line1, const wchar_t* line2)> status;
  // Brings the status dialog to the front after a battery screen.
  std::function<void()> show_status;
  std::function<core::PowerStatus()> power_status;
  // The battery screen: true when the person chose ABORT.
  std::function<bool()> battery_dialog;
  // Bytes free to the caller in a device folder; nothing when the query fails.
  std::function<std::optional<std::uint64_t>(std::wstring_view folder)> free_space;
  // Bytes of an interrupted fetch kept for its resume.
  std::function<std::uint32_t()> resume_offset;
  // Appends a line of the client's own to the terminal's event log.
  std::function<void(const std::string&)> event;
};

// Results of the staging job: the codes of error_codes.h under the names the
// staging job gives them.
constexpr int kErrBattery = core::kErrBattery;
constexpr int kErrActualSize = core::kErrActualSize;
constexpr int kErrFileAccess = core::kErrFileAccess;
constexpr int kErrNoRoom = core::kErrAllocation;
constexpr int kErrUpdating = core::kErrUpdating;
constexpr int kErrPackageMissing = core::kErrPackageMissing;
constexpr int kErrApplicationShown = core::kErrInstallShown;
// A file name that would leave the download folder.
constexpr int kErrLocalName = core::kErrLocalFileCreate;
constexpr std::uint32_t kRoomHeadroom = 102400;

// The status text of an entry's partition type in these builds.
std::wstring StagingStatusText(std::int32_t type, int os_images_before);

// True when `name` keeps a file below the folder it is joined to: no ".."
// or "." part, no drive, not rooted.
bool NameStaysInFolder(std::wstring_view name);

class StagingJob {
 public:
  StagingJob(core::ClientState& state, const StagingOptions& options, const StagingProfile& profile,
             StagingServices services);

  // One run: housekeeping, closing applications, the -9 deletions, the
  // room check, the connection and the file check, then every entry from
  // nextEntry().  0, or the first failure's code.
  int Run();

  std::size_t nextEntry() const { return nextEntry_; }
  bool networkError() const { return networkError_; }
  // Set by a failed application package when -5 asks for the reboot.
  bool archiveFailureMark() const { return archiveFailureMark_; }
  bool applicationFolderCleared() const { return applicationFolderCleared_; }
  int osImagesHandled() const { return osImagesHandled_; }

  // Where an entry's file lies once handled: below `garDir` in network
  // mode, where it was found in local mode.  Nothing for a name that would
  // leave the folder.
  std::optional<std::wstring> LocalFile(const core::RESPONSE_ENTRY& entry) const;

 private:
  struct Pass;
  void SetStatus(const std::wstring& line1, const std::wstring& line2);
  int CheckRoom();
  int Connect(Pass& pass);
  void Prepare(Pass& pass);
  void Reconnect(Pass& pass);
  int CheckPackageFiles();
  int Fetch(const core::RESPONSE_ENTRY& entry, std::int64_t* received);
  int CheckBattery();
  int InstallApplication(const core::RESPONSE_ENTRY& entry, const std::wstring& path);
  // 0 while the package on the server is the staged one; otherwise what
  // the check found is shown and is the run's result.
  int CheckPackage();

  core::ClientState& state_;
  StagingOptions options_;
  StagingProfile profile_;
  StagingServices services_;

  core::PackageWatch package_;  // the job's thread only

  std::atomic<std::size_t> nextEntry_{0};
  std::atomic<bool> networkError_{false};
  std::atomic<bool> archiveFailureMark_{false};
  std::atomic<bool> applicationFolderCleared_{false};
  std::atomic<int> osImagesHandled_{0};
};

}  // namespace client::staging
