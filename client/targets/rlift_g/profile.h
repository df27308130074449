// rlift-g: the CE 7 build for terminals whose cradle and scanner carry
// firmware of their own: the job starts the updaters the package brings
// (-# 3 and -# 4 name them) before a type-3 partition or at the end of a
// successful run.  Its dialogs cover the screen as the reference's do.
#pragma once

#include "client/targets/ce7.h"
#include "client/targets/reference_profile.h"

namespace client::targets {

inline constexpr Profile kRliftG{
    .name = "rlift-g",
    .version = "0.93",
    .os_rule = &SevenOrLater,
    .accepted_types = kReference.accepted_types,
    .status_names = kCe7StatusNames,
    .options = kReferenceOptions,
    .flash_back_end = FlashBackEndKind::kStreamDriver,
    .boot = BootInputs{.warm_word = 2,
                       .cold_word = 1,
                       .every_boot_cold = false,
                       .cold_boot_buffer_bytes = 256,
                       .finish_warm_boots = 2},
    .success = kReference.success,
    .download_types = kReference.download_types,
    .region_trace_names = kReferenceRegionNames,
    .single_instance = SingleInstanceTest::kProcessSnapshot,
    .screens = kReference.screens,
    .adapter_lookup = AdapterLookup::kRegistryWalk,
    .battery =
        BatteryRule{.checked = true, .off_after_type3 = false, .when_low = LowBattery::kDialog},
    .archives = kReference.archives,
    .job = JobVariant{.wait_after_closing_ms = 0,
                      .wait_after_gar_clear_ms = 0,
                      .wait_after_gar_delete_ms = 0,
                      .gar_sets_cold_boot_option = false,
                      .cold_boot_after_single_gar = false,
                      .completion = CompletionCall::kAcknowledgeJobComplete},
    .net = NetVariant{.progress = ProgressTexts::kKb,
                      .existence_check = ExistenceCheck::kReference,
                      .store_opening = StoreOpening::kCertOpenSystemStore},
    .extras = Extras{.indicators = false, .radio_power = false, .executables_step = true},
    .trace = TraceLevel::kFull,
};

}  // namespace client::targets
