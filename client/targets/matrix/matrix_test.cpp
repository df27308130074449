// The behaviour matrix of the fourteen client builds: each build runs as a
// process on simulated terminals, one table row per build and one test per
// behaviour, so a failing cell names the build (the case) and the behaviour
// (the test).  The expected values are typed here from what each build's
// users are promised, never read from the builds' profiles.  Where a build
// behaves otherwise than its family, a comment on its row says why.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "client/net/tests/net_test_support.h"
#include "common/flash_status_reason.h"
#include "platform/device/terminal/agent.h"
#include "platform/device/terminal/os_update_library.h"
#include "platform/device/terminal/process_table.h"
#include "platform/device/terminal/shell_library.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/text.h"

namespace client::targets {
namespace {

namespace fs = std::filesystem;
namespace terminal = platform::device::terminal;
using client::core::testing::MakeTempFolder;
using client::core::testing::ReadBytes;
using client::core::testing::WriteBytes;

// ---------------------------------------------------------------------------
// The table.

struct SystemVersion {
  std::uint32_t major;
  std::uint32_t minor;
  bool starts;  // otherwise the process ends with -921
};

// An option on the launch line and whether the build takes it; `box` is a
// message box the option shows (`box_shown`) or must not show.
struct OptionCase {
  const char* option;
  bool taken;
  const char* box = nullptr;
  bool box_shown = false;
};

struct StatusName {
  int type;
  std::string shown;  // status line 1 while an entry of the type is handled
};

enum class BackEnd {
  kStreamDriver,   // the flash-update stream driver RSX1:
  kLibrary,        // the flash library through its exports
  kLoaderHandoff,  // files for the boot-time loader, then a platform reboot
  kOsUpdateCall,   // the platform's OS-update call after the job
};

// The flash statuses a build takes as success; any other ends the run with
// -915.
struct StatusCase {
  std::int32_t status;
  bool success;
};

// A boot the job asks for: the launch-line option and the flash status of
// an entry of a type, and the event that shows how the terminal was asked.
struct BootCase {
  const char* what;
  int type;
  const char* option;
  std::int32_t flash_status;
  const char* source;
  const char* event;  // the start of the event's text
};

enum class Adapter {
  kRegistryWalk,   // the active drivers walked for a WLAN miniport
  kIpHelper13,     // the first adapter of the 13 known names, through IP Helper
  kIpHelper11,     // the same without NPME\RUNE20_1 and SMSC92111
  kWalkNe2000Smc,  // the walk also takes NE2000; a bare NDS driver gives SMC91C111
};

enum class Battery {
  kDialog,    // the battery dialog; the person's ABORT ends the run with -902
  kLedError,  // no dialog: an LED error and -902
  kNone,      // no battery check at all
};

// Where a dialog shows itself when it starts: group N covers the screen,
// group O keeps its template's size in the top-left corner; both stay on
// top.  kNone: the build never shows that dialog.
enum class Place { kN, kO, kNone };

struct Placements {
  Place status;
  Place retry;
  Place battery;
};

// An event a build's extras leave while a type-4 entry is applied.
struct ExtraEvent {
  const char* source;
  const char* contains;
};

struct Features {
  std::vector<StatusCase> success;  // empty: nothing is ever flashed
  std::vector<BootCase> boots;
  Placements screens;
  Adapter adapter;
  Battery battery;
  const char* extras_option;  // the launch-line option the extras need
  std::vector<ExtraEvent> extras;
};

struct Row {
  const char* build;  // "rlift-a"
  const char* version;
  std::vector<SystemVersion> systems;  // the first that starts is the row's own terminal
  std::vector<OptionCase> options;
  int last_type;  // the highest type code below 99 an entry may carry
  bool takes_99;
  std::vector<StatusName> status_names;
  BackEnd back_end;
  bool links_cabinet_reader;
  int status_shown_twice = -1;  // a type whose name the job shows again before the entry is applied
  Features features = {};       // from the second table
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.build; }

std::string CaseName(const Row& row) {
  std::string name = row.build;
  for (char& c : name) c = c == '-' ? '_' : c;
  return name;
}

const std::vector<SystemVersion> kSixOrLater{{5, 2, false}, {6, 0, true}, {7, 0, true}};
const std::vector<SystemVersion> kSevenOrLater{{7, 0, true}, {6, 5, false}, {8, 0, true}};
// Major 5 or later and, tested on its own, minor 1 or later.
const std::vector<SystemVersion> kMinorOneOrLater{{5, 1, true},  {5, 0, false}, {5, 2, true},
                                                  {6, 0, false}, {6, 1, true},  {7, 0, false}};
const std::vector<SystemVersion> kOnlyFiveOne{
    {5, 1, true}, {5, 0, false}, {5, 2, false}, {6, 1, false}, {4, 1, false}};
// The older generation refuses major 5 or later with minor 1 or later.
const std::vector<SystemVersion> kOlderGeneration{{6, 0, true},  {4, 2, true},  {5, 0, true},
                                                  {5, 1, false}, {5, 2, false}, {6, 1, false},
                                                  {7, 0, true}};

const std::vector<OptionCase> kReferenceOptions{{"-5", true},
                                                {"-6", true},
                                                {"'-Q\\Temp'", true},
                                                {"'-#\"0 a b\"'", true},
                                                {"'-#\"1 a b\"'", true},
                                                {"-G", true, "RomLift will now begin.", true},
                                                {"-2", false},
                                                {"-4", false},
                                                {"-O", false},
                                                {"-N", false},
                                                {"-H", false}};
// The older generation: no 5, 6 or Q; -# takes only 0.
const std::vector<OptionCase> kOlderOptions{
    {"'-#\"0 a b\"'", true},  {"-J", true},     {"-5", false}, {"-6", false}, {"'-Q\\Temp'", false},
    {"'-#\"1 a b\"'", false}, {"'-#0'", false}, {"-N", false}};
std::vector<OptionCase> WithRadioOption(std::vector<OptionCase> options) {
  for (auto& option : options) {
    if (std::string(option.option) == "-N") option.taken = true;
  }
  return options;
}

// The status names of the types 0 to `last` and 99: "Updating " and one
// of `words` each from type 0 on, "Updating UNKNOWN" for the types after
// the words, and "Updating DLO File" for 99.
std::vector<StatusName> Numbered(std::vector<std::string> words, int last) {
  std::vector<StatusName> names;
  for (int type = 0; type <= last; ++type) {
    const auto word = static_cast<std::size_t>(type);
    names.push_back({type, "Updating " + (word < words.size() ? words[word] : "UNKNOWN")});
  }
  names.push_back({99, "Updating DLO File"});
  return names;
}

const std::vector<StatusName> kReferenceNames =
    Numbered({"OS[1]", "Monitor", "SPLASH", "MICROP", "PLATFORM", "APPL", "DATA", "PTBL", "CFG_BLK",
              "PRIMFIRM", "SECFIRM", "ESSID", "BATT", "OBM", "CPLD", "QSN"},
             17);
const std::vector<StatusName> kCe7Names =
    Numbered({"OS[1]", "Monitor", "SPLASH", "External Agent", "PLATFORM", "APPL", "DATA", "PTBL",
              "UNKNOWN", "UNKNOWN", "UNKNOWN", "BL", "UNKNOWN", "OBM", "SS", "QSN"},
             17);
const std::vector<StatusName> kColdBootOnlyNames = Numbered(
    {"OS[1]", "Monitor", "SPLASH", "UNKNOWN", "PLATFORM", "APPL", "DATA", "PTBL", "CFG_BLK",
     "PRIMFIRM", "SECFIRM", "ESSID", "BATT", "UNKNOWN", "UNKNOWN", "UNKNOWN", "EBOOT", "XLDR"},
    17);
// The builds that stage files count the operating-system images before the
// one shown, from 0; they have no type 5 and no 99.
const std::vector<StatusName> kStagingNames{
    {0, "Updating OS[0]"},    {1, "Updating IPL"},  {2, "Updating SPLASH"}, {3, "Updating MICROP"},
    {4, "Updating PLATFORM"}, {6, "Updating DATA"}, {7, "Updating PTBL"}};
// The library builds' names, of which each build knows the first few.
const std::vector<std::string> kLibraryWords{"OS[1]",   "IPL",   "SPLASH", "MICROP",  "PLATFORM",
                                             "APPL",    "DATA",  "PTBL",   "CFG_BLK", "PRIMFIRM",
                                             "SECFIRM", "ESSID", "BATT"};
std::vector<std::string> FirstWords(std::size_t count) {
  return {kLibraryWords.begin(), kLibraryWords.begin() + static_cast<std::ptrdiff_t>(count)};
}
const std::vector<StatusName> kLibraryNamesTo12 = Numbered(kLibraryWords, 12);
const std::vector<StatusName> kLibraryNamesTo8 = Numbered(FirstWords(9), 8);
// rlift-j takes codes 9 to 12 and has no names for them.
const std::vector<StatusName> kLibraryNamesTo8Taking12 = Numbered(FirstWords(9), 12);
const std::vector<StatusName> kLibraryNamesTo7 = Numbered(FirstWords(8), 7);

// The second table: back end and boots, success statuses, adapter lookup,
// battery rule and extras.
std::map<std::string, Features> FeatureTable() {
  const std::vector<StatusCase> kStreamSuccess{
      {0, true}, {-101, true}, {-104, true}, {-105, false}, {-1, false}};
  // The library's own failure codes (-1 to -36) are failures, not success
  // with warnings: only 0 and -101 succeed.
  const std::vector<StatusCase> kLibrarySuccess{
      {0, true}, {-101, true}, {-1, false}, {-36, false}, {-102, false}};
  // rlift-i counts 0, -101 and -102 as success, and nothing else.
  const std::vector<StatusCase> kRliftISuccess{
      {0, true}, {-101, true}, {-102, true}, {-1, false}, {-103, false}};
  const char* kWarmAtEnd = "'-#\"1 a b\"'";
  const std::vector<BootCase> kReferenceBoots{
      {"cold boot at the end", 4, "-V", 0, "rsx1", "reboot cold requested"},
      {"warm boot at the end", 4, kWarmAtEnd, 0, "rsx1", "reboot warm requested"},
      {"a success with warnings", 4, "", -101, "rsx1", "reboot warm requested"}};
  const std::vector<BootCase> kCe7Boots{
      {"cold boot at the end", 4, "-V", 0, "rsx1", "reboot cold requested"},
      {"warm boot at the end", 4, kWarmAtEnd, 0, "rsx1", "reboot warm (word 2) requested"},
      {"a success with warnings", 4, "", -101, "rsx1", "reboot warm (word 2) requested"}};
  const std::vector<BootCase> kColdOnlyBoots{
      {"cold boot at the end", 4, "-V", 0, "rsx1", "reboot cold requested"},
      {"warm boot at the end", 4, kWarmAtEnd, 0, "rsx1", "reboot cold requested"},
      {"a success with warnings", 4, "", -101, "rsx1", "reboot cold requested"}};
  const std::vector<BootCase> kLibraryBoots{
      {"cold boot at the end", 4, "-V", 0, "library", "FlashColdBoot"},
      {"a success with warnings", 4, "", -101, "library", "FlashWarmBoot"}};
  // A bootctl.dll call that comes back counts as a boot that did not
  // happen (here the library resets the terminal).
  const std::vector<BootCase> kBootctlBoots{
      {"cold boot at the end", 4, "-V", 0, "bootctl", "reboot cold requested (Coldboot)"},
      {"a success with warnings", 4, "", -101, "bootctl", "reboot warm requested (Reboot 1)"}};
  const std::vector<BootCase> kLoaderBoots{
      {"loader armed for an operating-system image", 0, "", 0, "kernel",
       "KernelIoControl 0x01010134"},
      {"platform reboot after it", 0, "", 0, "shell", "ExitWindowsEx(2, 0) returns 1"}};
  const std::vector<BootCase> kOsUpdateBoots{
      {"the platform's OS update after the job", 0, "", 0, "mira", "MIRA_UpdateOS "}};

  return {
      {"rlift-f",
       {kStreamSuccess,
        kReferenceBoots,
        {Place::kN, Place::kN, Place::kN},
        Adapter::kRegistryWalk,
        Battery::kDialog,
        "",
        {}}},
      {"rlift-a",
       {{},
        kLoaderBoots,
        {Place::kO, Place::kO, Place::kO},
        Adapter::kIpHelper13,
        Battery::kDialog,
        "",
        {}}},
      {"rlift-b",
       {kStreamSuccess,
        kCe7Boots,
        {Place::kO, Place::kO, Place::kO},
        Adapter::kRegistryWalk,
        Battery::kDialog,
        "",
        {}}},
      {"rlift-c",
       {kStreamSuccess,
        kCe7Boots,
        {Place::kO, Place::kNone, Place::kNone},
        Adapter::kRegistryWalk,
        Battery::kLedError,
        "",
        {{"nled", ""}, {"process", "AlertTray"}}}},
      {"rlift-d",
       {{},
        kOsUpdateBoots,
        {Place::kO, Place::kO, Place::kO},
        Adapter::kIpHelper11,
        Battery::kDialog,
        "",
        {}}},
      {"rlift-e",
       {kStreamSuccess,
        kColdOnlyBoots,
        {Place::kN, Place::kN, Place::kN},
        Adapter::kRegistryWalk,
        Battery::kDialog,
        "",
        {}}},
      {"rlift-g",
       {kStreamSuccess,
        kCe7Boots,
        {Place::kN, Place::kN, Place::kN},
        Adapter::kRegistryWalk,
        Battery::kDialog,
        "",
        {{"rlift", "status Performing Executables"}}}},
      {"rlift-h",
       {kLibrarySuccess,
        kLibraryBoots,
        {Place::kN, Place::kN, Place::kO},
        Adapter::kIpHelper13,
        Battery::kDialog,
        "-N",
        {{"radio", "WLP1:"}}}},
      {"rlift-i",
       {kRliftISuccess,
        kLibraryBoots,
        {Place::kO, Place::kNone, Place::kNone},
        Adapter::kIpHelper13,
        Battery::kLedError,
        "-N",
        {{"radio", "WLP1:"}, {"board", ""}}}},
      {"rlift-j",
       {kLibrarySuccess,
        kLibraryBoots,
        {Place::kO, Place::kO, Place::kO},
        Adapter::kRegistryWalk,
        Battery::kDialog,
        "",
        {{"nled", "led 0 blink"}}}},
      {"rlift-k",
       {kLibrarySuccess,
        kLibraryBoots,
        {Place::kN, Place::kN, Place::kN},
        Adapter::kIpHelper13,
        Battery::kDialog,
        "-N",
        {{"radio", "SDH1:"}}}},
      {"rlift-l",
       {kLibrarySuccess,
        kLibraryBoots,
        {Place::kO, Place::kO, Place::kO},
        Adapter::kRegistryWalk,
        Battery::kDialog,
        "",
        {}}},
      {"rlift-m",
       {kLibrarySuccess,
        kLibraryBoots,
        {Place::kO, Place::kO, Place::kO},
        Adapter::kRegistryWalk,
        Battery::kDialog,
        "",
        {{"board", "write32 0x10000108 = 0x22"}}}},
      {"rlift-n",
       {kLibrarySuccess,
        kBootctlBoots,
        {Place::kN, Place::kN, Place::kNone},
        Adapter::kWalkNe2000Smc,
        Battery::kNone,
        "",
        {}}},
  };
}

std::vector<Row> Rows() {
  std::vector<OptionCase> a_options{{"-2", true},
                                    {"-4", true},
                                    {"-7512", true},
                                    {"-80", true},
                                    {"-O", true},
                                    {"-5", true},
                                    {"-6", true},
                                    {"'-#\"0 a b\"'", true},
                                    {"'-#\"2 1 b\"'", true},
                                    {"'-#\"99 a b\"'", true},
                                    {"'-#\"1 a b\"'", false},
                                    {"-N", false},
                                    {"-H", false}};
  std::vector<OptionCase> c_options = kReferenceOptions;
  for (auto& option : c_options) {
    // -G is taken and shows nothing.
    if (std::string(option.option) == "-G") option.box_shown = false;
  }
  std::vector<OptionCase> d_options{
      {"-2", true},  {"-O", true},  {"-1", true},  {"-3", true},
      {"-U", true},  {"-5", false}, {"-6", false}, {"'-#\"0 a b\"'", false},
      {"-N", false}, {"-H", false}, {"-I", false}, {"-X", false}};
  std::vector<OptionCase> g_options = kReferenceOptions;
  g_options.push_back({"'-#\"3 a b\"'", true});
  g_options.push_back({"'-#\"4 a b\"'", true});
  std::vector<OptionCase> n_options = kOlderOptions;
  n_options.push_back({"-B", true});

  std::vector<Row> rows{
      // The reference build.
      {"rlift-f", "0.93", kSixOrLater, kReferenceOptions, 17, true, kReferenceNames,
       BackEnd::kStreamDriver, false},
      {"rlift-a", "0.93", kMinorOneOrLater, a_options, 7, true, kStagingNames,
       BackEnd::kLoaderHandoff, true},
      {"rlift-b", "0.92", kSevenOrLater, kReferenceOptions, 17, true, kCe7Names,
       BackEnd::kStreamDriver, false},
      {"rlift-c", "0.78 Bl6", kSevenOrLater, c_options, 15, true, kCe7Names, BackEnd::kStreamDriver,
       false},
      {"rlift-d", "0.57", kOnlyFiveOne, d_options, 7, false, kStagingNames, BackEnd::kOsUpdateCall,
       true},
      {"rlift-e", "0.93", kSixOrLater, kReferenceOptions, 17, true, kColdBootOnlyNames,
       BackEnd::kStreamDriver, false},
      // The executables step runs before a type-3 entry is flashed; the
      // entry's name is shown again after it.
      {"rlift-g", "0.93", kSevenOrLater, g_options, 17, true, kCe7Names, BackEnd::kStreamDriver,
       false, 3},
      {"rlift-h", "0.92", kOlderGeneration, WithRadioOption(kOlderOptions), 8, true,
       kLibraryNamesTo8, BackEnd::kLibrary, false},
      {"rlift-i", "0.93", kOlderGeneration, WithRadioOption(kOlderOptions), 8, true,
       kLibraryNamesTo8, BackEnd::kLibrary, false},
      {"rlift-j", "0.92", kOlderGeneration, kOlderOptions, 12, true, kLibraryNamesTo8Taking12,
       BackEnd::kLibrary, false},
      {"rlift-k", "0.93", kOlderGeneration, WithRadioOption(kOlderOptions), 8, true,
       kLibraryNamesTo8, BackEnd::kLibrary, false},
      {"rlift-l", "0.92", kOlderGeneration, kOlderOptions, 12, true, kLibraryNamesTo12,
       BackEnd::kLibrary, false},
      {"rlift-m", "0.93", kOlderGeneration, kOlderOptions, 12, true, kLibraryNamesTo12,
       BackEnd::kLibrary, false},
      // -B is taken and changes nothing: the build has no battery check.
      {"rlift-n", "0.93", kOlderGeneration, n_options, 7, true, kLibraryNamesTo7, BackEnd::kLibrary,
       false},
  };
  const auto features = FeatureTable();
  for (auto& row : rows) row.features = features.at(row.build);
  return rows;
}

// ---------------------------------------------------------------------------
// Running a build.

std::string Env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? value : "";
}

// The built program of a build: RLIFT_A, ... in the environment.
std::string ProgramOf(const std::string& build) {
  std::string variable = build;
  for (char& c : variable)
    c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return Env(variable);
}

struct RunResult {
  int code = 1;          // the full exit code from the event log; 1 when none
  int exit_status = -1;  // what the host saw of it
  std::string out;
  std::string err;
};

class BuildMatrix : public ::testing::TestWithParam<Row> {
 protected:
  BuildMatrix() : root_(MakeTempFolder("matrix-" + CaseName(GetParam()))) {}
  ~BuildMatrix() override { fs::remove_all(root_); }

