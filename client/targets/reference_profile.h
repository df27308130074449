// The reference build rlift-f as a profile: what every other build differs
// from, and what shared code assumes when it is given no profile.
#pragma once

#include "client/config/profile.h"
#include "common/partition.h"

namespace client::targets {

constexpr bool SixOrLater(std::uint32_t major, std::uint32_t /*minor*/) { return major >= 6; }

inline constexpr StatusNames kReferenceStatusNames{
    {L"Updating OS[%d]", L"Updating Monitor", L"Updating SPLASH", L"Updating MICROP",
     L"Updating PLATFORM", L"Updating APPL", L"Updating DATA", L"Updating PTBL",
     L"Updating CFG_BLK", L"Updating PRIMFIRM", L"Updating SECFIRM", L"Updating ESSID",
     L"Updating BATT", L"Updating OBM", L"Updating CPLD", L"Updating QSN", L"", L""},
    L"Updating DLO File",
    L"Updating UNKNOWN"};

inline constexpr RegionTraceNames kReferenceRegionNames{"Operating System",
                                                        "IPL",
                                                        "Splash Screen",
                                                        "Micro Processor",
                                                        "Platform",
                                                        "Application",
                                                        "Data",
                                                        "Partition Table",
                                                        "Config Block",
                                                        "PrimFirm",
                                                        "SecFirm",
                                                        "ESSID",
                                                        "Battery",
                                                        "OBM",
                                                        "CPLD",
                                                        "QSN",
                                                        "",
                                                        ""};

// Every option letter of the reference command line; -m and -5 are taken
// for older launch lines and do nothing.
inline constexpr OptionSet kReferenceOptions{L"abcgjlm5uvw136dpqrfk9eyzst#", L"m5"};

// The dialog template the screens are made from, where a build keeps its
// size (placement group O).  It is made for the terminal's 240 x 320 panel:
// as wide as the panel and as tall as the layout's eight lines and button
// row (the layout leaves the panel's last 20 rows free), so a dialog that
// keeps it still shows every text and button it is given.
inline constexpr int kTemplateWidth = 240;
inline constexpr int kTemplateHeight = 300;

inline constexpr Profile kReference{
    .name = "rlift-f",
    .version = "0.93",
    .os_rule = &SixOrLater,
    .accepted_types = PartitionTypes{TypesUpTo(17), true},
    .status_names = kReferenceStatusNames,
    .options = kReferenceOptions,
    .flash_back_end = FlashBackEndKind::kStreamDriver,
    .boot = BootInputs{.warm_word = 8,
                       .cold_word = 1,
                       .every_boot_cold = false,
                       .cold_boot_buffer_bytes = 256,
                       .finish_warm_boots = 2},
    .success = SuccessSet{-104, -101},
    .download_types = &common::GetDownloadTypes,
    .region_trace_names = kReferenceRegionNames,
    .single_instance = SingleInstanceTest::kProcessSnapshot,
    .screens = Screens{.status = Placement::kN,
                       .retry = Placement::kN,
                       .battery = Placement::kN,
                       .template_width = kTemplateWidth,
                       .template_height = kTemplateHeight,
                       .full_screen = FullScreenForm::kReference},
    .adapter_lookup = AdapterLookup::kRegistryWalk,
    .battery =
        BatteryRule{.checked = true, .off_after_type3 = true, .when_low = LowBattery::kDialog},
    .archives = Archives{.gar = true, .cab = false, .car = false},
    .job = JobVariant{.wait_after_closing_ms = 0,
                      .wait_after_gar_clear_ms = 0,
                      .wait_after_gar_delete_ms = 0,
                      .gar_sets_cold_boot_option = false,
                      .cold_boot_after_single_gar = false,
                      .completion = CompletionCall::kPerformJobCompletion},
    .net = NetVariant{.progress = ProgressTexts::kKb,
                      .existence_check = ExistenceCheck::kReference,
                      .store_opening = StoreOpening::kCertOpenStore},
    .extras = Extras{.indicators = false, .radio_power = false, .executables_step = false},
    .trace = TraceLevel::kFull,
};

}  // namespace client::targets
