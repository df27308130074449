/*
 * Binds the client to a flash library loaded as a driver: it loads the library, looks up each
 * export by name at each call, and calls most of them with the thread switched to kernel mode. A
 * per-build BindingProfile, chosen by name from a fixed table, decides the trace level, whether
 * the unload-event handshake and the register-block mapping run, whether a failed load is retried
 * after freeing an ordinary load, which statuses count as success, how download types are derived,
 * and whether boots go through a separate boot library. The USL_ methods are the layer the job
 * calls. USL_AllocateBuffer does the one-time init and load. USL_UpdateRegion turns the library's
 * status into a 1/0 result plus a post-update action.
 */
#include "client/library_binding/binding.h"

#include <array>

#include "client/config/trace.h"
#include "common/partition.h"
#include "common/romscribe_exports.h"
#include "platform/device/hardware/address_space.h"
#include "platform/device/terminal/clock.h"
#include "platform/device/terminal/kernel_mode.h"
#include "platform/device/terminal/last_error.h"
#include "platform/device/terminal/named_events.h"

namespace client::library_binding {
namespace {

namespace terminal = platform::device::terminal;
namespace exports = common::romscribe_exports;

using QueryVersionInfoFn = std::uint32_t (*)(void* record);
using BootctlRebootFn = std::int32_t (*)(std::int32_t how);
using BootctlColdbootFn = std::int32_t (*)();

// The calling thread in kernel mode for the life of the object; the mode
// SetKMode reported is put back on every way out.
class KernelModeScope {
 public:
  // Keeps the mode SetKMode reports as the previous one, so the destructor restores that mode, on
  // early returns too, instead of forcing user mode.
  KernelModeScope() : before_(terminal::SetKMode(true)) {}
  ~KernelModeScope() { terminal::SetKMode(before_); }
  KernelModeScope(const KernelModeScope&) = delete;
  KernelModeScope& operator=(const KernelModeScope&) = delete;