  const Row& row() const { return GetParam(); }

  // The row's own system: the first of its systems that starts.
  SystemVersion OwnSystem() const {
    for (const auto& system : row().systems) {
      if (system.starts) return system;
    }
    return {6, 0, true};
  }

  // A new terminal of the given system; `setup` adjusts its profile.
  void MakeTerminal(SystemVersion system,
                    const std::function<void(terminal::DeviceProfile&)>& setup = {}) {
    // One terminal at a time: the last case's goes.
    device_.reset();
    if (!folder_.empty()) fs::remove_all(folder_);
    folder_ = root_ / ("terminal" + std::to_string(++terminals_));
    terminal::DeviceProfile profile = terminal::DeviceProfile::Default();
    profile.os_major = system.major;
    profile.os_minor = system.minor;
    if (setup) setup(profile);
    std::string error;
    ASSERT_TRUE(terminal::Terminal::Create(folder_, profile, &error)) << error;
    device_ = terminal::Terminal::Open(folder_, &error);
    ASSERT_TRUE(device_) << error;
    ASSERT_TRUE(device_->files().CreateDirectory(L"\\Storage Card"));
  }
  void MakeOwnTerminal() { MakeTerminal(OwnSystem()); }

  // The flash library a library build loads, staged in \Windows.
  void StageLibrary(const std::string& library) {
    ASSERT_TRUE(device_);
    const auto path = device_->files().Resolve(L"\\Windows\\RomScribe.dll");
    ASSERT_TRUE(path.has_value());
    fs::copy_file(library, *path, fs::copy_options::overwrite_existing);
  }

