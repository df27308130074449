// What a build brings beyond data: the parts of the client that are code of
// their own in some builds.  The reference build (rlift-f) fills only the
// flash back end, with the flash-update stream driver; every other strategy
// is absent there, and an absent strategy costs the shared code nothing but
// a null test at its call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/flash_update.h"

namespace client::targets {

// Applies partition images and reboots through them: the five operations
// the update job calls (the stream driver, or the flash library through its
// exports).  Buffers belong to the caller: each allocation returns a table
// of its own ({block, size} entries ending in {null, 0}).
class FlashBackEnd {
 public:
  virtual ~FlashBackEnd() = default;
  virtual common::LARGE_BUFFER_ENTRY* USL_AllocateBuffer(std::int32_t type, std::uint32_t size) = 0;
  // 1 when the table was freed.
  virtual int USL_DeallocateBuffer(std::int32_t type, common::LARGE_BUFFER_ENTRY* table) = 0;
  // 1 when the region was written; `action` receives the post-update action.
  virtual int USL_UpdateRegion(std::int32_t type, common::LARGE_BUFFER_ENTRY* table,
                               std::uint32_t image_bytes, std::int32_t* action) = 0;
  // 1 when the request went through (the terminal resets).
  virtual int USL_WarmBoot() = 0;
  virtual int USL_ColdBoot() = 0;
  // The back-end's status of the last USL_UpdateRegion (kFlashSuccess
  // before any): the cause a failed update names.
  virtual std::int32_t LastFlashStatus() const { return common::kFlashSuccess; }
};

// Boots the terminal by another road than the flash back end (a platform
// library, a kernel call).  When a build has one, the job's boots use it.
class Reboot {
 public:
  virtual ~Reboot() = default;
  // 1 when the request went through.
  virtual int WarmBoot() = 0;
  virtual int ColdBoot() = 0;
};

// Where a run of the update job failed, as its status lines tell it.
enum class JobFailure {
  kPackageMissing,  // -920, the -P package is not installed
  kBuffer,          // -914, the flash buffer or the room for an archive
  kConnection,      // "ERROR CONNECTING"
  kFileAccess,      // -908, a package file is not there
  kLoading,         // "ERROR LOADING", a transfer or local read
  kActualSize,      // -907
  kArchive,         // an archive did not install; kUpdating follows
  kUpdating,        // -915
};

// What a failed run leaves to the watcher, which a build's indicators may
// change when they decide what follows.
struct FailedRun {
  int jobResult = 0;
  bool networkError = false;
  int remainingRetries = 0;
  int retryCount = 0;
  bool batteryDialogDone = false;
};

enum class AfterFailedRun {
  kFailureScreen,  // ABORT and RETRY offered, an automatic retry counts down
  kRetry,          // the job runs again at once
  kFinish,         // the finish runs, as after ABORT
};

// LEDs, a notification application or an activity indicator that follow
// the job.  The members with a body are for builds that tell failures
// through their lights; their defaults leave the job as the reference has
// it.
class Indicators {
 public:
  virtual ~Indicators() = default;
  virtual void JobStarted() = 0;
  // Around each partition written to flash.
  virtual void Flashing(bool on) = 0;
  // 0 for success, else the job's error code.
  virtual void JobEnded(int result) = 0;
  // The battery is too low to flash, in a build that shows no dialog; the
  // run then ends with -902.
  virtual void LowBattery() = 0;

  // The job has just put a failure on its status lines.  Returns once the
  // person has been told; the result is whether the network error stays
  // set (a build may rule out an automatic retry for the failure).
  virtual bool FailureShown(JobFailure /*where*/, int /*code*/, bool network_error) {
    return network_error;
  }
  // A failed run has ended and its threads are gone.
  virtual AfterFailedRun FailedRunEnded(FailedRun& /*run*/) {
    return AfterFailedRun::kFailureScreen;
  }
  // Status line 1 when the flash buffer cannot be had.
  virtual const wchar_t* BufferFailureText() const { return L"ERR ALLOCATING"; }
  // Whether a buffer table that cannot be released at the end of a run is
  // told in a message box.
  virtual bool BoxesFailedRelease() const { return true; }
};

// A radio powered around the job.
class RadioPower {
 public:
  virtual ~RadioPower() = default;
  // True when the radio took the state.
  virtual bool SetPower(bool on) = 0;
};

// The radio powered down while each partition is written (option -N) and
// the wait for the network address afterwards.  The job closes its server
// connection before the radio goes down and does not reconnect here: its
// next fetch finds the connection closed and takes the reconnect path.
class RadioSteps {
 public:
  virtual ~RadioSteps() = default;
  using StatusLines = std::function<void(const std::wstring& line1, const std::wstring& line2)>;
  // After every successful connection (the adapter that carries it).
  virtual void Connected() = 0;
  // After the entry's size check; true when the radio went down.
  virtual bool PowerOff() = 0;
  // After the flash step of an entry whose PowerOff returned true; waits
  // for the address only in network mode with more entries to come.
  virtual void PowerOnAndWait(bool network_mode, bool more_entries, const StatusLines& status) = 0;
};

// What the executables step reaches of the job that runs it.
struct ExecutablesContext {
  bool network_mode = true;
  std::wstring_view gar_dir;  // the -Q folder
  // Status lines 1 and 2 of the status dialog.
  std::function<void(std::wstring_view, std::wstring_view)> status;
  // ACLineStatus as the power status reports it now; nothing when it
  // cannot be read.
  std::function<std::optional<std::uint32_t>()> ac_line_status;
};

// Firmware updater programs the job runs for their entries.
class ExecutablesStep {
 public:
  virtual ~ExecutablesStep() = default;
  // 0 or the job's error code.
  virtual int Run(std::int32_t /*type*/, const wchar_t* /*file*/) { return 0; }
  // Runs the updaters the package brings, before a type-3 partition is
  // flashed or at the end of a successful run; returns when they are done.
  // Their results never change the job's.
  virtual void PerformExecutables(const ExecutablesContext& context) = 0;
};

// What runs once configuration succeeded: the status dialog and update job
// of the reference, or an engine of its own (file staging, a package
// installer).
class JobEngine {
 public:
  virtual ~JobEngine() = default;
  // Runs modally over the main window (a window handle of the terminal's
  // window system); the job result.
  virtual int RunJob(std::uint32_t main_window) = 0;
  // True once a boot went through.
  virtual bool rebooted() const = 0;
};

}  // namespace client::targets