 private:
  bool before_;
};

// One profile per build name. BindingProfileOf scans this table linearly for an exact match, so a
// name that is not listed yields no profile, and with duplicates only the first entry would count.
constexpr std::array<std::pair<std::string_view, BindingProfile>, 7> kProfiles{{
    {"rlift-h",
     {"rlift-h", true, true, true, false, false, false, SuccessSet::kZeroAndReleaseWarning,
      DownloadTypeRule::kByRegion, TraceLevel::kStandard}},
    {"rlift-i",
     {"rlift-i", true, true, false, true, false, false, SuccessSet::kZeroAndBothWarnings,
      DownloadTypeRule::kByRegion, TraceLevel::kStandard}},
    {"rlift-j",
     {"rlift-j", false, false, false, false, true, false, SuccessSet::kZeroAndReleaseWarning,
      DownloadTypeRule::kOsImageElseRecords, TraceLevel::kFull}},
    {"rlift-k",
     {"rlift-k", false, true, false, false, false, false, SuccessSet::kZeroAndReleaseWarning,
      DownloadTypeRule::kByRegion, TraceLevel::kStandard}},
    {"rlift-l",
     {"rlift-l", false, false, false, false, false, false, SuccessSet::kZeroAndReleaseWarning,
      DownloadTypeRule::kByRegion, TraceLevel::kNone}},
    {"rlift-m",
     {"rlift-m", false, true, false, false, false, false, SuccessSet::kZeroAndReleaseWarning,
      DownloadTypeRule::kByRegion, TraceLevel::kFew}},
    {"rlift-n",
     {"rlift-n", false, false, false, false, false, true, SuccessSet::kZeroAndReleaseWarning,
      DownloadTypeRule::kOsImageElseRecords, TraceLevel::kStandard}},
}};

// Keeps only the low 32 bits of an address for the %x trace formats; on a 64-bit build the high
// half is lost, which in this file only affects trace text.
std::uint32_t Low32(const void* pointer) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

}  // namespace

// Returns a pointer into the static table, valid for the program's life, or nullptr when build
// matches no name.
const BindingProfile* BindingProfileOf(std::string_view build) {
  for (const auto& [name, profile] : kProfiles)
    if (name == build) return &profile;
  return nullptr;
}

// Comma-separated names in table order, e.g. "rlift-h, rlift-i, rlift-j, ..." with no trailing
// separator.
std::string BindingProfileNames() {
  std::string names;
  for (const auto& entry : kProfiles) {
    if (!names.empty()) names += ", ";
    names += entry.first;
  }
  return names;
}

// kFlashSuccess and kReleaseFailed pass for every profile. kRebootReturned passes only where the
// success set is kZeroAndBothWarnings, which in kProfiles is rlift-i alone.
bool IsFlashSuccess(const BindingProfile& profile, std::int32_t status) {
  if (status == common::kFlashSuccess || status == kReleaseFailed) return true;
  return status == kRebootReturned && profile.success == SuccessSet::kZeroAndBothWarnings;
}

// In kProfiles, rlift-j and rlift-n use the OS-image-else-records rule; every other build derives
// its types by region.
std::uint32_t DownloadTypes(const BindingProfile& profile, std::uint32_t region_mask) {
  if (profile.download_types == DownloadTypeRule::kOsImageElseRecords) {
    return common::GetOsImageElseRecordTypes(region_mask);
  }
  return common::GetDownloadTypes(region_mask);
}

LibraryBinding::LibraryBinding(const BindingProfile& profile, BindingServices services)
    : profile_(profile), services_(std::move(services)) {}

// kNone writes nothing. kFew keeps only non-ordinary lines (load failure, flash banner, boot).
// Every other level writes all kinds.
core::Trace* LibraryBinding::GlueTrace(GlueLine kind) const {
  switch (profile_.traces) {
    case TraceLevel::kNone:
      return nullptr;
    case TraceLevel::kFew:
      return kind == GlueLine::kOrdinary ? nullptr : services_.trace;
    default:
      return services_.trace;
  }
}

core::Trace* LibraryBinding::UslTrace() const {
  return profile_.traces == TraceLevel::kNone ? nullptr : services_.trace;
}

// Gives nullptr until a load has succeeded, so each RSX_ wrapper turns an unloaded library into
// its own failure value rather than calling through a null pointer.
void* LibraryBinding::Export(const wchar_t* name) const {
  if (module_ == nullptr || services_.modules == nullptr) return nullptr;
  return services_.modules->GetProcAddressW(module_, name);
}

// Called on USL_AllocateBuffer's first call, before the library is loaded.
void LibraryBinding::InitUSL() {
  if (profile_.unload_event_handshake && services_.events != nullptr) {
    auto event = services_.events->CreateEventW(true, false, kUnloadEventName);
    // The wait is bounded to about 6 s in all (a 1 s sleep, then at most 5 s on the event), and
    // the load goes ahead whatever the wait returns.
    if (event != nullptr && terminal::GetLastError() == terminal::kErrorAlreadyExists) {
      // Another process holds the library: tell it, give it time to let go.
      event->SetEvent();
      if (services_.clock != nullptr) services_.clock->SleepFor(terminal::Milliseconds(1000));
      event->WaitForSingleObject(terminal::Milliseconds(5000));
    } else if (auto* trace = GlueTrace(GlueLine::kOrdinary)) {
      trace->Line("USL:InitUSL() UnloadRSXEvent does not exist\r\n");
    }
  }
  // Mapped at most once: register_block_ stays nonzero after a successful map, so a later InitUSL
  // keeps the first mapping.
  if (profile_.maps_register_block && services_.bus != nullptr && register_block_ == 0)
    register_block_ =
        services_.bus->MmMapIoSpace(kRegisterBlockPhysical, kRegisterBlockSize, false);
}

// Returns 1 when the library ends up loaded and 0 otherwise; with no module service it returns 0
// without writing any trace.
int LibraryBinding::RSX_LoadUtility() {
  terminal::Modules* modules = services_.modules;
  if (modules == nullptr) return 0;
  module_ = modules->LoadDriver(kLibraryName);
  // This load-error line is written after the first load attempt even when it succeeded, and only
  // at kStandard or kFull.
  if (auto* trace = GlueTrace(GlueLine::kOrdinary);
      trace != nullptr && profile_.traces != TraceLevel::kFew)
    trace->Format("\r\nRomScribe load error [0x%0x].\r\n", terminal::GetLastError());
  // Only profiles with retry_after_freeing_loaded try again, and only once: free the handle from
  // an ordinary load, then repeat the driver load.
  if (module_ == nullptr && profile_.retry_after_freeing_loaded) {
    // An instance loaded the ordinary way keeps the locked load out.
    const terminal::HMODULE loaded = modules->GetModuleHandleW(kLibraryName);
    if (loaded == nullptr || !modules->FreeLibrary(loaded)) {
      if (auto* trace = GlueTrace(GlueLine::kOrdinary))
        trace->Format("\r\nRomScribe unload error [0x%0x].\r\n", terminal::GetLastError());
      return 0;
    }
    module_ = modules->LoadDriver(kLibraryName);
  }
  if (module_ != nullptr) {
    if (auto* trace = GlueTrace(GlueLine::kOrdinary);
        trace != nullptr && profile_.traces != TraceLevel::kFew)
      trace->Line("\r\nRomScribe loaded successfully.\r\n");
    return 1;
  }
  // Written even at kFew, because kLoadFailure lines pass that level.
  if (auto* trace = GlueTrace(GlueLine::kLoadFailure))
    trace->Line("RomScribe could not be loaded.\r\n");
  return 0;
}

// The export is looked up on each call and not cached; nullptr means there is no library or no
// export.
common::LARGE_BUFFER_ENTRY* LibraryBinding::RSX_AllocateLargeBuffer(std::uint32_t size) {
  KernelModeScope kernel;
  if (auto* trace = GlueTrace(GlueLine::kOrdinary);
      trace != nullptr && profile_.traces != TraceLevel::kFew)
    trace->Line("RSX_AllocateLargeBuffer+\r\n");
  if (module_ == nullptr) return nullptr;
  auto allocate = reinterpret_cast<exports::AllocateLargeBufferFn>(Export(L"AllocateLargeBuffer"));
  if (allocate == nullptr) {
    if (auto* trace = GlueTrace(GlueLine::kOrdinary);
        trace != nullptr && profile_.traces != TraceLevel::kFew)
      trace->Line("GetProcAddress failed - RSX_AllocateLargeBuffer\r\n");
    return nullptr;
  }
  return allocate(size);
}

// Returns 0 without the library or its export; otherwise it returns the library's own result.
std::uint32_t LibraryBinding::RSX_FreeLargeBuffer(common::LARGE_BUFFER_ENTRY* table) {
  KernelModeScope kernel;
  if (auto* trace = GlueTrace(GlueLine::kOrdinary);
      trace != nullptr && profile_.traces != TraceLevel::kFew)
    trace->Line("RSX_FreeLargeBuffer\r\n");
  auto free_buffer = reinterpret_cast<exports::FreeLargeBufferFn>(Export(L"FreeLargeBuffer"));
  if (free_buffer == nullptr) return 0;
  const std::uint32_t result = free_buffer(table);
  if (services_.clock != nullptr) services_.clock->SleepFor(terminal::Milliseconds(0));
  return result;
}

std::int32_t LibraryBinding::RSX_QueryPostUpdateAction(std::uint32_t region_mask) {
  // A table lookup in the library: the caller's own mode.
  auto query = reinterpret_cast<exports::QueryPostUpdateActionFn>(Export(L"QueryPostUpdateAction"));
  // 0 when the export is missing; USL_UpdateRegion passes that 0 on as the action.
  return query != nullptr ? query(region_mask) : 0;
}

// The entry banner is written before the export check, so a missing export leaves an entry banner
// with no exit banner. It then returns kFlashLibraryNotLoaded.
std::int32_t LibraryBinding::RSX_FlashUpdate(common::FLASH_UPDATE_REQUEST* request) {
  KernelModeScope kernel;
  // At kFew the ordinary lines are forced off while the banner stays on, so a kFew trace of a
  // flash shows only the two banners.
  core::Trace* ordinary =
      profile_.traces == TraceLevel::kFew ? nullptr : GlueTrace(GlueLine::kOrdinary);
  core::Trace* banner = GlueTrace(GlueLine::kFlashBanner);
  if (ordinary != nullptr) ordinary->Line("RSX_FlashUpdate\r\n");
  if (banner != nullptr)
    banner->Line("\r\n ****************** Enter RomScribe ******************\r\n");
  auto flash = reinterpret_cast<exports::FlashUpdateFn>(Export(L"FlashUpdate"));
  if (flash == nullptr) return common::kFlashLibraryNotLoaded;
  if (ordinary != nullptr)
    ordinary->Format(
        "Entering the locked dll, the return function address is (+ some offset to here) 0x%x...",
        Low32(reinterpret_cast<const void*>(&Low32)));
  const std::int32_t status = flash(request);
  if (banner != nullptr)
    banner->Line("\r\n ****************** Exit RomScribe ******************\r\n");
  if (services_.clock != nullptr) services_.clock->SleepFor(terminal::Milliseconds(0));
  return status;
}

// Returns 0 on every path: the code treats any return from boot() as a failed boot and traces it
// as one.
int LibraryBinding::RSX_WarmBoot() {
  KernelModeScope kernel;
  core::Trace* trace = GlueTrace(GlueLine::kBoot);
  if (trace != nullptr) trace->Line("Call RSX_WarmBoot...\r\n");
  if (module_ == nullptr) {
    if (trace != nullptr) trace->Line("RomScribe is not loaded.\r\n");
    return 0;
  }
  auto boot = reinterpret_cast<exports::BootFn>(Export(L"FlashWarmBoot"));
  if (boot == nullptr) return 0;
  boot();
  if (trace != nullptr) trace->Line("RSX_WarmBoot\tfailed!\r\n");
  return 0;
}

// Same shape as RSX_WarmBoot, using the cold-boot export.
int LibraryBinding::RSX_ColdBoot() {
  KernelModeScope kernel;
  core::Trace* trace = GlueTrace(GlueLine::kBoot);
  if (trace != nullptr) trace->Line("Call RSX_ColdBoot...\r\n");
  if (module_ == nullptr) {
    if (trace != nullptr) trace->Line("RomScribe is not loaded.\r\n");
    return 0;
  }
  auto boot = reinterpret_cast<exports::BootFn>(Export(L"FlashColdBoot"));
  if (boot == nullptr) return 0;
  boot();
  if (trace != nullptr) trace->Line("RSX_ColdBoot\tfailed!\r\n");
  return 0;
}

// Loads the library on demand when no load has happened or the last one failed, skipping the
// InitUSL steps. Returns 0 if the export is still missing after that.
std::uint32_t LibraryBinding::RSX_BT_DlEnable(std::uint32_t mode) {
  KernelModeScope kernel;
  if (module_ == nullptr) {
    if (auto* trace = GlueTrace(GlueLine::kOrdinary))
      trace->Line("RSX_BT_DlEnable: Call RSX_LoadUtility() ...\r\n");
    RSX_LoadUtility();
  }
  auto enable = reinterpret_cast<exports::BlueToothDnldFn>(Export(L"BlueToothDnld"));
  return enable != nullptr ? enable(mode) : 0;
}

// Uses the same on-demand load as RSX_BT_DlEnable.
std::uint32_t LibraryBinding::RSX_BT_Reset() {
  KernelModeScope kernel;
  if (module_ == nullptr) {
    if (auto* trace = GlueTrace(GlueLine::kOrdinary))
      trace->Line("RSX_BT_Reset: Call RSX_LoadUtility() ...\r\n");
    RSX_LoadUtility();
  }
  auto reset = reinterpret_cast<exports::BlueToothResetFn>(Export(L"BlueToothReset"));
  return reset != nullptr ? reset() : 0;
}

// Has no kernel-mode scope and no on-demand load: it returns 0 unless the library is already
// loaded and exports the query.
std::uint32_t LibraryBinding::RSX_QueryVersionInfo(void* record) {
  auto query = reinterpret_cast<QueryVersionInfoFn>(Export(L"QueryVersionInfo"));
  return query != nullptr ? query(record) : 0;
}

// The type argument is unused. load_attempted_ separates the first call, which runs InitUSL and
// loads, from later calls, which only allocate. After a failed first load, later calls get nullptr
// because module_ stays null.
common::LARGE_BUFFER_ENTRY* LibraryBinding::USL_AllocateBuffer(std::int32_t, std::uint32_t size) {
  core::Trace* full = profile_.traces == TraceLevel::kFull ? services_.trace : nullptr;
  common::LARGE_BUFFER_ENTRY* table = nullptr;
  if (load_attempted_) {
    if (profile_.traces != TraceLevel::kNone && services_.trace != nullptr)
      services_.trace->Line("Utility was already loaded\r\n");
    table = RSX_AllocateLargeBuffer(size);
  } else {
    // Set before the load: a failed load is never tried again.
    load_attempted_ = true;
    if (full != nullptr) full->Line("USL_AllocateBuffer: Call InitUSL() ...\r\n");
    InitUSL();
    if (full != nullptr) full->Line("USL_AllocateBuffer: Call RSX_LoadUtility() ...\r\n");
    if (RSX_LoadUtility() != 0) {
      if (full != nullptr) full->Line("USL_AllocateBuffer: Call RSX_AllocateLargeBuffer() ...\r\n");
      table = RSX_AllocateLargeBuffer(size);
    }
  }
  if (full != nullptr) full->Format("USL_AllocateBuffer: lpBufferTable %x08\r\n", Low32(table));
  return table;
}

std::uint32_t LibraryBinding::USL_DeallocateBuffer(std::int32_t,
                                                   common::LARGE_BUFFER_ENTRY* table) {
  return RSX_FreeLargeBuffer(table);
}

// Flashes one region from the buffer table. The region mask comes from type and the download types
// from the profile. The post-update action is queried into *action before the write, so the caller
// gets it even on failure. The library status then maps to 1 (pass) or 0 (fail).
int LibraryBinding::USL_UpdateRegion(std::int32_t type, common::LARGE_BUFFER_ENTRY* table,
                                     std::uint32_t received, std::int32_t* action) {
  core::Trace* trace = UslTrace();
  core::Trace* full = profile_.traces == TraceLevel::kFull ? services_.trace : nullptr;
  if (full != nullptr) {
    full->Line("Update Start");
    full->Format("USL_UpdateRegion: Region %x08, lpBufferTable %x08, dwActualSize %x08\r\n",
                 static_cast<std::uint32_t>(type), Low32(table), received);
  }
  // A type code outside 0..31 gives no region.
  const std::uint32_t mask = common::RegionMask(type);
  const std::uint32_t download_types = DownloadTypes(profile_, mask);
  *action = RSX_QueryPostUpdateAction(mask);
  if (full != nullptr) {
    full->Format("USL_UpdateRegion: Action %x08\r\n", static_cast<std::uint32_t>(*action));
    full->Format("USL: Region Type =%d Actual Size=%d Action Required=%d", type,
                 static_cast<int>(received), *action);
  }
  // flash_hook gets 1 before the flash and 0 after it, with no return in between, so the 0 always
  // follows the 1.
  if (services_.flash_hook) services_.flash_hook(1);
  if (full != nullptr) full->Line("Set LED on done\n Call RSX_FlashUpdate()");
  common::LARGE_BUFFER_INFO info{received, table};
  common::FLASH_UPDATE_REQUEST request{download_types, mask, 0, &info};
  const std::int32_t status = RSX_FlashUpdate(&request);
  // Keeps the raw library status, including failures, after the call returns.
  last_flash_status_ = status;
  if (full != nullptr) {
    full->Format("RSX_FlashUpdate() Returned value %x08\r\n", static_cast<std::uint32_t>(status));
    full->Format("USL_UpdateRegion: Complete with error code 0x%x\r\n",
                 static_cast<std::uint32_t>(status));
  } else if (trace != nullptr) {
    trace->Format("USL_UpdateRegion: Complete with error code %#08x\r\n",
                  static_cast<std::uint32_t>(status));
  }
  if (services_.flash_hook) services_.flash_hook(0);
  int result = 0;
  if (IsFlashSuccess(profile_, status)) {
    if (full != nullptr)
      full->Line("USL_UpdateRegion: was sucessful.\r\n");
    else if (trace != nullptr)
      trace->Line("USL_UpdateRegion: was sucessful.  ");
    // A warning status that still passed (kReleaseFailed, or kRebootReturned under
    // kZeroAndBothWarnings) has its action promoted; plain success keeps the queried action.
    if (status != common::kFlashSuccess) {
      if (trace != nullptr) trace->Line("However, there was warnings");
      *action = common::PromoteActionForWarnings(*action);
    }
    if (trace != nullptr && full == nullptr) trace->Line("\r\n");
    result = 1;
  }
  if (full != nullptr) {
    const char* verdict = result != 0 ? "Passed" : "Failed";
    full->Format("%s: dwReturnValue = 0x%x\r\n", verdict, static_cast<std::uint32_t>(status));
    full->Format("%s: *lpdwAction = 0x%x\r\n", verdict, static_cast<std::uint32_t>(*action));
  }
  // Worked example: action 0x00000002 with status 5 gives 0x00050002, and status -1 gives
  // 0xFFFF0002. Any status bits above the low 16 are shifted out.
  if (profile_.status_in_action_high_half) {
    // The status rides in the high half; the job reads the low half only.
    // Shifted unsigned, so a negative status is no undefined shift.
    *action = static_cast<std::int32_t>(static_cast<std::uint32_t>(*action) |
                                        (static_cast<std::uint32_t>(status) << 16));
  }
  return result;
}

// The boot route depends on the profile: either through the separate boot library, or through the
// flash library's own boot export.
int LibraryBinding::USL_WarmBoot() {
  if (auto* trace = UslTrace())
    trace->Line(profile_.reboots_through_bootctl ? "USL_WarmBoot"
                                                 : "Perform USL warm boot ... \r\n");
  return profile_.reboots_through_bootctl ? BootThroughBootctl(true) : RSX_WarmBoot();
}

int LibraryBinding::USL_ColdBoot() {
  if (auto* trace = UslTrace())
    trace->Line(profile_.reboots_through_bootctl ? "USL_ColdBoot"
                                                 : "Perform USL cold boot ... \r\n");
  return profile_.reboots_through_bootctl ? BootThroughBootctl(false) : RSX_ColdBoot();
}

// Returns 0 when the boot library or its export cannot be found, and 1 if the boot function is
// called and comes back. A warm boot calls Reboot with argument 1; a cold boot calls Coldboot with
// no argument.
int LibraryBinding::BootThroughBootctl(bool warm) {
  terminal::Modules* modules = services_.modules;
  if (modules == nullptr) return 0;
  // Loaded at each request and never freed: the call is meant not to return.
  const terminal::HMODULE bootctl = modules->LoadLibraryW(L"bootctl.dll");
  if (bootctl == nullptr) return 0;
  void* procedure = modules->GetProcAddressW(bootctl, warm ? L"Reboot" : L"Coldboot");
  if (procedure == nullptr) return 0;
  core::Trace* trace = UslTrace();
  if (warm) {
    if (trace != nullptr) trace->Line("Perform warm boot ... ");
    reinterpret_cast<BootctlRebootFn>(procedure)(1);
  } else {
    if (trace != nullptr) trace->Line("Perform cold boot ... ");
    reinterpret_cast<BootctlColdbootFn>(procedure)();
  }
  return 1;
}

}  // namespace client::library_binding