  // What the row's back end needs on a healthy terminal: the scripted flash
  // library for the library builds, the platform's OS-update library (which
  // the real build links) for the OS-update call build.
  void StageBackEnd() {
    ASSERT_TRUE(device_);
    if (row().back_end == BackEnd::kLibrary) StageLibrary(Env("SCRIPTED_LIBRARY"));
    if (row().back_end == BackEnd::kOsUpdateCall) {
      ASSERT_TRUE(terminal::OsUpdateLibraryStandIn::Install(device_->files(), true, 0));
    }
    if (row().back_end == BackEnd::kLoaderHandoff) {
      ASSERT_TRUE(terminal::AgentStandIn::Install(device_->files(), true, true));
      ASSERT_TRUE(terminal::ShellLibraryStandIn::Install(device_->files(), true, true, 1));
    }
    if (row().features.boots.size() > 0 &&
        std::string(row().features.boots[0].source) == "bootctl") {
      const auto path = device_->files().Resolve(L"\\Windows\\bootctl.dll");
      ASSERT_TRUE(path.has_value());
      fs::copy_file(Env("BOOTCTL_DLL"), *path, fs::copy_options::overwrite_existing);
    }
  }

  // The status the flash back end answers every request with.
  void ScriptFlashStatus(std::int32_t status) {
    terminal::DriverScript script;
    script.default_status = status;
    ASSERT_TRUE(device_->SaveDriverScript(script));
    WriteBytes(folder_ / "library.conf", "status " + std::to_string(status) + "\n");
  }

