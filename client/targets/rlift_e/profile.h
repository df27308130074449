// rlift-e: the reference client for a terminal that must never be
// warm-booted after an update and whose boot stages (EBOOT, XLDR) are
// partitions of their own.
#pragma once

#include "client/targets/reference_profile.h"

namespace client::targets {

// Types 3 and 13 to 15 pass the configuration and are flashed; only their
// status text is "Updating UNKNOWN".
inline constexpr StatusNames kRliftEStatusNames{
    {L"Updating OS[%d]", L"Updating Monitor", L"Updating SPLASH", L"", L"Updating PLATFORM",
     L"Updating APPL", L"Updating DATA", L"Updating PTBL", L"Updating CFG_BLK",
     L"Updating PRIMFIRM", L"Updating SECFIRM", L"Updating ESSID", L"Updating BATT", L"", L"", L"",
     L"Updating EBOOT", L"Updating XLDR"},
    L"Updating DLO File",
    L"Updating UNKNOWN"};

// Indexed by region number: the 18 names run from 0 to 17, so EBOOT is at 16 and XLDR at 17. These
// are the same positions that "Updating EBOOT" and "Updating XLDR" hold in kRliftEStatusNames.
inline constexpr RegionTraceNames kRliftERegionNames{"Operating System",
                                                     "IPL",
                                                     "Splash Screen",
                                                     "Micro Processor",
                                                     "Platform",
                                                     "Application",
                                                     "Data",
                                                     "Partition Table",
                                                     "Config Block",
                                                     "PrimFirm",
                                                     "SecFirm",
                                                     "ESSID",
                                                     "Battery",
                                                     "OBM",
                                                     "CPLD",
                                                     "QSN",
                                                     "EBOOT",
                                                     "XLDR"};

// The boot stages take CE images like the operating system.
constexpr std::uint32_t RliftEDownloadTypes(std::uint32_t region_mask) {
  // 0x10000 is 1 << 16, and 16 is EBOOT's position in both name tables.
  constexpr std::uint32_t kEboot = 0x10000;
  // 0x20000 is 1 << 17, XLDR's position in both tables.
  constexpr std::uint32_t kXldr = 0x20000;
  // Only a mask with exactly one of these bits set matches. A mask that combines either bit with
  // another region, such as 0x10001, falls through to the common rule.
  if (region_mask == kEboot || region_mask == kXldr) {
    // Both boot stages accept the same two image kinds, whatever the common rule would give for
    // their bits.
    return common::kDownloadCeImage | common::kDownloadGzipImage;
  }
  // Every other mask, including those holding several bits, gets the common download types
  // unchanged.
  return common::GetDownloadTypes(region_mask);
}

// Fields copied from kReference keep the reference's behaviour. The ones set here are rlift-e's
// own: the OS rule, status and region names, download types, the stream-driver flash back end, the
// boot inputs with every_boot_cold set, the registry-walk adapter lookup, the dialog on low
// battery, the GAR waits with their cold-boot options, and full tracing.
inline constexpr Profile kRliftE{
    .name = "rlift-e",
    .version = "0.93",
    .os_rule = &SixOrLater,
    .accepted_types = kReference.accepted_types,
    .status_names = kRliftEStatusNames,
    .options = kReferenceOptions,
    .flash_back_end = FlashBackEndKind::kStreamDriver,
    .boot = BootInputs{.warm_word = 8,
                       .cold_word = 1,
                       .every_boot_cold = true,
                       .cold_boot_buffer_bytes = 256,
                       .finish_warm_boots = 2},
    .success = kReference.success,
    .download_types = &RliftEDownloadTypes,
    .region_trace_names = kRliftERegionNames,
    .single_instance = SingleInstanceTest::kProcessSnapshot,
    .screens = kReference.screens,
    .adapter_lookup = AdapterLookup::kRegistryWalk,
    .battery =
        BatteryRule{.checked = true, .off_after_type3 = false, .when_low = LowBattery::kDialog},
    .archives = kReference.archives,
    .job = JobVariant{.wait_after_closing_ms = 30000,
                      .wait_after_gar_clear_ms = 60000,
                      .wait_after_gar_delete_ms = 60000,
                      .gar_sets_cold_boot_option = true,
                      .cold_boot_after_single_gar = true,
                      .completion = CompletionCall::kPerformJobCompletion},
    .net = kReference.net,
    .extras = kReference.extras,
    .trace = TraceLevel::kFull,
};

}  // namespace client::targets
