// rlift-l: the base of the library builds: the flash library through its
// exports, without traces of the binding, the status screen made full screen
// through the shell.
#pragma once

#include "client/targets/library_builds.h"
#include "common/partition.h"

namespace client::targets {

inline constexpr Profile kRliftL = LibraryBuild(LibraryBuildPoints{
    .name = "rlift-l",
    .version = "0.92",
    .types = kTypesUpTo12,
    .status_names = kLibraryStatusNames,
    .options = kLibraryOptions,
    .success = kLibrarySuccess,
    .download_types = &common::GetDownloadTypes,
    .screens = LibraryScreens({.status = Placement::kO,
                               .retry = Placement::kO,
                               .battery = Placement::kO,
                               .full_screen = FullScreenForm::kShell}),
    .adapter_lookup = AdapterLookup::kRegistryWalk,
    .battery = kLibraryBattery,
    .extras = kNoExtras,
});

}  // namespace client::targets
