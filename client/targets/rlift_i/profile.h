// rlift-i: the flash library through its exports, which also takes the
// library's "a reboot came back" warning (-102) as a written region; its
// adapter found by name through IP Helper, option -N powers the radio
// "WLP1:" down while a partition is written.  No retry countdown, no
// battery dialog (a low battery ends the run with -902) and no start message
// (-G is taken and shows nothing).
#pragma once

#include "client/targets/library_builds.h"
#include "common/partition.h"

namespace client::targets {

inline constexpr BatteryRule kRliftIBattery{
    .checked = true, .off_after_type3 = true, .when_low = LowBattery::kLedError};

inline constexpr Extras kRliftIExtras{
    .indicators = true, .radio_power = true, .executables_step = false};

inline constexpr Profile kRliftI = LibraryBuild(LibraryBuildPoints{
    .name = "rlift-i",
    .version = "0.93",
    .types = kTypesUpTo8,
    .status_names = kLibraryStatusNamesTo8,
    .options = kLibraryOptionsWithN,
    .success = kLibrarySuccessWithReboot,
    .download_types = &common::GetDownloadTypes,
    .screens = LibraryScreens({.status = Placement::kO,
                               .retry = Placement::kNone,
                               .battery = Placement::kNone,
                               .start_message = false}),
    .adapter_lookup = AdapterLookup::kIpHelperByName,
    .battery = kRliftIBattery,
    .extras = kRliftIExtras,
});

}  // namespace client::targets
