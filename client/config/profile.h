// The build profile: every point by which a build of the client differs from
// another, as data chosen when the build is made.  Nothing is chosen at run
// time.
//
// A profile is a constexpr aggregate whose every point must be given: each
// member is a Required<>, which has no default, so a build that leaves a
// point out does not compile.  Shared code reads the points it needs; what a
// build does beyond data (its flash back end, indicators, radio, ...) it
// brings as strategies (client/config/strategies.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace client::targets {

// A profile point without a default.
template <class T>
struct Required {
  // Implicit on purpose, so `.point = value` reads plainly.
  constexpr Required(T v) : value(v) {}
  template <class U>
  requires std::is_convertible_v<U, T>
  constexpr Required(U&& v) : value(std::forward<U>(v)) {}
  constexpr operator T() const { return value; }
  constexpr const T* operator->() const { return &value; }
  T value;
};

// Which operating-system versions start; any other ends the process with -921.
using OsRule = bool (*)(std::uint32_t major, std::uint32_t minor);

// The partition type codes a response entry may carry; any other fails the
// configuration with -913.
struct PartitionTypes {
  std::uint32_t codes;  // bit n: type code n (0 to 31)
  bool file_only;       // type 99, a file fetched but not flashed

  constexpr bool Accepts(std::int32_t type) const {
    if (type == 99) {
      return file_only;
    }
    return type >= 0 && type < 32 && (codes & (std::uint32_t{1} << type)) != 0;
  }
};

// Bits 0 to n.
constexpr std::uint32_t TypesUpTo(int last) {
  return last >= 31 ? ~std::uint32_t{0} : (std::uint32_t{1} << (last + 1)) - 1;
}

// Status line 1 while a partition of each type code is updated.  "%d" in
// the text of type 0 is the running operating-system partition number; an
// empty text, and every code beyond the table, shows `unknown`.
struct StatusNames {
  std::array<std::wstring_view, 18> by_type;
  std::wstring_view file_only;  // type 99
  std::wstring_view unknown;

  std::wstring Text(std::int32_t type, int os_partition_number) const {
    std::wstring_view name = unknown;
    if (type == 99) {
      name = file_only;
    } else if (type >= 0 && static_cast<std::size_t>(type) < by_type.size() &&
               !by_type[static_cast<std::size_t>(type)].empty()) {
      name = by_type[static_cast<std::size_t>(type)];
    }
    std::wstring text(name);
    if (auto at = text.find(L"%d"); at != std::wstring::npos) {
      text.replace(at, 2, std::to_wstring(os_partition_number));
    }
    return text;
  }
};

// Option letters (lower case; "#" and digits as they stand) accepted on
// the command line, and those among them that are accepted without effect.
struct OptionSet {
  std::wstring_view letters;
  std::wstring_view inert;
  // -#"1 ..." asks for a warm boot at the end; where false, only the first
  // value 0 is taken and any other fails the scan.
  bool hash_warm_boot = true;
};

// What applies a partition image.  Every kind but the stream driver comes
// as the build's flash back-end strategy; a build that names one and brings
// none does not start.  (Later builds add their kinds here.)
enum class FlashBackEndKind {
  kStreamDriver,    // the flash-update stream driver "RSX1:"
  kLibraryExports,  // the flash library through its exports
};

// How boots are requested, and how the job's boots are made.
struct BootInputs {
  std::uint32_t warm_word;  // driver input of a warm boot
  std::uint32_t cold_word;  // driver input of a cold boot
  bool every_boot_cold;     // warm boots (now, at the end, the finish) become one cold boot
  std::uint32_t cold_boot_buffer_bytes;  // the buffer allocated and freed before a cold boot
  int finish_warm_boots;                 // warm boots the finish of the status dialog tries
};

// The flash statuses that count as success: 0 and `low` to `high`.
struct SuccessSet {
  std::int32_t low;
  std::int32_t high;

  constexpr bool Contains(std::int32_t status) const {
    return status == 0 || (status >= low && status <= high);
  }
  // Statuses other than 0 in the set succeed with warnings.
  constexpr bool IsWarning(std::int32_t status) const { return status != 0 && Contains(status); }
};