  // Network mode from the agent's settings: a server on 127.0.0.1 where
  // nothing listens on the server's port.
  void ServerPackage() {
    const std::wstring key = L"HKLM\\SOFTWARE\\VELTRAK";
    auto& registry = device_->registry();
    ASSERT_TRUE(registry.SetString(key, L"SERVERIP", L"127.0.0.1"));
    ASSERT_TRUE(registry.SetString(key, L"FTPUSER", L"term"));
    ASSERT_TRUE(registry.SetString(key, L"FTPPASSWORD", L"pw"));
    ASSERT_TRUE(registry.SetString(key, L"FTPPORT", std::to_wstring(refusing_.port())));
    ASSERT_TRUE(device_->files().WriteFile(L"\\windows\\PKG.txt", "-t4 -fp.bin -s100\r\n"));
  }

  // Network mode with the server's address from DHCP option 66 of the
  // adapter the build looks up; nothing listens on the server's port.
  void NetworkPackage() {
    const std::wstring key = L"HKLM\\SOFTWARE\\VELTRAK";
    auto& registry = device_->registry();
    ASSERT_TRUE(registry.SetString(key, L"IGNORESERVER", L"0"));
    ASSERT_TRUE(registry.SetString(key, L"FTPUSER", L"term"));
    ASSERT_TRUE(registry.SetString(key, L"FTPPASSWORD", L"pw"));
    ASSERT_TRUE(registry.SetString(key, L"FTPPORT", std::to_wstring(refusing_.port())));
    ASSERT_TRUE(device_->files().WriteFile(L"\\windows\\PKG.txt", "-t4 -fp.bin -s100\r\n"));
  }

