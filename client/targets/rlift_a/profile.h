// rlift-a: the client for a terminal whose operating system is written by
// its boot-time update loader.  Every partition file is fetched into the
// download folder, application packages are installed at once, and the
// loader is handed the OS images through four files before the reboot.
#pragma once

#include "client/targets/reference_profile.h"

namespace client::targets {

// Major 5 or later and, on its own, minor 1 or later: 5.1, 5.2 and 6.1 run,
// 5.0, 6.0 and 7.0 do not.
constexpr bool LoaderHandoffOs(std::uint32_t major, std::uint32_t minor) {
  return major >= 5 && minor >= 1;
}

inline constexpr StatusNames kStagingStatusNames{
    {L"Updating OS[%d]", L"Updating IPL", L"Updating SPLASH", L"Updating MICROP",
     L"Updating PLATFORM", L"Updating APPL", L"Updating DATA", L"Updating PTBL", L"", L"", L"", L"",
     L"", L"", L"", L"", L"", L""},
    L"Updating DLO File",
    L"Updating UNKNOWN"};

// -j is accepted without effect (there is no partition-table placement),
// -m as in the reference.
inline constexpr OptionSet kRliftAOptions{L"#123456789abcdefgjklmopqrstuvwyz", L"jm"};

inline constexpr Profile kRliftA{
    .name = "rlift-a",
    .version = "0.93",
    .os_rule = &LoaderHandoffOs,
    .accepted_types = PartitionTypes{TypesUpTo(7), true},
    .status_names = kStagingStatusNames,
    .options = kRliftAOptions,
    .flash_back_end = FlashBackEndKind::kStreamDriver,  // never used: nothing is flashed
    .boot = kReference.boot,
    .success = kReference.success,
    .download_types = &common::GetDownloadTypes,
    .region_trace_names = kReferenceRegionNames,
    .single_instance = SingleInstanceTest::kProcessSnapshot,
    .screens = Screens{.status = Placement::kO,
                       .retry = Placement::kO,
                       .battery = Placement::kO,
                       .template_width = kTemplateWidth,
                       .template_height = kTemplateHeight,
                       .full_screen = FullScreenForm::kShell},
    .adapter_lookup = AdapterLookup::kIpHelperByName,
    .battery =
        BatteryRule{.checked = true, .off_after_type3 = true, .when_low = LowBattery::kDialog},
    .archives = Archives{.gar = true, .cab = true, .car = true},
    .job = kReference.job,
    .net = kReference.net,
    .extras = kReference.extras,
    .trace = TraceLevel::kFull,
    .staging = FileStaging{.staged = true,
                           .prepares_device = true,
                           .command_file_alone = false,
                           .pause_before_fetch = true,
                           .hash_group = HashGroupMeaning::kLoaderHandoff},
};

}  // namespace client::targets