// The download types a flash request carries for a region mask.
using DownloadTypesRule = std::uint32_t (*)(std::uint32_t region_mask);

// The region name the flash back-end layer traces for each type code; an
// empty name, and every code beyond the table, traces "Unknown".
using RegionTraceNames = std::array<std::string_view, 18>;

// How a second instance is detected.  (Later builds add their tests here.)
enum class SingleInstanceTest {
  kProcessSnapshot,
  kWindowClass,  // a window of the main window's class exists
};

// How a dialog places itself when it starts.
enum class Placement {
  kN,     // covers the whole screen at once
  kO,     // moved to the top-left corner, topmost, with its template's size
  kNone,  // this build never shows the dialog
};

// How the status dialog is resized to the screen.  (The builds with a
// shell form of their own add it here.)
enum class FullScreenForm {
  kReference,  // MakeFullScreen resizes the status dialog
  kNone,       // MakeFullScreen does nothing: the template's size for life
  kShell,  // the shell hides the task bar and input-panel button, and the dialog covers the screen
  // No MakeFullScreen at all: the status dialog asks the shell once, when it
  // starts, to hide the task bar, input-panel button and start icon; each
  // layout makes its own dialog topmost at the screen's size, and a later
  // layout asks the shell for that dialog first.
  kShellAtLayout,
};

// Which terminals the soft keys are never used on (their model names in the
// OEM text): they are tapped only.  Any other terminal uses its keys when it
// is a "KT6400", else exactly when configuration item 7 reads 0.
enum class TapOnlyModels {
  kKt3950AndQz52r6,  // "BREVONIX KT3950" and "Brevonix QZ52R6"
  kKt3950,           // only "BREVONIX KT3950"; a QZ52R6 goes by the configuration item
  kNone,             // none: every terminal goes by its model and the configuration item
};

struct Screens {
  Placement status;
  Placement retry;
  Placement battery;
  int template_width;  // dialog template 163
  int template_height;
  FullScreenForm full_screen;
  // Key codes of the two soft keys unless the agent's SOFTKEY1 and SOFTKEY2
  // say otherwise.
  std::uint32_t soft_key1_default = 123;
  std::uint32_t soft_key2_default = 124;
  TapOnlyModels tap_only = TapOnlyModels::kKt3950AndQz52r6;
  // The soft-key focus timers of the three dialogs, and the status dialog's
  // focus on its right button at the start; false: the focus is left alone.
  bool soft_key_focus = true;
  // The text of the battery dialog's blank lines (group O shows one blank).
  std::wstring_view battery_blank_line = L" ";
  // -G shows "RomLift will now begin." before the job; false: -G is taken
  // and shows nothing.
  bool start_message = true;
};

// How the WLAN adapter is found for DHCP option 66.  (The builds that look
// it up otherwise add their forms here.)
enum class AdapterLookup {
  kRegistryWalk,
  kIpHelperByName,           // the first adapter of a table of known names, through IP Helper
  kRegistryWalkOrSmc91c111,  // the walk also takes "NE2000"; a bare NDS driver gives "SMC91C111"
};

// What a low battery does.
enum class LowBattery {
  kDialog,    // the battery dialog asks RETRY or ABORT
  kLedError,  // no dialog: an LED error and -902
};

struct BatteryRule {
  bool checked;          // false: no battery check at all
  bool off_after_type3;  // an applied type-3 partition switches the check off
  LowBattery when_low;
};

// Archives the build installs.
struct Archives {
  bool gar;
  bool cab;
  bool car;
};

// The job-completion call before the last partition is flashed.
enum class CompletionCall {
  kPerformJobCompletion,    // the agent's call, traced by its result
  kAcknowledgeJobComplete,  // a routine of its own that loads the agent library
};