  // A local-mode package on the card: one 100-byte entry per type.
  void CardPackage(const std::vector<int>& types) {
    ASSERT_TRUE(device_);
    std::string response;
    for (int type : types) {
      const std::string name = "part" + std::to_string(type) + ".bin";
      response += "-t" + std::to_string(type) + " -f" + name + " -s100\r\n";
      ASSERT_TRUE(device_->files().WriteFile(L"\\Storage Card\\" + terminal::FromUtf8(name),
                                             std::string(100, 'p')));
    }
    ASSERT_TRUE(device_->files().WriteFile(L"\\Storage Card\\PKG.txt", response));
  }

  // Runs `program` (the row's build unless given) with the launch line
  // `arguments`; ROMLIFT_MODULE_PATH names its device path when given.
  RunResult Run(const std::string& arguments, const std::string& program = "",
                const std::string& module_path = "") {
    const std::string path = program.empty() ? ProgramOf(row().build) : program;
    // A run that hangs fails its case instead of the whole suite.
    std::string command = "ROMLIFT_TERMINAL='" + folder_.string() + "' ";
    if (!module_path.empty()) command += "ROMLIFT_MODULE_PATH='" + module_path + "' ";
    command += "timeout -k 5 60 '" + path + "' " + arguments + " >'" + (root_ / "out").string() +
               "' 2>'" + (root_ / "err").string() + "'";
    RunResult result;
    if (!device_) {
      ADD_FAILURE() << "no terminal";
      return result;
    }
    const int status = std::system(command.c_str());
    if (status == -1) ADD_FAILURE() << "the build could not be started: " << std::strerror(errno);
    if (status != -1 && WIFSIGNALED(status))
      ADD_FAILURE() << "the build ended by signal " << WTERMSIG(status);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadBytes(root_ / "out");
    result.err = ReadBytes(root_ / "err");
    for (const auto& event : device_->events().ReadAll()) {
      if (event.source == "rlift" && event.text.starts_with("exit "))
        result.code = std::stoi(event.text.substr(5));
    }
    return result;
  }
  RunResult RunCard(const std::string& extra = "", const std::string& program = "",
                    const std::string& module_path = "") {
    return Run("-l '-r\\Storage Card\\PKG.txt' '-d\\Storage Card\\' " + extra, program,
               module_path);
  }

  std::vector<std::string> Events(const std::string& source, const std::string& prefix = "") const {
    std::vector<std::string> found;
    if (!device_) return found;
    for (const auto& event : device_->events().ReadAll()) {
      if (event.source == source && event.text.starts_with(prefix)) found.push_back(event.text);
    }
    return found;
  }
  bool Started() const { return !Events("rlift", "status ").empty(); }
  // The configuration refused the launch line or the package: nothing of
  // the job is shown and the process ends with -1.  Where the build shows
  // the configuration error, it is `code`.
  bool Refused(const RunResult& result, int code) const {
    const bool boxed = result.err.find("Config error [") != std::string::npos;
    if (boxed) {
      EXPECT_NE(result.err.find("Config error [" + std::to_string(code) + "]"), std::string::npos)
          << result.err;
    }
    return result.code == -1 && !Started();
  }
  bool BoxShown(const std::string& text) const {
    for (const auto& box : Events("rlift", "messagebox \"")) {
      if (box.find("\"" + text + "\"") != std::string::npos) return true;
    }
    return false;
  }

