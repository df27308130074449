// rlift-k: the flash library through its exports; its adapter found by name
// through IP Helper, and option -N powers the radio "SDH1:" down while a
// partition is written.
#pragma once

#include "client/targets/library_builds.h"
#include "common/partition.h"

namespace client::targets {

inline constexpr Profile kRliftK = LibraryBuild(LibraryBuildPoints{
    .name = "rlift-k",
    .version = "0.93",
    .types = kTypesUpTo8,
    .status_names = kLibraryStatusNamesTo8,
    .options = kLibraryOptionsWithN,
    .success = kLibrarySuccess,
    .download_types = &common::GetDownloadTypes,
    .screens =
        LibraryScreens({.status = Placement::kN, .retry = Placement::kN, .battery = Placement::kN}),
    .adapter_lookup = AdapterLookup::kIpHelperByName,
    .battery = kLibraryBattery,
    .extras = kRadioExtras,
});

}  // namespace client::targets
