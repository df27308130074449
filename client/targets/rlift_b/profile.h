// rlift-b: the reference client on CE 7 terminals, with the CE 7 job, its
// dialogs in placement group O and an existence check that stops at a data
// connection it cannot have.
#pragma once

#include "client/targets/ce7.h"
#include "client/targets/reference_profile.h"

namespace client::targets {

// Built from the reference profile: accepted types, success rule, download types, archives and
// extras are the reference's own, and status names come from the CE 7 set. A cold boot allocates a
// 256-byte buffer and the finish tries two warm boots. A first instance is found from a process
// snapshot rather than by window class. The status, retry and battery screens all sit in placement
// O at the template size, and a low battery shows a dialog. Progress reads in kB, the existence
// check boxes its data failures, and every layer traces.
inline constexpr Profile kRliftB{
    .name = "rlift-b",
    .version = "0.92",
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
    .screens = Screens{.status = Placement::kO,
                       .retry = Placement::kO,
                       .battery = Placement::kO,
                       .template_width = kTemplateWidth,
                       .template_height = kTemplateHeight,
                       .full_screen = FullScreenForm::kReference},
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
                      .existence_check = ExistenceCheck::kDataFailuresBoxed,
                      .store_opening = StoreOpening::kCertOpenSystemStore},
    .extras = kReference.extras,
    .trace = TraceLevel::kFull,
};

}  // namespace client::targets
