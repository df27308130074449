// rlift-d: the client for a terminal whose operating system is updated by
// the device maker's platform library.  Every partition file is fetched
// into the download folder, application packages are installed at once, and
// a successful run ends by passing the OS image's path to MIRA_UpdateOS,
// whose result is the job's.  It prepares nothing, boots nothing and writes
// no trace.
#pragma once

#include "client/targets/reference_profile.h"
#include "client/targets/rlift_a/profile.h"

namespace client::targets {

constexpr bool OnlyFiveOne(std::uint32_t major, std::uint32_t minor) {
  return major == 5 && minor == 1;
}

// -2 and -o are taken and change nothing; -j and -m as in rlift-a.
inline constexpr OptionSet kRliftDOptions{L"1239abcdefgjklmopqrstuvwyz", L"jm"};

inline constexpr Profile kRliftD{
    .name = "rlift-d",
    .version = "0.57",
    .os_rule = &OnlyFiveOne,
    .accepted_types = PartitionTypes{TypesUpTo(7), false},
    .status_names = kStagingStatusNames,
    .options = kRliftDOptions,
    .flash_back_end = FlashBackEndKind::kStreamDriver,  // never used: nothing is flashed
    .boot = kReference.boot,
    .success = kReference.success,
    .download_types = &common::GetDownloadTypes,
    .region_trace_names = kReferenceRegionNames,
    .single_instance = SingleInstanceTest::kWindowClass,
    .screens = Screens{.status = Placement::kO,
                       .retry = Placement::kO,
                       .battery = Placement::kO,
                       .template_width = kTemplateWidth,
                       .template_height = kTemplateHeight,
                       .full_screen = FullScreenForm::kShellAtLayout,
                       .tap_only = TapOnlyModels::kNone,
                       .soft_key_focus = false,
                       .battery_blank_line = L""},
    .adapter_lookup = AdapterLookup::kIpHelperByName,
    .battery =
        BatteryRule{.checked = true, .off_after_type3 = true, .when_low = LowBattery::kDialog},
    .archives = Archives{.gar = false, .cab = true, .car = true},
    .job = kReference.job,
    .net = NetVariant{.progress = ProgressTexts::kKBytes,
                      .existence_check = ExistenceCheck::kQuiet,
                      .store_opening = StoreOpening::kCertOpenStore},
    .extras = kReference.extras,
    .trace = TraceLevel::kNone,
    .staging = FileStaging{.staged = true,
                           .prepares_device = false,
                           .command_file_alone = true,
                           .pause_before_fetch = false,
                           .hash_group = HashGroupMeaning::kReference,
                           .agent_key_in_local_mode = false},
};

}  // namespace client::targets
