// The update job: from package housekeeping to the reboot, on a job thread
// started by the status dialog, next to a watcher that waits for it and a
// keep-awake thread that it starts itself.  A failed job may run again
// (automatic retry or RETRY); it resumes at the first entry not yet
// applied, with the flash buffer of the failed run.
//
// State shared between the threads is atomic, and a job only starts when no
// other job runs, however many RETRY commands arrive.  Every wait runs on
// the terminal's clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/config/client_state.h"
#include "client/config/profile.h"
#include "client/config/strategies.h"
#include "client/job/flash_backend.h"
#include "client/job/job_run.h"
#include "client/job/job_services.h"
#include "client/job/package_watch.h"
#include "client/job/screens.h"
#include "platform/device/terminal/clock.h"

namespace platform::device::terminal {
class AgentStandIn;
class FileSystem;
}  // namespace platform::device::terminal

namespace client::core {

class Trace;

// Results of the job: the codes of error_codes.h (through client_state.h).
constexpr int kErrGarShown = kErrInstallShown;  // the job then ends with kErrUpdating

// Network mode without a transfer engine: no control connection can be made.
constexpr int kErrNoTransfer = kErrConnect;

constexpr std::int32_t kFileOnlyType = 99;

// The job-completion call's result when the agent's library cannot be loaded.
constexpr int kErrAgentLibrary = -200;

// How a run of the job ended, with what the console says beyond the code.
struct JobResult {
  int code = -1;  // 0 or the run's first error; -1 also while a run goes on
  // With kErrFileAccess from the package-file check: the file not there, as
  // the client looked for it (the folder with the name).  Empty otherwise.
  std::wstring missing_file;
};

struct JobEnvironment {
  const platform::device::terminal::FileSystem& files;
  targets::FlashBackEnd& flash;
  const platform::device::terminal::AgentStandIn& agent;
  platform::device::terminal::Clock& clock;
  Screens& screens;
  JobSteps& steps;
  Transfer* transfer = nullptr;  // network mode
  Trace* trace = nullptr;
  std::function<PowerStatus()> power_status;
  std::function<void()> reset_idle_timer;  // SystemIdleTimerReset
  // Bytes free to the caller in a device folder; nothing when the query fails.
  std::function<std::optional<std::uint64_t>(std::wstring_view folder)> free_space;
  // Appends a line of the client's own to the terminal's event log.
  std::function<void(const std::string&)> event;
  // Notes, before an entry is written, the entries after it (names joined
  // by ", "): a reset that follows the write leaves them unapplied.  An
  // empty list clears the note.
  std::function<void(const std::string& writing, const std::string& rest)> note_not_applied;
};

// A build's strategies that the job calls; each may be absent.
struct JobStrategies {
  targets::Indicators* indicators = nullptr;
  targets::Reboot* reboot = nullptr;  // none: boots go through the flash back end
  // The build's own run in place of the flash steps; its finish (ABORT)
  // never boots.  None: the reference's run.
  JobRun* run = nullptr;
  targets::RadioSteps* radio = nullptr;  // none: option -N does nothing
  targets::ExecutablesStep* executables = nullptr;
};

class UpdateJob {
 public:
  UpdateJob(ClientState& state, JobEnvironment& environment, const targets::Profile& profile,
            JobStrategies strategies = {});
  ~UpdateJob();
  UpdateJob(const UpdateJob&) = delete;
  UpdateJob& operator=(const UpdateJob&) = delete;

  // Runs the status dialog modally over `owner` (the main window) until
  // the finish ends it; returns its result (kLeftButton).
  int RunStatusDialog(ui::Window owner);

  // One run of the job on the calling thread: 0 or the first error, with
  // its cause.
  JobResult ProcessImage();
  // Starts the job and watcher threads, unless a job is already running.
  // False when it started nothing.
  bool StartProcessImageThreads();

  // The last run's end: published whole when the run ends, code -1 from
  // the start of a run until then.
  JobResult result() const {
    std::lock_guard lock(resultMutex_);
    return result_;
  }
  int jobResult() const { return result().code; }
  std::size_t nextEntry() const { return nextEntry_; }
  int remainingRetries() const { return remainingRetries_; }
  bool networkError() const { return networkError_; }
  // True once a boot went through: the terminal reset and the client is
  // gone, as far as the terminal is concerned.
  bool rebooted() const { return rebooted_; }
  // True while a failed run's screen waits for a person's answer: the job
  // has ended with an error and no automatic retry counts down.
  // Any failure counts, -1 included (a platform call's own result may be
  // exactly -1).
  bool WaitsForPerson() const { return !running_ && !countdownOwnsScreen_ && failureShown_; }

  // The screens of this job while they are shown (kNoWindow otherwise).
  ui::Window battery_dialog() const { return battery_dialog_; }
  ui::Window retry_dialog() const { return retry_dialog_; }

  // The battery screen, for a build's own run: true when the person chose
  // ABORT.
  bool BatteryDialogAborts();

  int ReadLocalImage(common::LARGE_BUFFER_ENTRY* table, std::wstring_view path,
                     std::uint32_t expected, std::int64_t* received);

 private:
  struct Run;
  struct Fetched;
  struct EntryResult;

