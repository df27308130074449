// rlift-n: the flash library through four of its exports, reboots through the
// platform library bootctl.dll, no battery check at all (-B is taken and
// changes nothing), an adapter walk that also knows "NE2000" and falls back
// to "SMC91C111", and no copy of its own package's descriptor.
#pragma once

#include "client/targets/library_builds.h"
#include "common/partition.h"

namespace client::targets {

// -B is taken and changes nothing: there is no battery to check.
inline constexpr OptionSet kLibraryOptionsNoBattery{L"#139abcdefgjklmprstuvwyz", L"bm", false};
inline constexpr BatteryRule kNoBatteryCheck{
    .checked = false, .off_after_type3 = false, .when_low = LowBattery::kDialog};

// The finish deletes a descriptor copy from "\application\veltrak\vztemp";
// rlift-n never makes one itself.
inline constexpr JobVariant kRliftNJob = [] {
  JobVariant job = kLibraryJob;
  job.descriptor_copy_folder = L"\\application\\veltrak\\vztemp";
  job.copies_own_descriptor = false;
  return job;
}();

inline constexpr Profile kRliftN = LibraryBuild(LibraryBuildPoints{
    .name = "rlift-n",
    .version = "0.93",
    .types = kTypesUpTo7,
    .status_names = kLibraryStatusNamesTo7,
    .options = kLibraryOptionsNoBattery,
    .success = kLibrarySuccess,
    .download_types = &common::GetOsImageElseRecordTypes,
    .screens = LibraryScreens(
        {.status = Placement::kN, .retry = Placement::kN, .battery = Placement::kNone}),
    .adapter_lookup = AdapterLookup::kRegistryWalkOrSmc91c111,
    .battery = kNoBatteryCheck,
    .extras = kNoExtras,
    .job = kRliftNJob,
});

}  // namespace client::targets
