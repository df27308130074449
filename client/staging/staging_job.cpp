/*
 * Runs the staging job. StagingJob::Run prepares once: housekeeping, closing other programs,
 * applying the delete list, checking room and connecting. It then works through the response
 * entries from nextEntry_. After each fetch it confirms the staged package is unchanged, checks
 * the battery and the received size, and installs application entries. Pass holds one run's result
 * and connection state. nextEntry_, osImagesHandled_ and applicationFolderCleared_ are members
 * that Run does not reset, so a later Run resumes at the entry that failed. StagingProfile
 * supplies each build's texts and switches.
 */
#include "client/staging/staging_job.h"

#include <algorithm>
#include <cwctype>

#include "client/config/split_path.h"
#include "client/config/trace.h"
#include "client/staging/loader_handoff.h"
#include "platform/device/terminal/clock.h"
#include "platform/device/terminal/file_system.h"

namespace client::staging {
namespace {

namespace terminal = platform::device::terminal;

// At most five closing passes, each followed by two 1500 ms waits.
constexpr int kClosePasses = 5;
constexpr int kCloseSettleMs = 1500;
constexpr int kPowerPollMs = 1000;
// An AC line or battery status equal to this value is treated as not yet read.
constexpr std::uint32_t kUnknownPower = 255;
constexpr std::int32_t kApplicationType = 5;
constexpr std::int32_t kFileOnlyType = 99;
constexpr std::int32_t kPowerMicroType = 3;
// Network mode without a transfer engine: no connection can be made.
constexpr int kErrNoTransfer = core::kErrConnect;

// For example, -924 becomes "[-924]".
std::wstring Code(int code) { return L"[" + std::to_wstring(code) + L"]"; }

// The extension is compared in lower case, so "APP.GAR" counts as an archive.
bool IsGar(std::wstring_view path) {
  std::wstring extension;
  core::SplitPath(path, nullptr, nullptr, nullptr, &extension);
  for (auto& c : extension) c = static_cast<wchar_t>(std::towlower(c));
  return extension == L".gar";
}

}  // namespace

StagingProfile StagingProfile::LoaderHandoff() { return StagingProfile{}; }

// The OS-update call build gives no credit for a resumed download, never installs archives and
// lists each package file only once.
StagingProfile StagingProfile::OsUpdateCall() {
  StagingProfile profile;
  profile.allocation_error = L"ERROR ALLOCATING";
  profile.resume_counts_as_room = false;
  profile.installs_gar = false;
  profile.file_access_error = L"ACCESS ERROR";
  profile.listing_tries = 1;
  return profile;
}

// Example: OS images of 100 and 200 and other entries of 50 then 30 give osImageTotal 300 and
// otherEntrySize 30. Each size is cut to 32 bits before it is added.
void ComputeStagingSizes(const core::ClientState& state, StagingOptions* options) {
  options->osImageTotal = 0;
  options->otherEntrySize = 0;
  for (std::size_t i = 0; i < state.entryCount; ++i) {
    const auto& entry = state.entries[i];
    const auto size = static_cast<std::uint32_t>(entry.size);
    if (entry.type == 0) {
      options->osImageTotal += size;
    } else {
      options->otherEntrySize = size;  // the last one, not the largest
    }
  }
}

// Examples: type 0 with 2 images before gives "Updating OS[2]"; type 3 gives "Updating MICROP";
// type 8 or -1 gives "Updating UNKNOWN". The null in slot 0 is never read because type 0 returns
// first.
std::wstring StagingStatusText(std::int32_t type, int os_images_before) {
  static constexpr const wchar_t* kNames[] = {nullptr,     L"IPL",  L"SPLASH", L"MICROP",
                                              L"PLATFORM", L"APPL", L"DATA",   L"PTBL"};
  if (type == 0) return L"Updating OS[" + std::to_wstring(os_images_before) + L"]";
  if (type == kFileOnlyType) return L"Updating DLO File";
  if (type > 0 && type < static_cast<std::int32_t>(std::size(kNames)))
    return std::wstring(L"Updating ") + kNames[type];
  return L"Updating UNKNOWN";
}

bool NameStaysInFolder(std::wstring_view name) {
  if (name.empty() || name.front() == L'\\' || name.front() == L'/' ||
      name.find(L':') != std::wstring_view::npos) {
    return false;
  }
  std::size_t start = 0;
  // Using <= makes a trailing separator yield one more, empty, part. "a\b.bin" passes, while "a\",
  // "a\\b" and "..\x" fail.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of(L"\\/", start);
    if (end == std::wstring_view::npos) end = name.size();
    const std::wstring_view part = name.substr(start, end - start);
    if (part.empty() || part == L"." || part == L"..") return false;
    start = end + 1;
  }
  return true;
}

