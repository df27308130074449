// rlift-j: the flash library through its exports, the operating-system image
// asked for as a CE image and every other region as record text; soft keys
// 37 and 39 unless the agent says otherwise; a notification LED blinks while
// a partition is written.
#pragma once

#include "client/targets/library_builds.h"
#include "common/partition.h"

namespace client::targets {

inline constexpr Profile kRliftJ = LibraryBuild(LibraryBuildPoints{
    .name = "rlift-j",
    .version = "0.92",
    .types = kTypesUpTo12,
    .status_names = kLibraryStatusNamesTo8,
    .options = kLibraryOptions,
    .success = kLibrarySuccess,
    .download_types = &common::GetOsImageElseRecordTypes,
    .screens = LibraryScreens({.status = Placement::kO,
                               .retry = Placement::kO,
                               .battery = Placement::kO,
                               .soft_key1 = 37,
                               .soft_key2 = 39}),
    .adapter_lookup = AdapterLookup::kRegistryWalk,
    .battery = kLibraryBattery,
    .extras = kNoExtras,
});

}  // namespace client::targets
