// rlift-m: the flash library through its exports, with a flash-activity
// indicator in a board register block while a partition is written.
#pragma once

#include "client/targets/library_builds.h"
#include "common/partition.h"

namespace client::targets {

inline constexpr Profile kRliftM = LibraryBuild(LibraryBuildPoints{
    .name = "rlift-m",
    .version = "0.93",
    .types = kTypesUpTo12,
    .status_names = kLibraryStatusNames,
    .options = kLibraryOptions,
    .success = kLibrarySuccess,
    .download_types = &common::GetDownloadTypes,
    .screens =
        LibraryScreens({.status = Placement::kO, .retry = Placement::kO, .battery = Placement::kO}),
    .adapter_lookup = AdapterLookup::kRegistryWalk,
    .battery = kLibraryBattery,
    .extras = kNoExtras,
});

}  // namespace client::targets
