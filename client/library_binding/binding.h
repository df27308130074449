// The flash library bound through its exports: the library builds load
// RomScribe.dll into their own process, locked in memory, and call its
// exports directly instead of going through the RSX1: stream driver.
//
// The upper face is the client's USL layer (the same five operations the
// update job calls on the stream-driver layer); the lower face is one glue
// routine per export, each looking its export up at every call and running
// it with the calling thread in kernel mode, which the library's hardware
// accesses need.  The builds differ only in the data of a BindingProfile.
//
// A flash status is judged by the build's success set.  The library's own
// failure codes (-1 erase or program failed, -9 image ended early, -36 verify
// failed, ...) are failures in every build: only 0 and the library's warnings
// count as a written region.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/flash_update.h"
#include "platform/device/terminal/modules.h"

namespace platform::device::hardware {
class AddressSpace;
}
namespace platform::device::terminal {
class Clock;
class NamedEvents;
}  // namespace platform::device::terminal
namespace client::core {
class Trace;
}

namespace client::library_binding {

// The library's warnings: a region written, with something left over.
constexpr std::int32_t kReleaseFailed = -101;   // resources could not be released
constexpr std::int32_t kRebootReturned = -102;  // a reboot came back

enum class SuccessSet {
  kZeroAndReleaseWarning,  // 0 and -101
  kZeroAndBothWarnings,    // 0, -101 and -102
};

enum class DownloadTypeRule {
  kByRegion,           // common::GetDownloadTypes
  kOsImageElseRecords  // common::GetOsImageElseRecordTypes
};

// Which trace lines a build writes.
enum class TraceLevel {
  kFull,      // every glue line, and the long forms of the USL steps
  kStandard,  // every glue line
  kFew,       // of the glue only the load failure, the flash banners and the boots
  kNone,
};

struct BindingProfile {
  std::string_view build;
  bool unload_event_handshake = false;      // InitUSL's "UnloadRSXEvent"
  bool maps_register_block = false;         // InitUSL maps 1 KB at 0x10000000
  bool retry_after_freeing_loaded = false;  // frees an instance loaded by name and loads again
  bool bluetooth_and_version_glue = false;
  bool status_in_action_high_half = false;
  bool reboots_through_bootctl = false;  // no boot exports: bootctl.dll
  SuccessSet success = SuccessSet::kZeroAndReleaseWarning;
  DownloadTypeRule download_types = DownloadTypeRule::kByRegion;
  TraceLevel traces = TraceLevel::kStandard;
};

// The profile of "rlift-h" ... "rlift-n"; null for any other name.
const BindingProfile* BindingProfileOf(std::string_view build);

// The names BindingProfileOf knows, separated by ", ".
std::string BindingProfileNames();

bool IsFlashSuccess(const BindingProfile& profile, std::int32_t status);
std::uint32_t DownloadTypes(const BindingProfile& profile, std::uint32_t region_mask);

// What the binding reaches on the terminal.
struct BindingServices {
  platform::device::terminal::Modules* modules = nullptr;
  platform::device::terminal::Clock* clock = nullptr;
  platform::device::terminal::NamedEvents* events =
      nullptr;  // null: no other process to hand over from
  platform::device::hardware::AddressSpace* bus = nullptr;  // null: no register block is mapped
  client::core::Trace* trace = nullptr;
  // Called with 1 before and 0 after each flash call (an indicator); may be empty.
  std::function<void(int on)> flash_hook;
};

class LibraryBinding {
 public:
  static constexpr const wchar_t* kLibraryName = L"RomScribe.dll";
  static constexpr const wchar_t* kUnloadEventName = L"UnloadRSXEvent";
  static constexpr std::uint32_t kRegisterBlockPhysical = 0x10000000;
  static constexpr std::uint32_t kRegisterBlockSize = 0x400;

  LibraryBinding(const BindingProfile& profile, BindingServices services);
  LibraryBinding(const LibraryBinding&) = delete;
  LibraryBinding& operator=(const LibraryBinding&) = delete;

  // Upper face.
  common::LARGE_BUFFER_ENTRY* USL_AllocateBuffer(std::int32_t type, std::uint32_t size);
  std::uint32_t USL_DeallocateBuffer(std::int32_t type, common::LARGE_BUFFER_ENTRY* table);
  // 1 when the region was written (also with warnings), else 0; the action
  // word gets the post-update action before the flash call.
  int USL_UpdateRegion(std::int32_t type, common::LARGE_BUFFER_ENTRY* table, std::uint32_t received,
                       std::int32_t* action);
  // Return only when the terminal did not reboot.
  int USL_WarmBoot();
  int USL_ColdBoot();
  // The library's status of the last USL_UpdateRegion (0 before any).
  std::int32_t last_flash_status() const { return last_flash_status_; }

  // Lower face.
  void InitUSL();
  int RSX_LoadUtility();
  common::LARGE_BUFFER_ENTRY* RSX_AllocateLargeBuffer(std::uint32_t size);
  std::uint32_t RSX_FreeLargeBuffer(common::LARGE_BUFFER_ENTRY* table);
  std::int32_t RSX_QueryPostUpdateAction(std::uint32_t region_mask);
  std::int32_t RSX_FlashUpdate(common::FLASH_UPDATE_REQUEST* request);
  int RSX_WarmBoot();
  int RSX_ColdBoot();
  // Bluetooth module and version glue of the builds that carry it; 0 when
  // the library cannot be loaded or lacks the export.
  std::uint32_t RSX_BT_DlEnable(std::uint32_t mode);
  std::uint32_t RSX_BT_Reset();
  std::uint32_t RSX_QueryVersionInfo(void* record);

  const BindingProfile& profile() const { return profile_; }
  bool load_attempted() const { return load_attempted_; }
  platform::device::terminal::HMODULE module() const { return module_; }
  // Virtual address of the mapped register block, 0 when none.
  std::uint32_t register_block() const { return register_block_; }

 private:
  enum class GlueLine { kOrdinary, kLoadFailure, kFlashBanner, kBoot };
  // The trace to write a line of this kind to, or null when the build does
  // not write it.
  client::core::Trace* GlueTrace(GlueLine kind) const;
  client::core::Trace* UslTrace() const;
  void* Export(const wchar_t* name) const;
  int BootThroughBootctl(bool warm);

  const BindingProfile& profile_;
  BindingServices services_;
  platform::device::terminal::HMODULE module_ = nullptr;
  bool load_attempted_ = false;
  std::uint32_t register_block_ = 0;
  std::int32_t last_flash_status_ = common::kFlashSuccess;
};

}  // namespace client::library_binding
