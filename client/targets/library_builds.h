// What the seven library builds (rlift-h to rlift-n) share in their
// profiles: the operating-system rule, the older generation's options,
// types, status names and download types, and the success sets of their
// flash back end (0 and the library's warnings; the library's own failure
// codes never count as a written region).
#pragma once

#include "client/config/profile.h"
#include "client/targets/reference_profile.h"

namespace client::targets {

// Any major version from 5 on with a minor version from 1 on (5.1, 5.2)
// ends with -921; 4.x, 5.0, 6.0 and 7.0 start.
constexpr bool LibraryBuildSystems(std::uint32_t major, std::uint32_t minor) {
  return !(major >= 5 && minor >= 1);
}

// The options of the older generation: no 5, 6 or Q, and -# takes only the
// first value 0; N in the builds that power their radio down.  -M is taken
// for older launch lines and does nothing.
inline constexpr OptionSet kLibraryOptions{L"#139abcdefgjklmprstuvwyz", L"m", false};
inline constexpr OptionSet kLibraryOptionsWithN{L"#139abcdefgjklmnprstuvwyz", L"m", false};

inline constexpr PartitionTypes kTypesUpTo12{TypesUpTo(12), true};
inline constexpr PartitionTypes kTypesUpTo8{TypesUpTo(8), true};
inline constexpr PartitionTypes kTypesUpTo7{TypesUpTo(7), true};

// rlift-l and rlift-m: a name for every type up to 12.
inline constexpr StatusNames kLibraryStatusNames{
    {L"Updating OS[%d]", L"Updating IPL", L"Updating SPLASH", L"Updating MICROP",
     L"Updating PLATFORM", L"Updating APPL", L"Updating DATA", L"Updating PTBL",
     L"Updating CFG_BLK", L"Updating PRIMFIRM", L"Updating SECFIRM", L"Updating ESSID",
     L"Updating BATT", L"", L"", L"", L"", L""},
    L"Updating DLO File",
    L"Updating UNKNOWN"};

// rlift-h, rlift-i, rlift-j and rlift-k: names up to 8 only.
inline constexpr StatusNames kLibraryStatusNamesTo8{
    {L"Updating OS[%d]", L"Updating IPL", L"Updating SPLASH", L"Updating MICROP",
     L"Updating PLATFORM", L"Updating APPL", L"Updating DATA", L"Updating PTBL",
     L"Updating CFG_BLK", L"", L"", L"", L"", L"", L"", L"", L"", L""},
    L"Updating DLO File",
    L"Updating UNKNOWN"};

// rlift-n names only the types it takes.
inline constexpr StatusNames kLibraryStatusNamesTo7{
    {L"Updating OS[%d]", L"Updating IPL", L"Updating SPLASH", L"Updating MICROP",
     L"Updating PLATFORM", L"Updating APPL", L"Updating DATA", L"Updating PTBL", L"", L"", L"", L"",
     L"", L"", L"", L"", L"", L""},
    L"Updating DLO File",
    L"Updating UNKNOWN"};

// The library's warnings: -101 (resources not released) in every build,
// and -102 (a reboot came back) in rlift-i.
inline constexpr SuccessSet kLibrarySuccess{-101, -101};
inline constexpr SuccessSet kLibrarySuccessWithReboot{-102, -101};

inline constexpr BootInputs kLibraryBoots{.warm_word = 8,
                                          .cold_word = 1,
                                          .every_boot_cold = false,
                                          .cold_boot_buffer_bytes = 256,
                                          .finish_warm_boots = 2};

inline constexpr Archives kNoArchives{.gar = false, .cab = false, .car = false};

inline constexpr JobVariant kLibraryJob{.wait_after_closing_ms = 0,
                                        .wait_after_gar_clear_ms = 0,
                                        .wait_after_gar_delete_ms = 0,
                                        .gar_sets_cold_boot_option = false,
                                        .cold_boot_after_single_gar = false,
                                        .completion = CompletionCall::kPerformJobCompletion,
                                        .every_entry_into_buffer = true};

inline constexpr BatteryRule kLibraryBattery{
    .checked = true, .off_after_type3 = true, .when_low = LowBattery::kDialog};

struct LibraryScreenPoints {
  Placement status;
  Placement retry;
  Placement battery;
  FullScreenForm full_screen = FullScreenForm::kReference;
  std::uint32_t soft_key1 = 123;
  std::uint32_t soft_key2 = 124;
  bool start_message = true;
};

constexpr Screens LibraryScreens(const LibraryScreenPoints& p) {
  return Screens{.status = p.status,
                 .retry = p.retry,
                 .battery = p.battery,
                 .template_width = kTemplateWidth,
                 .template_height = kTemplateHeight,
                 .full_screen = p.full_screen,
                 .soft_key1_default = p.soft_key1,
                 .soft_key2_default = p.soft_key2,
                 .start_message = p.start_message};
}

// One library build's profile from the points that differ between them.
struct LibraryBuildPoints {
  std::string_view name;
  std::string_view version;
  PartitionTypes types;
  StatusNames status_names;
  OptionSet options;
  SuccessSet success;
  DownloadTypesRule download_types;
  Screens screens;
  AdapterLookup adapter_lookup;
  BatteryRule battery;
  Extras extras;
  JobVariant job = kLibraryJob;
};

constexpr Profile LibraryBuild(const LibraryBuildPoints& p) {
  return Profile{
      .name = p.name,
      .version = p.version,
      .os_rule = &LibraryBuildSystems,
      .accepted_types = p.types,
      .status_names = p.status_names,
      .options = p.options,
      .flash_back_end = FlashBackEndKind::kLibraryExports,
      .boot = kLibraryBoots,
      .success = p.success,
      .download_types = p.download_types,
      .region_trace_names = kReferenceRegionNames,
      .single_instance = SingleInstanceTest::kProcessSnapshot,
      .screens = p.screens,
      .adapter_lookup = p.adapter_lookup,
      .battery = p.battery,
      .archives = kNoArchives,
      .job = p.job,
      .net = kReference.net,
      .extras = p.extras,
      .trace = TraceLevel::kFull,
  };
}

inline constexpr Extras kNoExtras{
    .indicators = false, .radio_power = false, .executables_step = false};
inline constexpr Extras kRadioExtras{
    .indicators = false, .radio_power = true, .executables_step = false};

}  // namespace client::targets