// The update job's differences that are plain data.
struct JobVariant {
  int wait_after_closing_ms;        // once the closing passes end (not with -c)
  int wait_after_gar_clear_ms;      // after "\Application" is cleared for an archive
  int wait_after_gar_delete_ms;     // after a fetched archive is deleted
  bool gar_sets_cold_boot_option;   // installing an archive switches -V on for the process
  bool cold_boot_after_single_gar;  // a package of one archive cold-boots right after it
  CompletionCall completion;
  // Builds without archives fetch every entry, type 99 too, into the flash
  // buffer; the others fetch a type-99 file into a file.
  bool every_entry_into_buffer = false;
  // Where the own package's descriptor copy "<package>.apx" lives: the
  // finish deletes it there.  Housekeeping makes that copy unless the build
  // keeps none (then only a copy some other component left is deleted).
  std::wstring_view descriptor_copy_folder = L"\\windows\\vztemp";
  bool copies_own_descriptor = true;
};

// Progress texts of the two fetches.
enum class ProgressTexts {
  kKb,      // "Loading %dKB", "%dKB loaded"
  kKBytes,  // "Loading %dK bytes", "%dK bytes loaded"
};

// The existence check (NLST) when something fails.
enum class ExistenceCheck {
  kReference,          // boxes; data-connection failures not caught
  kDataFailuresBoxed,  // also ends at a data connection that cannot be had, with its box
  kDataFailuresQuiet,  // as kDataFailuresBoxed, without any box
  kQuiet,              // the reference's steps, without any box
};

// How the TLS set-up opens the certificate stores "MY" and "Root".
enum class StoreOpening {
  kCertOpenStore,        // the system-store provider
  kCertOpenSystemStore,  // CertOpenSystemStoreW
};

struct NetVariant {
  ProgressTexts progress;
  ExistenceCheck existence_check;
  StoreOpening store_opening;
};

// Extras beyond the reference: each names a strategy the build brings.
struct Extras {
  bool indicators;        // LEDs, notification application, activity indicator
  bool radio_power;       // a radio powered around the job
  bool executables_step;  // firmware updater programs run by the job
};

// How much the client traces.
enum class TraceLevel {
  kFull,            // every "rlift " line
  kFlashLayerOnly,  // only the flash back-end layer
  kNone,
};

// How the -# group's first value is read.
enum class HashGroupMeaning {
  kReference,      // 0 clears attributes, 1 asks for a warm boot at the end
  kLoaderHandoff,  // 0 clears attributes, 2 polls the power status for the
                   // second value's seconds, 99 leaves the terminal running
};

// The builds that never hand an image to a flash back end: every partition
// file is fetched into the download folder and the platform takes it from
// there.  They have no flash buffer, so no archive mode, no partition-table
// placement check and no staged flash library; their job is a run of their
// own (BuildStrategies::job_run).  The defaults are every other build's.
struct FileStaging {
  bool staged = false;
  bool prepares_device = true;      // PrepareDevice after a good configuration
  bool command_file_alone = false;  // text after "@file" is ignored, not appended
  bool pause_before_fetch = true;   // the settle pause before each fetch
  HashGroupMeaning hash_group = HashGroupMeaning::kReference;
  // false: local mode never opens the agent's key, so the soft keys and the
  // enter key keep their defaults there.
  bool agent_key_in_local_mode = true;
};

struct Profile {
  Required<std::string_view> name;     // "rlift-f"
  Required<std::string_view> version;  // "RLIFT v %s", "RLIFT v%s", "RomLift Version %s"
  Required<OsRule> os_rule;
  Required<PartitionTypes> accepted_types;
  Required<StatusNames> status_names;
  Required<OptionSet> options;
  Required<FlashBackEndKind> flash_back_end;
  Required<BootInputs> boot;
  Required<SuccessSet> success;
  Required<DownloadTypesRule> download_types;
  Required<RegionTraceNames> region_trace_names;
  Required<SingleInstanceTest> single_instance;
  Required<Screens> screens;
  Required<AdapterLookup> adapter_lookup;
  Required<BatteryRule> battery;
  Required<Archives> archives;
  Required<JobVariant> job;
  Required<NetVariant> net;
  Required<Extras> extras;
  Required<TraceLevel> trace;
  // Given only by the builds that stage files.
  FileStaging staging = {};
};

}  // namespace client::targets