  void SetResult(JobResult result);

  void ProcessImageThread();
  void WatchProcessImage(platform::device::terminal::ClockedThread job);
  void KeepAwakeThread(platform::device::terminal::ClockEvent* stop,
                       platform::device::terminal::Milliseconds period);
  void Finish();
  // Tells the clock whether the failure screen waits for a person now
  // (WaitsForPerson, until the finish starts); called after each change of
  // what that depends on.
  void UpdatePersonAwaited();
  int ShowBatteryDialog();
  void RunRetryCountdown();

  int CheckPackageFiles(Run& run);
  int AllocateBuffer();
  int Connect(Run& run);
  std::optional<std::wstring> SourcePath(const RESPONSE_ENTRY& entry) const;
  std::optional<std::wstring> LocalArchivePath(const RESPONSE_ENTRY& entry) const;
  void DeleteDescriptorCopy(Run& run);
  bool ColdBoot();
  bool WarmBoot();
  // A warm boot as this build makes it: in a cold-boot-only build, one cold
  // boot without the boot buffer.
  bool WarmBootOrCold();
  bool PlainColdBoot();
  int AcknowledgeJobComplete();
  void JobCompletion();
  // The steps of one run, in the job's order; each returns 0 or the run's
  // error code, and a failure's step shows it.
  int EndBuildsOwnRun(int result);
  int Prepare(Run& run);
  int PackageHousekeeping(Run& run);
  void CloseApplications();
  // The entries from the cursor on; the only place the cursor moves.
  int ProcessEntries(Run& run);
  EntryResult ProcessEntry(Run& run, std::size_t index);
  Fetched FetchEntry(const RESPONSE_ENTRY& entry);
  EntryResult FetchFailed(Run& run, int code);
  // The package on the server is not the staged one any more: nothing
  // more is written in this process.
  int PackageReplaced();
  void ReportEntriesNotApplied();
  // The names of the entries from `first` on, joined by ", ".
  std::string EntriesAfter(std::size_t first) const;
  int CheckBattery();
  std::wstring EntryStatusText(const RESPONSE_ENTRY& entry) const;
  int WrongActualSize();
  int InstallArchive(const std::wstring& archive_path);
  int UnpackArchive(const std::wstring& archive_path);
  void ClearApplicationFolder();
  int ArchiveFailed(int code);
  int AfterArchive(Run& run);
  EntryResult FlashEntry(Run& run, std::size_t index, std::int64_t received);
  // The terminal's note of the entries after the one at `index`, kept while
  // that one is written and its action applied: `writing` sets it, false
  // clears it.
  void NoteEntriesNotApplied(std::size_t index, bool writing);
  bool RadioOffWhileFlashing(Run& run);
  bool WritePartition(const RESPONSE_ENTRY& entry, std::int64_t received, std::int32_t* action);
  int FlashFailed(const RESPONSE_ENTRY& entry);
  void ApplyAction(Run& run, std::int32_t action);
  void AfterWrite(Run& run, std::size_t index, std::int32_t action);
  int EndRun(Run& run);
  void ReleaseBuffer();
  void Disconnect(Run& run);
  void SetStatus(const std::wstring& line1, const std::wstring& line2);
  void StatusDialogCommand(std::uint32_t id);
  void StatusDialogTimer(std::uint32_t id);
  void Wait(int milliseconds);
  // Tells the build's indicators of a failure just shown.
  void FailureShown(targets::JobFailure where, int code);
  void PerformExecutables();
  const wchar_t* BufferFailureText() const {
    return strategies_.indicators != nullptr ? strategies_.indicators->BufferFailureText()
                                             : L"ERR ALLOCATING";
  }

  ClientState& state_;
  JobEnvironment& env_;
  const targets::Profile& profile_;
  JobStrategies strategies_;
  ui::WindowSystem& windows_;

  // Job thread only; runs follow one another.
  PackageWatch package_;

  mutable std::mutex resultMutex_;
  JobResult result_;
  // The first entry not yet applied: moved by ProcessEntries only.
  std::atomic<std::size_t> nextEntry_{0};
  std::atomic<common::LARGE_BUFFER_ENTRY*> bufferTable_{nullptr};
  std::atomic<bool> networkError_{false};
  std::atomic<int> osPartitionNumber_{1};
  std::atomic<int> remainingRetries_{0};
  std::atomic<bool> batteryDialogDone_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> rebooted_{false};
  std::atomic<bool> finishing_{false};
  std::atomic<bool> countdownOwnsScreen_{false};
  // The last run ended in a failure whose screen offers ABORT and RETRY.
  std::atomic<bool> failureShown_{false};

  std::atomic<ui::Window> status_dialog_{ui::kNoWindow};
  std::atomic<ui::Window> battery_dialog_{ui::kNoWindow};
  std::atomic<ui::Window> retry_dialog_{ui::kNoWindow};
  bool status_focus_flag_ = false;  // UI thread only

  std::mutex person_mutex_;
  std::optional<platform::device::terminal::PersonAwaited> person_awaited_;

  std::mutex watchers_mutex_;
  std::vector<platform::device::terminal::ClockedThread> watchers_;
};

}  // namespace client::core