  fs::path root_;
  fs::path folder_;
  int terminals_ = 0;
  std::unique_ptr<terminal::Terminal> device_;
  // The agent's server port in network mode: nothing listens there.
  const client::core::testing::RefusingPort refusing_;
};

constexpr int kOldSystem = -921;
constexpr int kBadOption = -909;
constexpr int kBadEntry = -913;

// ---------------------------------------------------------------------------
// The columns.

// The version text in the caption of the configuration error box and in the
// trace's first line; a build that shows and traces neither (rlift-c tells
// a configuration error by its lights alone) carries it in its program.
TEST_P(BuildMatrix, VersionText) {
  MakeOwnTerminal();
  CardPackage({4});
  const RunResult result = RunCard("-H");
  const std::string version = row().version;
  const auto boxes = Events("rlift", "messagebox \"RLIFT v");
  for (const auto& box : boxes) {
    EXPECT_TRUE(box.starts_with("messagebox \"RLIFT v" + version + "\" ")) << box;
  }
  const std::string trace = ReadBytes(device_->DebugLogPath());
  const bool traced = trace.find("RomLift Version ") != std::string::npos;
  if (traced) {
    EXPECT_TRUE(trace.starts_with("RomLift Version " + version + "\r\n")) << trace.substr(0, 40);
  }
  if (boxes.empty() && !traced) {
    const std::string program = ReadBytes(ProgramOf(row().build));
    EXPECT_NE(program.find(version), std::string::npos)
        << "neither shown nor traced nor in the program";
  }
}

// Which operating-system versions start; any other ends the process with
// -921 before anything is shown.
TEST_P(BuildMatrix, SystemVersions) {
  for (const auto& system : row().systems) {
    SCOPED_TRACE(std::to_string(system.major) + "." + std::to_string(system.minor));
    MakeTerminal(system);
    CardPackage({4});
    const RunResult result = RunCard();
    if (system.starts) {
      EXPECT_NE(result.code, kOldSystem) << result.err;
      EXPECT_TRUE(Started()) << result.err;
    } else {
      EXPECT_EQ(result.code, kOldSystem) << result.err;
      EXPECT_FALSE(Started());
    }
  }
}

// The option letters the launch line may carry; any other is -909.
TEST_P(BuildMatrix, OptionLetters) {
  for (const auto& option : row().options) {
    SCOPED_TRACE(option.option);
    MakeOwnTerminal();
    CardPackage({4});
    const RunResult result = RunCard(option.option);
    EXPECT_EQ(Refused(result, kBadOption), !option.taken) << result.code << " " << result.err;
    if (option.box != nullptr) {
      EXPECT_EQ(BoxShown(option.box), option.box_shown);
    }
  }
}

// The partition type codes a response entry may carry; any other is -913.
TEST_P(BuildMatrix, TypeCodes) {
  struct Case {
    int type;
    bool taken;
  };
  const Case cases[] = {
      {row().last_type, true}, {row().last_type + 1, false}, {99, row().takes_99}, {100, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    MakeOwnTerminal();
    CardPackage({c.type});
    const RunResult result = RunCard("-J");
    EXPECT_EQ(Refused(result, kBadEntry), !c.taken) << result.code << " " << result.err;
  }
}

// Status line 1 while an entry of each type code is handled: one package
// with an entry of every type the row names, in that order.
TEST_P(BuildMatrix, StatusNames) {
  std::vector<int> types;
  std::vector<std::string> expected;
  for (const auto& name : row().status_names) {
    if (name.type > row().last_type && !(name.type == 99 && row().takes_99)) continue;
    types.push_back(name.type);
    expected.push_back(name.shown);
    if (name.type == row().status_shown_twice) expected.push_back(name.shown);
  }
  MakeOwnTerminal();
  StageBackEnd();
  CardPackage(types);
  const RunResult result = RunCard("-J");
  std::vector<std::string> shown;
  for (const auto& line : Events("rlift", "status Updating "))
    shown.push_back(line.substr(7, line.find(" | ") - 7));
  EXPECT_EQ(shown, expected) << result.code << " " << result.err;
}

// Every build writes its full 32-bit exit code to the terminal's event log;
// the host sees only its low 8 bits.  A package file missing from the card
// ends every build with -908.
TEST_P(BuildMatrix, FullExitCodeInTheEventLog) {
  MakeOwnTerminal();
  StageBackEnd();
  ASSERT_TRUE(
      device_->files().WriteFile(L"\\Storage Card\\PKG.txt", "-t4 -fmissing.bin -s100\r\n"));
  const RunResult result = RunCard();
  EXPECT_EQ(Events("rlift", "exit "), std::vector<std::string>{"exit -908"}) << result.err;
  EXPECT_EQ(result.exit_status, -908 & 0xFF);
}

// Only the builds that install CAB and CAR packages link the cabinet reader.
TEST_P(BuildMatrix, CabinetReaderLinked) {
  const fs::path symbols = root_ / "symbols";
  ASSERT_EQ(
      std::system(("nm -C '" + ProgramOf(row().build) + "' > '" + symbols.string() + "'").c_str()),
      0);
  const std::string table = ReadBytes(symbols);
  ASSERT_NE(table.find(" main"), std::string::npos) << "no symbol table read";
  EXPECT_EQ(table.find("cabinet::CabinetReader::CabFindFirst") != std::string::npos,
            row().links_cabinet_reader);
}

// A build copied under another build's device file name, into another
// folder, still behaves by its own row: its version, the systems it starts
// on and the type codes it takes.
TEST_P(BuildMatrix, OwnRowUnderAnotherName) {
  const std::vector<Row> rows = Rows();
  std::size_t at = 0;
  while (std::string(rows[at].build) != row().build) ++at;
  const Row& other = rows[(at + 1) % rows.size()];
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path copy = elsewhere / (std::string(other.build) + ".exe");
  fs::copy_file(ProgramOf(row().build), copy);
  fs::permissions(copy, fs::perms::owner_exec, fs::perm_options::add);
  const std::string module =
      std::string("\\Program Files\\") + other.build + "\\" + other.build + ".exe";

  // The row's own system and the first it refuses.
  std::vector<SystemVersion> systems{OwnSystem()};
  for (const auto& system : row().systems) {
    if (!system.starts) {
      systems.push_back(system);
      break;
    }
  }
  for (const auto& system : systems) {
    SCOPED_TRACE(std::to_string(system.major) + "." + std::to_string(system.minor));
    MakeTerminal(system);
    CardPackage({row().last_type + 1});
    const RunResult result = RunCard("-J -H", copy.string(), module);
    EXPECT_EQ(result.code == kOldSystem, !system.starts) << result.code << " " << result.err;
    if (system.starts) {
      for (const auto& box : Events("rlift", "messagebox \"RLIFT v")) {
        EXPECT_TRUE(box.starts_with(std::string("messagebox \"RLIFT v") + row().version + "\" "))
            << box;
      }
    }
  }
  MakeOwnTerminal();
  CardPackage({row().last_type});
  const RunResult taken = RunCard("-J", copy.string(), module);
  EXPECT_TRUE(Started()) << taken.code << " " << taken.err;
  MakeOwnTerminal();
  CardPackage({row().last_type + 1});
  EXPECT_TRUE(Refused(RunCard("-J", copy.string(), module), kBadEntry));
}

// ---------------------------------------------------------------------------
// The second table's columns.

bool HasEvent(const std::vector<std::string>& events, const std::string& text) {
  for (const auto& event : events) {
    if (event.find(text) != std::string::npos) return true;
  }
  return false;
}

// The flash statuses that count as success: a type-4 entry answered with
// each.  The builds that stage files flash nothing: the entry reaches
// neither the stream driver nor a library, even one that would fail it.
TEST_P(BuildMatrix, SuccessStatuses) {
  const auto& cases = row().features.success;
  if (cases.empty()) {
    MakeOwnTerminal();
    StageBackEnd();
    CardPackage({4});
    ScriptFlashStatus(-1);
    const RunResult result = RunCard();
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_TRUE(Events("rsx1", "update ").empty());
    EXPECT_TRUE(Events("library", "FlashUpdate ").empty());
    return;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE("status " + std::to_string(c.status));
    MakeOwnTerminal();
    StageBackEnd();
    CardPackage({4});
    ScriptFlashStatus(c.status);
    const RunResult result = RunCard();
    const auto flashed = row().back_end == BackEnd::kLibrary
                             ? Events("library", "FlashUpdate mask=0x00000010 ")
                             : Events("rsx1", "update mask=0x00000010 ");
    EXPECT_EQ(flashed.size(), 1u) << result.err;
    if (c.success) {
      EXPECT_NE(result.code, -915) << result.err;
      EXPECT_TRUE(Events("rlift", "status ERROR UPDATING").empty());
    } else {
      EXPECT_EQ(result.code, -915) << result.err;
      // The screen shows only the job's code; the event log names the
      // flash status and its cause.
      const std::string cause = "flash status " + std::to_string(c.status) + ": " +
                                std::string(common::FlashStatusReason(c.status));
      EXPECT_EQ(Events("rlift", cause).size(), 1u) << cause;
    }
  }
}

// What applies a partition and how the terminal is asked to boot: each
// case's event appears, and no boot of another kind does.
TEST_P(BuildMatrix, BackEndAndBoots) {
  std::vector<std::string> sources;
  for (const auto& boot : row().features.boots) sources.push_back(boot.source);
  const std::vector<std::pair<std::string, std::string>> boot_events{
      {"rsx1", "reboot "},
      {"library", "FlashWarmBoot"},
      {"library", "FlashColdBoot"},
      {"bootctl", "reboot "},
      {"kernel", "KernelIoControl 0x01010134"},
      {"shell", "ExitWindowsEx"},
      {"mira", "MIRA_UpdateOS"}};
  for (const auto& boot : row().features.boots) {
    SCOPED_TRACE(boot.what);
    MakeOwnTerminal();
    StageBackEnd();
    CardPackage({boot.type});
    ScriptFlashStatus(boot.flash_status);
    const RunResult result = RunCard(boot.option);
    std::string seen;
    for (const auto& event : device_->events().ReadAll())
      seen += event.source + " " + event.text + "\n";
    EXPECT_TRUE(HasEvent(Events(boot.source), boot.event)) << seen << result.err;
    for (const auto& [source, text] : boot_events) {
      if (std::find(sources.begin(), sources.end(), source) == sources.end()) {
        EXPECT_FALSE(HasEvent(Events(source), text)) << source << " " << text;
      }
    }
    // The partition went to the row's back end and to no other.
    EXPECT_EQ(!Events("rsx1", "update ").empty(),
              row().back_end == BackEnd::kStreamDriver && boot.type == 4);
    EXPECT_EQ(!Events("library", "FlashUpdate ").empty(),
              row().back_end == BackEnd::kLibrary && boot.type == 4);
  }
}

// A low battery on battery power: the battery dialog, answered with ABORT,
// ends the run with -902; the builds without the dialog tell it by their
// lights and end with -902; a build without a battery check runs.
TEST_P(BuildMatrix, LowBattery) {
  MakeTerminal(OwnSystem(), [](terminal::DeviceProfile& profile) {
    profile.ac_line_status = 0;
    profile.battery_percent = 40;
  });
  StageBackEnd();
  CardPackage({4});
  const RunResult result = RunCard();
  const bool dialog_answered = !Events("rlift", "status LOW BATTERY | [-902]").empty();
  switch (row().features.battery) {
    case Battery::kDialog:
      EXPECT_EQ(result.code, -902) << result.err;
      EXPECT_TRUE(dialog_answered);
      break;
    case Battery::kLedError:
      EXPECT_EQ(result.code, -902) << result.err;
      EXPECT_FALSE(dialog_answered);
      EXPECT_TRUE(!Events("nled").empty() || !Events("board").empty()) << "an LED error";
      break;
    case Battery::kNone:
      EXPECT_EQ(result.code, 0) << result.err;
      EXPECT_FALSE(dialog_answered);
      break;
  }
}

// Where the build finds its server when the agent asks for DHCP option 66.
TEST_P(BuildMatrix, AdapterLookup) {
  const Adapter kind = row().features.adapter;
  const bool by_name = kind == Adapter::kIpHelper13 || kind == Adapter::kIpHelper11;
  const std::string bare_nds =
      "[HKEY_LOCAL_MACHINE\\Drivers\\Active\\30]\n\"Key\"=\"Drivers\\\\BuiltIn\\\\Ether\"\n"
      "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Ether]\n\"Prefix\"=\"NDS\"\n"
      "[HKEY_LOCAL_MACHINE\\Comm\\SMC91C1111\\Parms\\TcpIp\\DhcpOptions]\n"
      "\"66\"=hex:42,09,31,32,37,2e,30,2e,30,2e,34\n";
  struct Case {
    const char* what;
    std::vector<terminal::NetworkAdapter> adapters;
    std::string registry;
    std::string server;  // empty: -912
  };
  const Case cases[] = {
      {"a WLAN miniport", {{L"NETWLAN", L"127.0.0.9", L"255.0.0.0", "127.0.0.9"}}, "", "127.0.0.9"},
      {"an unlisted adapter, then PCI\\PRISM1",
       {{L"FOO", L"127.0.0.8", L"255.0.0.0", "127.0.0.8"},
        {L"PCI\\PRISM", L"127.0.0.7", L"255.0.0.0", "127.0.0.7"}},
       "",
       by_name ? "127.0.0.7" : ""},
      // The terminal names an adapter whose miniport ends in a digit by the
      // miniport alone; its settings are where the name says.
      {"SMSC92111, named by the longer table only",
       {{L"SMSC92111", L"127.0.0.5", L"255.0.0.0", "127.0.0.5"}},
       "[HKEY_LOCAL_MACHINE\\Comm\\SMSC92111\\Parms\\TcpIp\\DhcpOptions]\n"
       "\"66\"=hex:42,09,31,32,37,2e,30,2e,30,2e,35\n",
       kind == Adapter::kIpHelper13 ? "127.0.0.5" : ""},
      {"an NE2000 miniport",
       {{L"NE2000", L"127.0.0.6", L"255.0.0.0", "127.0.0.6"}},
       "",
       kind == Adapter::kWalkNe2000Smc ? "127.0.0.6" : ""},
      {"an NDS driver without a miniport name",
       {},
       bare_nds,
       kind == Adapter::kWalkNe2000Smc ? "127.0.0.4" : ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeTerminal(OwnSystem(), [&](terminal::DeviceProfile& profile) {
      profile.adapters = c.adapters;
      profile.registry += c.registry;
    });
    StageBackEnd();
    NetworkPackage();
    const RunResult result = Run("-pPKG -y0");
    if (c.server.empty()) {
      EXPECT_TRUE(Refused(result, -912)) << result.code << " " << result.out << result.err;
    } else {
      EXPECT_NE(result.out.find("server " + c.server + ","), std::string::npos)
          << "exit status " << result.exit_status << ", code " << result.code << "\n"
          << result.out << result.err;
    }
  }
}

// Where each dialog shows itself when it starts: the status and battery
// dialogs of a run on a low battery, the retry countdown after a server that
// cannot be reached with one automatic retry left.
TEST_P(BuildMatrix, DialogPlacement) {
  const auto expect = [&](const std::string& dialog, Place place) {
    SCOPED_TRACE(dialog);
    const auto placed = Events("screen", dialog + " dialog at ");
    if (place == Place::kNone) {
      EXPECT_TRUE(placed.empty()) << placed.size();
      return;
    }
    ASSERT_FALSE(placed.empty());
    for (const auto& at : placed) {
      EXPECT_EQ(at, dialog + (place == Place::kN ? " dialog at 0,0 240x320 topmost"
                                                 : " dialog at 0,0 240x300 topmost"));
    }
  };
  MakeTerminal(OwnSystem(), [](terminal::DeviceProfile& profile) {
    profile.ac_line_status = 0;
    profile.battery_percent = 40;
  });
  StageBackEnd();
  CardPackage({4});
  RunResult result = RunCard();
  expect("status", row().features.screens.status);
  expect("battery", row().features.screens.battery);

  MakeOwnTerminal();
  StageBackEnd();
  ServerPackage();
  result = Run("-pPKG -y1 -z1");
  EXPECT_NE(result.code, 0) << result.err;
  expect("retry", row().features.screens.retry);
}

// A second instance of the build, under its own device name, ends with -1
// before anything is shown and brings the running one to the front.
TEST_P(BuildMatrix, SecondInstance) {
  MakeOwnTerminal();
  CardPackage({4});
  // This test process stands as the first instance: the build's file name
  // and its main window in the terminal's process table.
  terminal::FolderProcessTable first(terminal::FolderProcessTable::OfTerminal(folder_));
  ASSERT_TRUE(first.Register(terminal::FromUtf8(std::string(row().build) + ".exe")));
  ASSERT_TRUE(first.SetWindow(L"VZRLIFT", L"RLIFT"));
  const RunResult result = RunCard();
  EXPECT_EQ(result.code, -1) << result.err;
  EXPECT_FALSE(Started());
  EXPECT_TRUE(HasEvent(Events("rlift", "foreground "), "VZRLIFT") ||
              HasEvent(Events("process", "foreground "), "window VZRLIFT"));
}

// The indicators, notification application, radio and executables a build
// brings, and none it does not.
TEST_P(BuildMatrix, Extras) {
  MakeOwnTerminal();
  StageBackEnd();
  CardPackage({4});
  const RunResult result = RunCard(row().features.extras_option);
  const auto listed = [&](const std::string& source, const std::string& contains) {
    for (const auto& extra : row().features.extras) {
      if (source == extra.source && std::string(extra.contains).find(contains) != std::string::npos)
        return true;
    }
    return false;
  };
  for (const char* source : {"nled", "board", "radio"}) {
    EXPECT_EQ(!Events(source).empty(), listed(source, "")) << source << " " << result.err;
  }
  EXPECT_EQ(HasEvent(Events("rlift"), "status Performing Executables"),
            listed("rlift", "Performing Executables"));
  for (const auto& extra : row().features.extras) {
    EXPECT_TRUE(HasEvent(Events(extra.source), extra.contains))
        << extra.source << " " << extra.contains;
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, BuildMatrix, ::testing::ValuesIn(Rows()),
                         [](const auto& test_case) { return CaseName(test_case.param); });

}  // namespace
}  // namespace client::targets
