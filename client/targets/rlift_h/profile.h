// rlift-h: the flash library through its exports with one load retry after
// freeing an instance already loaded; its adapter found by name through IP
// Helper, and option -N powers the radio "WLP1:" down while a partition is
// written.
#pragma once

#include "client/targets/library_builds.h"
#include "common/partition.h"

namespace client::targets {

inline constexpr Profile kRliftH = LibraryBuild(LibraryBuildPoints{
    .name = "rlift-h",
    .version = "0.92",
    .types = kTypesUpTo8,
    .status_names = kLibraryStatusNamesTo8,
    .options = kLibraryOptionsWithN,
    .success = kLibrarySuccess,
    .download_types = &common::GetDownloadTypes,
    .screens =
        LibraryScreens({.status = Placement::kN, .retry = Placement::kN, .battery = Placement::kO}),
    .adapter_lookup = AdapterLookup::kIpHelperByName,
    .battery = kLibraryBattery,
    .extras = kRadioExtras,
});

}  // namespace client::targets