struct StagingJob::Pass {
  int result = 0;
  bool connected = false;
  bool handled = false;  // an entry passed its size check since the last connect
  std::wstring descriptor_copy;
};

StagingJob::StagingJob(core::ClientState& state, const StagingOptions& options,
                       const StagingProfile& profile, StagingServices services)
    : state_(state),
      options_(options),
      profile_(profile),
      services_(std::move(services)),
      package_(state_, services_.files, services_.transfer) {}

void StagingJob::SetStatus(const std::wstring& line1, const std::wstring& line2) {
  if (services_.status) services_.status(line1.c_str(), line2.c_str());
}

// Local mode joins the name to the server-side folder with no name check. Network mode refuses
// names that could leave the download folder.
std::optional<std::wstring> StagingJob::LocalFile(const core::RESPONSE_ENTRY& entry) const {
  if (!state_.networkMode) {
    return core::JoinServerPath(state_.downloadDir, entry.name);
  }
  if (!NameStaysInFolder(entry.name)) return std::nullopt;
  return core::JoinDevicePath(DownloadFolder(state_.garDir), entry.name);
}

// Example: OS images of 300000 bytes, another entry of 50000 and a resume offset of 400000. The
// text shows 300000 + kRoomHeadroom, but only kRoomHeadroom is required, since the credit is
// capped at the largest size. Unknown free space always passes.
int StagingJob::CheckRoom() {
  if (!state_.networkMode) return 0;
  const std::uint64_t largest = std::max(options_.osImageTotal, options_.otherEntrySize);
  const std::uint64_t shown = largest + kRoomHeadroom;
  std::uint64_t needed = shown;
  if (profile_.resume_counts_as_room && services_.resume_offset) {
    needed -= std::min<std::uint64_t>(services_.resume_offset(), largest);
  }
  const auto free_bytes =
      services_.free_space ? services_.free_space(DownloadFolder(state_.garDir)) : std::nullopt;
  if (free_bytes && *free_bytes < needed) {
    SetStatus(profile_.allocation_error, std::to_wstring(shown) + L" bytes");
    return kErrNoRoom;
  }
  return 0;
}

// The package files are not checked in network mode over TFTP. A negative result is a network
// failure, zero means missing, and an unjoinable path also counts as zero.
int StagingJob::CheckPackageFiles() {
  if (state_.networkMode && state_.useTftp != 0) return 0;
  for (std::size_t i = 0; i < state_.entryCount; ++i) {
    const auto& entry = state_.entries[i];
    auto path = core::JoinServerPath(state_.downloadDir, entry.name);
    const int checked = path
                            ? core::CheckPackageFile(state_.networkMode, services_.transfer,
                                                     services_.files, *path, profile_.listing_tries)
                            : 0;
    if (checked < 0) {
      // Not the server's "missing": a network failure, retried.
      SetStatus(L"ERROR LOADING", Code(checked));
      networkError_ = true;
      return checked;
    }
    if (checked == 0) {
      SetStatus(profile_.file_access_error, entry.name);
      return kErrFileAccess;
    }
  }
  return 0;
}

int StagingJob::Connect(Pass& pass) {
  // Resetting handled lets Reconnect retry only after some entry has passed its checks on this
  // connection.
  pass.handled = false;
  if (state_.networkMode) {
    const int code = services_.transfer ? services_.transfer->ftp_connect(state_) : kErrNoTransfer;
    if (code != 0) {
      SetStatus(L"ERROR CONNECTING", Code(code));
      networkError_ = true;
      return code;
    }
    pass.connected = true;
  }
  if (const int checked = CheckPackageFiles(); checked != 0) return checked;
  return CheckPackage();
}

int StagingJob::CheckPackage() {
  const core::WatchAnswer watched = package_.Check();
  switch (watched.result) {
    case core::WatchResult::kReplaced:
      // A replaced package is not flagged as a network error.
      SetStatus(L"Package file does not exist", Code(kErrPackageMissing));
      if (services_.event) services_.event(package_.ReplacedEvent());
      return kErrPackageMissing;
    case core::WatchResult::kUnreadable:
      // As a failed fetch: a network failure, retried.
      SetStatus(L"ERROR LOADING", Code(watched.code));
      networkError_ = true;
      return watched.code;
    case core::WatchResult::kSame:
    case core::WatchResult::kNotWatched:
      break;
  }
  return 0;
}

