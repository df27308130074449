// rlift-c: the CE 7 build that tells its state through three notification
// LEDs: no battery dialog, no failure screen, no countdown; its status
// dialog keeps its template's size; a cold boot allocates a 131071-byte
// buffer first and the finish tries one warm boot; only its flash back-end
// layer traces.
#pragma once

#include "client/targets/ce7.h"
#include "client/targets/reference_profile.h"

namespace client::targets {

// -G is taken and shows nothing: rlift-c has no start message.
inline constexpr OptionSet kRliftCOptions{L"abcgjlm5uvw136dpqrfk9eyzst#", L"m5g"};

inline constexpr Profile kRliftC{
    .name = "rlift-c",
    .version = "0.78 Bl6",
    .os_rule = &SevenOrLater,
    .accepted_types = PartitionTypes{TypesUpTo(15), true},
    .status_names = kCe7StatusNames,
    .options = kRliftCOptions,
    .flash_back_end = FlashBackEndKind::kStreamDriver,
    .boot = BootInputs{.warm_word = 2,
                       .cold_word = 1,
                       .every_boot_cold = false,
                       .cold_boot_buffer_bytes = 0x1FFFF,
                       .finish_warm_boots = 1},
    .success = kReference.success,
    .download_types = kReference.download_types,
    .region_trace_names = kReferenceRegionNames,
    .single_instance = SingleInstanceTest::kWindowClass,
    .screens = Screens{.status = Placement::kO,
                       .retry = Placement::kNone,
                       .battery = Placement::kNone,
                       .template_width = kTemplateWidth,
                       .template_height = kTemplateHeight,
                       .full_screen = FullScreenForm::kNone,
                       .tap_only = TapOnlyModels::kKt3950},
    .adapter_lookup = AdapterLookup::kRegistryWalk,
    .battery =
        BatteryRule{.checked = true, .off_after_type3 = false, .when_low = LowBattery::kLedError},
    .archives = kReference.archives,
    .job = JobVariant{.wait_after_closing_ms = 0,
                      .wait_after_gar_clear_ms = 0,
                      .wait_after_gar_delete_ms = 0,
                      .gar_sets_cold_boot_option = false,
                      .cold_boot_after_single_gar = false,
                      .completion = CompletionCall::kAcknowledgeJobComplete},
    .net = NetVariant{.progress = ProgressTexts::kKBytes,
                      .existence_check = ExistenceCheck::kDataFailuresQuiet,
                      .store_opening = StoreOpening::kCertOpenSystemStore},
    .extras = Extras{.indicators = true, .radio_power = false, .executables_step = false},
    .trace = TraceLevel::kFlashLayerOnly,
};

}  // namespace client::targets
