// What a build brings beyond data: the parts of the client that are code of
// their own in some builds.  The reference build (rlift-f) fills only the
// flash back end, with the flash-update stream driver; every other strategy
// is absent there, and an absent strategy costs the shared code nothing but
// a null test at its call.
#pragma once

#include <cstdint>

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
  virtual int USL_UpdateRegion(std::int32_t type, common::LARGE_BUFFER_ENTRY* table, std::uint32_t image_bytes,
                               std::int32_t* action) = 0;
  // 1 when the request went through (the terminal resets).
  virtual int USL_WarmBoot() = 0;
  virtual int USL_ColdBoot() = 0;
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

// LEDs, a notification application or an activity indicator that follow
// the job.
class Indicators {
 public:
  virtual ~Indicators() = default;
  virtual void JobStarted() = 0;
  // Around each partition written to flash.
  virtual void Flashing(bool on) = 0;
  // 0 for success, else the job's error code.
  virtual void JobEnded(int result) = 0;
  // The battery is too low to flash, in a build that shows no dialog.
  virtual void LowBattery() = 0;
};

// A radio powered around the job.
class RadioPower {
 public:
  virtual ~RadioPower() = default;
  // True when the radio took the state.
  virtual bool SetPower(bool on) = 0;
};

// Firmware updater programs the job runs for their entries.
class ExecutablesStep {
 public:
  virtual ~ExecutablesStep() = default;
  // 0 or the job's error code.
  virtual int Run(std::int32_t type, const wchar_t* file) = 0;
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