int StagingJob::Fetch(const core::RESPONSE_ENTRY& entry, std::int64_t* received) {
  *received = 0;
  auto local = LocalFile(entry);
  // Local mode fetches nothing. It reports the existing file's size, or -1 for a directory or
  // missing file, so Run's size check rejects it.
  if (!state_.networkMode) {
    auto size = local && !services_.files.IsDirectory(*local) ? services_.files.FileSize(*local)
                                                              : std::nullopt;
    *received = size ? static_cast<std::int64_t>(*size) : -1;
    return 0;
  }
  auto source = core::JoinServerPath(state_.downloadDir, entry.name);
  if (!local || !source) {
    if (services_.trace)
      services_.trace->Line("rlift a file name that leaves the download folder is refused\r\n");
    return kErrLocalName;
  }
  if (!services_.transfer) return kErrNoTransfer;
  return services_.transfer->ftp_get_corvane(*local, *source,
                                             static_cast<std::uint32_t>(entry.size), received);
}

int StagingJob::CheckBattery() {
  if (!state_.checkBattery) return 0;
  auto read = [this] {
    return services_.power_status ? services_.power_status() : core::PowerStatus{};
  };
  core::PowerStatus power = read();
  if (options_.pollBattery) {
    SetStatus(L"Reading Battery Status", L"Please Wait");
    // Polling goes on at one-second intervals while a reading is still unknown. It lasts up to
    // maxAcLinePolls polls for the AC line and batteryPollSeconds polls for the battery.
    for (int polls = 0;; ++polls) {
      const bool ac_unknown =
          power.ac_line_status == kUnknownPower && polls < options_.maxAcLinePolls;
      const bool battery_unknown =
          power.battery_flag == kUnknownPower && polls < options_.batteryPollSeconds;
      if (!ac_unknown && !battery_unknown) break;
      services_.clock.SleepFor(terminal::Milliseconds(kPowerPollMs));
      power = read();
    }
  }
  while (!core::HasEnoughPower(power)) {
    // The dialog answers true to abort. Without a dialog, low power aborts at once.
    const bool abort = services_.battery_dialog ? services_.battery_dialog() : true;
    if (abort) {
      SetStatus(L"LOW BATTERY", Code(kErrBattery));
      return kErrBattery;
    }
    power = read();
  }
  return 0;
}

int StagingJob::InstallApplication(const core::RESPONSE_ENTRY& entry, const std::wstring& path) {
  const bool gar = profile_.installs_gar && IsGar(path);
  std::wstring drive;
  std::wstring folder;
  core::SplitPath(path, &drive, &folder, nullptr, nullptr);
  const std::wstring archive_folder = drive + folder;
  // "\Application" is cleared once, and only for a package that can be
  // installed: a second package must not erase the first, and a broken one
  // must not leave the terminal without its applications.
  int code = gar ? services_.steps.CheckGar(path, archive_folder)
                 : CheckAppPackage(services_.installer, path);
  // The order is: check the package, clear the folder at most once per job, then install.
  if (code == 0 && !state_.keepApplicationFolder && !applicationFolderCleared_) {
    services_.steps.ClearApplicationFolder();
    applicationFolderCleared_ = true;
  }
  if (code == 0) {
    code = gar ? services_.steps.InstallGar(path, archive_folder)
               : InstallAppPackage(services_.installer, path);
  }
  if (code != 0) {
    if (services_.trace) services_.trace->Format("rlift InstallAppPackage failed %d\r\n", code);
    if (options_.rebootOnArchiveFailure) archiveFailureMark_ = true;
    // The status shows kErrApplicationShown, but the job returns kErrUpdating.
    SetStatus(L"ERROR UPDATING", Code(kErrApplicationShown));
    return kErrUpdating;
  }
  if (state_.networkMode) {
    // In network mode the downloaded package is deleted after installing. Its attributes are first
    // reset to normal when clearAttributes is set.
    if (state_.clearAttributes) services_.files.SetAttributes(path, terminal::kAttributeNormal);
    services_.files.DeleteFile(path);
  }
  (void)entry;
  return 0;
}

// Before the first fetch: the package housekeeping, the applications
// closed, the delete list applied, the room checked and the server
// connected; the first failure is the pass's result.
void StagingJob::Prepare(Pass& pass) {
  if (state_.networkMode && (state_.removeOtherPackages || !state_.packageName.empty())) {
    // Only the missing-package answer stops the pass; every other housekeeping result is ignored.
    if (services_.steps.PackageHousekeeping(&pass.descriptor_copy) == kErrPackageMissing) {
      SetStatus(L"Package file does not exist", Code(kErrPackageMissing));
      pass.result = kErrPackageMissing;
    }
  }
  if (pass.result == 0 && state_.closeApplications) {
    SetStatus(L"Closing applications", L"");
    // Closing stops at the first pass that returns 0 or after five passes. Between the waits, the
    // first status line is redrawn with a null second line.
    for (int i = 0; i < kClosePasses && services_.steps.CloseApplicationsPass() != 0; ++i) {
      services_.clock.SleepFor(terminal::Milliseconds(kCloseSettleMs));
      if (services_.status) services_.status(L"Closing applications", nullptr);
      services_.clock.SleepFor(terminal::Milliseconds(kCloseSettleMs));
    }
  }
  if (pass.result == 0) {
    for (const auto& pattern : state_.deleteList) {
      SetStatus(L"Deleting files", pattern);
      services_.steps.DeleteMatchingFiles(pattern);
    }
  }
  // Each later step runs only while every earlier one has succeeded.
  if (pass.result == 0) pass.result = CheckRoom();
  if (pass.result == 0) pass.result = Connect(pass);
}

// After a failed fetch or package check, once files were handled: the
// server may have dropped the link while the last file was being
// installed, so the connection is made again and its result is the pass's.
void StagingJob::Reconnect(Pass& pass) {
  // Without a handled entry the failure stands and Run's loop ends. After a successful reconnect,
  // pass.result is 0 and the same entry is fetched again, since nextEntry_ was not advanced.
  if (pass.handled && state_.networkMode && services_.transfer) {
    services_.transfer->ftp_disconnect();
    pass.connected = false;
    pass.result = Connect(pass);
  }
}

int StagingJob::Run() {
  Pass pass;
  networkError_ = false;
  // The staged copy is taken before anything else, so CheckPackage compares against the package as
  // it was at the start of this run.
  package_.TakeStagedCopy();
  Prepare(pass);

  while (pass.result == 0 && nextEntry_ < state_.entryCount) {
    const core::RESPONSE_ENTRY& entry = state_.entries[nextEntry_];
    std::int64_t received = 0;
    const int fetch = Fetch(entry, &received);
    if (fetch != 0) {
      SetStatus(L"ERROR LOADING", Code(fetch));
      networkError_ = true;
      pass.result = fetch;
      Reconnect(pass);
      continue;
    }
    // A file is kept, or installed, only when the package is still the
    // staged one after its fetch.
    if (const int watched = CheckPackage(); watched != 0) {
      pass.result = watched;
      // On a missing package the file just fetched is removed in network mode, and the run stops
      // without reconnecting.
      if (watched == kErrPackageMissing) {
        if (auto local = LocalFile(entry); local && state_.networkMode) {
          services_.files.DeleteFile(*local);
        }
        break;
      }
      Reconnect(pass);
      continue;
    }
    pass.result = CheckBattery();
    if (pass.result != 0) break;

    SetStatus(StagingStatusText(entry.type, osImagesHandled_), L"");
    if (services_.show_status) services_.show_status();
    // The status text is shown before the size check, so a wrong size appears only after "Updating
    // ...".
    if (received != entry.size) {
      SetStatus(L"INVALID ACTUAL SIZE", Code(kErrActualSize));
      pass.result = kErrActualSize;
      break;
    }
    // The housekeeping's descriptor copy is deleted at the first OS image that passes its checks.
    if (entry.type == 0 && !pass.descriptor_copy.empty()) {
      services_.files.DeleteFile(pass.descriptor_copy);
      pass.descriptor_copy.clear();
    }
    pass.handled = true;
    if (entry.type == kApplicationType) {
      pass.result = InstallApplication(entry, *LocalFile(entry));
      if (pass.result != 0) break;
    }
    // Once the power microcontroller image is handled, the battery is no longer checked for the
    // later entries.
    if (entry.type == kPowerMicroType) state_.checkBattery = false;
    if (entry.type == 0) ++osImagesHandled_;
    ++nextEntry_;
    // Any entry that completes while coldBootOption is set asks for a cold boot at the end.
    if (state_.coldBootOption) state_.coldBootAtEnd = true;
  }

  // The connection is dropped only when this run had one open.
  if (state_.networkMode && pass.connected && services_.transfer)
    services_.transfer->ftp_disconnect();
  return pass.result;
}

}  // namespace client::staging
