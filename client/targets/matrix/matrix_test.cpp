// The behaviour matrix of the fourteen client builds: each build runs as a
// process on simulated terminals, one table row per build and one test per
// behaviour, so a failing cell names the build (the case) and the behaviour
// (the test).  The expected values are typed here from what each build's
// users are promised, never read from the builds' profiles.  Where a build
// was mended to behave otherwise than first designed, its row says so.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "client/net/tests/net_test_support.h"
#include "platform/device/terminal/os_update_library.h"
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
  const char* shown;  // status line 1 while an entry of the type is handled
};

enum class BackEnd {
  kStreamDriver,   // the flash-update stream driver RSX1:
  kLibrary,        // the flash library through its exports
  kLoaderHandoff,  // files for the boot-time loader, then a platform reboot
  kOsUpdateCall,   // the platform's OS-update call after the job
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
const std::vector<SystemVersion> kMinorOneOrLater{{5, 1, true}, {5, 0, false}, {5, 2, true},
                                                  {6, 0, false}, {6, 1, true},  {7, 0, false}};
const std::vector<SystemVersion> kOnlyFiveOne{{5, 1, true}, {5, 0, false}, {5, 2, false}, {6, 1, false}, {4, 1, false}};
// The older generation refuses major 5 or later with minor 1 or later.
const std::vector<SystemVersion> kOlderGeneration{{6, 0, true},  {4, 2, true},  {5, 0, true},
                                                  {5, 1, false}, {5, 2, false}, {6, 1, false}, {7, 0, true}};

const std::vector<OptionCase> kReferenceOptions{
    {"-5", true}, {"-6", true}, {"'-Q\\Temp'", true}, {"'-#\"0 a b\"'", true}, {"'-#\"1 a b\"'", true},
    {"-G", true, "RomLift will now begin.", true},    {"-2", false}, {"-4", false}, {"-O", false}, {"-N", false},
    {"-H", false}};
// The older generation: no 5, 6 or Q; -# takes only 0.
const std::vector<OptionCase> kOlderOptions{{"'-#\"0 a b\"'", true}, {"-J", true},  {"-5", false},
                                            {"-6", false},           {"'-Q\\Temp'", false}, {"'-#\"1 a b\"'", false},
                                            {"'-#0'", false},        {"-N", false}};
std::vector<OptionCase> WithRadioOption(std::vector<OptionCase> options) {
  for (auto& option : options) {
    if (std::string(option.option) == "-N") option.taken = true;
  }
  return options;
}

std::vector<StatusName> Names(std::initializer_list<StatusName> names) { return names; }

const std::vector<StatusName> kReferenceNames = Names(
    {{0, "Updating OS[1]"},    {1, "Updating Monitor"},   {2, "Updating SPLASH"}, {3, "Updating MICROP"},
     {4, "Updating PLATFORM"}, {5, "Updating APPL"},      {6, "Updating DATA"},   {7, "Updating PTBL"},
     {8, "Updating CFG_BLK"},  {9, "Updating PRIMFIRM"},  {10, "Updating SECFIRM"}, {11, "Updating ESSID"},
     {12, "Updating BATT"},    {13, "Updating OBM"},      {14, "Updating CPLD"},  {15, "Updating QSN"},
     {16, "Updating UNKNOWN"}, {17, "Updating UNKNOWN"},  {99, "Updating DLO File"}});
const std::vector<StatusName> kCe7Names = Names(
    {{0, "Updating OS[1]"},    {1, "Updating Monitor"},   {2, "Updating SPLASH"}, {3, "Updating External Agent"},
     {4, "Updating PLATFORM"}, {5, "Updating APPL"},      {6, "Updating DATA"},   {7, "Updating PTBL"},
     {8, "Updating UNKNOWN"},  {9, "Updating UNKNOWN"},   {10, "Updating UNKNOWN"}, {11, "Updating BL"},
     {12, "Updating UNKNOWN"}, {13, "Updating OBM"},      {14, "Updating SS"},    {15, "Updating QSN"},
     {16, "Updating UNKNOWN"}, {17, "Updating UNKNOWN"},  {99, "Updating DLO File"}});
const std::vector<StatusName> kColdBootOnlyNames = Names(
    {{0, "Updating OS[1]"},    {1, "Updating Monitor"},   {2, "Updating SPLASH"}, {3, "Updating UNKNOWN"},
     {4, "Updating PLATFORM"}, {5, "Updating APPL"},      {6, "Updating DATA"},   {7, "Updating PTBL"},
     {8, "Updating CFG_BLK"},  {9, "Updating PRIMFIRM"},  {10, "Updating SECFIRM"}, {11, "Updating ESSID"},
     {12, "Updating BATT"},    {13, "Updating UNKNOWN"},  {14, "Updating UNKNOWN"}, {15, "Updating UNKNOWN"},
     {16, "Updating EBOOT"},   {17, "Updating XLDR"},     {99, "Updating DLO File"}});
// The builds that stage files count the operating-system images before the
// one shown, from 0.
const std::vector<StatusName> kStagingNames = Names(
    {{0, "Updating OS[0]"}, {1, "Updating IPL"}, {2, "Updating SPLASH"}, {3, "Updating MICROP"},
     {4, "Updating PLATFORM"}, {6, "Updating DATA"}, {7, "Updating PTBL"}});
const std::vector<StatusName> kLibraryNamesTo12 = Names(
    {{0, "Updating OS[1]"},   {1, "Updating IPL"},       {2, "Updating SPLASH"},   {3, "Updating MICROP"},
     {4, "Updating PLATFORM"}, {5, "Updating APPL"},     {6, "Updating DATA"},     {7, "Updating PTBL"},
     {8, "Updating CFG_BLK"}, {9, "Updating PRIMFIRM"},  {10, "Updating SECFIRM"}, {11, "Updating ESSID"},
     {12, "Updating BATT"},   {99, "Updating DLO File"}});
const std::vector<StatusName> kLibraryNamesTo8 = Names(
    {{0, "Updating OS[1]"},   {1, "Updating IPL"},       {2, "Updating SPLASH"},   {3, "Updating MICROP"},
     {4, "Updating PLATFORM"}, {5, "Updating APPL"},     {6, "Updating DATA"},     {7, "Updating PTBL"},
     {8, "Updating CFG_BLK"}, {99, "Updating DLO File"}});
// rlift-j takes codes 9 to 12 and has no names for them.
const std::vector<StatusName> kLibraryNamesTo8Taking12 = Names(
    {{0, "Updating OS[1]"},   {1, "Updating IPL"},       {2, "Updating SPLASH"},   {3, "Updating MICROP"},
     {4, "Updating PLATFORM"}, {5, "Updating APPL"},     {6, "Updating DATA"},     {7, "Updating PTBL"},
     {8, "Updating CFG_BLK"}, {9, "Updating UNKNOWN"},   {10, "Updating UNKNOWN"}, {11, "Updating UNKNOWN"},
     {12, "Updating UNKNOWN"}, {99, "Updating DLO File"}});
const std::vector<StatusName> kLibraryNamesTo7 = Names(
    {{0, "Updating OS[1]"},   {1, "Updating IPL"},       {2, "Updating SPLASH"},   {3, "Updating MICROP"},
     {4, "Updating PLATFORM"}, {5, "Updating APPL"},     {6, "Updating DATA"},     {7, "Updating PTBL"},
     {99, "Updating DLO File"}});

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
  std::vector<OptionCase> d_options{{"-2", true},  {"-O", true},  {"-1", true},  {"-3", true},
                                    {"-U", true},  {"-5", false}, {"-6", false}, {"'-#\"0 a b\"'", false},
                                    {"-N", false}, {"-H", false}, {"-I", false}, {"-X", false}};
  std::vector<OptionCase> g_options = kReferenceOptions;
  g_options.push_back({"'-#\"3 a b\"'", true});
  g_options.push_back({"'-#\"4 a b\"'", true});
  std::vector<OptionCase> n_options = kOlderOptions;
  n_options.push_back({"-B", true});

  return {
      // The reference build.
      {"rlift-f", "0.93", kSixOrLater, kReferenceOptions, 17, true, kReferenceNames, BackEnd::kStreamDriver, false},
      {"rlift-a", "0.93", kMinorOneOrLater, a_options, 7, true, kStagingNames, BackEnd::kLoaderHandoff, true},
      {"rlift-b", "0.92", kSevenOrLater, kReferenceOptions, 17, true, kCe7Names, BackEnd::kStreamDriver, false},
      {"rlift-c", "0.78 Bl6", kSevenOrLater, c_options, 15, true, kCe7Names, BackEnd::kStreamDriver, false},
      {"rlift-d", "0.57", kOnlyFiveOne, d_options, 7, false, kStagingNames, BackEnd::kOsUpdateCall, true},
      {"rlift-e", "0.93", kSixOrLater, kReferenceOptions, 17, true, kColdBootOnlyNames, BackEnd::kStreamDriver,
       false},
      // The executables step runs before a type-3 entry is flashed; the
      // entry's name is shown again after it.
      {"rlift-g", "0.93", kSevenOrLater, g_options, 17, true, kCe7Names, BackEnd::kStreamDriver, false, 3},
      {"rlift-h", "0.92", kOlderGeneration, WithRadioOption(kOlderOptions), 8, true, kLibraryNamesTo8,
       BackEnd::kLibrary, false},
      {"rlift-i", "0.93", kOlderGeneration, WithRadioOption(kOlderOptions), 8, true, kLibraryNamesTo8,
       BackEnd::kLibrary, false},
      {"rlift-j", "0.92", kOlderGeneration, kOlderOptions, 12, true, kLibraryNamesTo8Taking12, BackEnd::kLibrary,
       false},
      {"rlift-k", "0.93", kOlderGeneration, WithRadioOption(kOlderOptions), 8, true, kLibraryNamesTo8,
       BackEnd::kLibrary, false},
      {"rlift-l", "0.92", kOlderGeneration, kOlderOptions, 12, true, kLibraryNamesTo12, BackEnd::kLibrary, false},
      {"rlift-m", "0.93", kOlderGeneration, kOlderOptions, 12, true, kLibraryNamesTo12, BackEnd::kLibrary, false},
      // -B is taken and changes nothing: the build has no battery check.
      {"rlift-n", "0.93", kOlderGeneration, n_options, 7, true, kLibraryNamesTo7, BackEnd::kLibrary, false},
  };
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
  for (char& c : variable) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return Env(variable);
}

struct RunResult {
  int code = 1;        // the full exit code from the event log; 1 when none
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
  void MakeTerminal(SystemVersion system, const std::function<void(terminal::DeviceProfile&)>& setup = {}) {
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
  }

  // A local-mode package on the card: one 100-byte entry per type.
  void CardPackage(const std::vector<int>& types) {
    ASSERT_TRUE(device_);
    std::string response;
    for (int type : types) {
      const std::string name = "part" + std::to_string(type) + ".bin";
      response += "-t" + std::to_string(type) + " -f" + name + " -s100\r\n";
      ASSERT_TRUE(device_->files().WriteFile(L"\\Storage Card\\" + terminal::FromUtf8(name), std::string(100, 'p')));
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
    command += "timeout -k 5 60 '" + path + "' " + arguments + " >'" + (root_ / "out").string() + "' 2>'" +
               (root_ / "err").string() + "'";
    RunResult result;
    if (!device_) {
      ADD_FAILURE() << "no terminal";
      return result;
    }
    const int status = std::system(command.c_str());
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadBytes(root_ / "out");
    result.err = ReadBytes(root_ / "err");
    for (const auto& event : device_->events().ReadAll()) {
      if (event.source == "rlift" && event.text.starts_with("exit ")) result.code = std::stoi(event.text.substr(5));
    }
    return result;
  }
  RunResult RunCard(const std::string& extra = "", const std::string& program = "",
                    const std::string& module_path = "") {
    return Run("-l '-r\\Storage Card\\PKG.txt' '-d\\Storage Card\\' " + extra, program, module_path);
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
      EXPECT_NE(result.err.find("Config error [" + std::to_string(code) + "]"), std::string::npos) << result.err;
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
    EXPECT_NE(program.find(version), std::string::npos) << "neither shown nor traced nor in the program";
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
  const Case cases[] = {{row().last_type, true}, {row().last_type + 1, false}, {99, row().takes_99}, {100, false}};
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
  for (const auto& line : Events("rlift", "status Updating ")) shown.push_back(line.substr(7, line.find(" | ") - 7));
  EXPECT_EQ(shown, expected) << result.code << " " << result.err;
}

// Every build writes its full 32-bit exit code to the terminal's event log;
// the host sees only its low 8 bits.  A package file missing from the card
// ends every build with -908.
TEST_P(BuildMatrix, FullExitCodeInTheEventLog) {
  MakeOwnTerminal();
  StageBackEnd();
  ASSERT_TRUE(device_->files().WriteFile(L"\\Storage Card\\PKG.txt", "-t4 -fmissing.bin -s100\r\n"));
  const RunResult result = RunCard();
  EXPECT_EQ(Events("rlift", "exit "), std::vector<std::string>{"exit -908"}) << result.err;
  EXPECT_EQ(result.exit_status, -908 & 0xFF);
}

// Only the builds that install CAB and CAR packages link the cabinet reader.
TEST_P(BuildMatrix, CabinetReaderLinked) {
  const fs::path symbols = root_ / "symbols";
  ASSERT_EQ(std::system(("nm -C '" + ProgramOf(row().build) + "' > '" + symbols.string() + "'").c_str()), 0);
  const std::string table = ReadBytes(symbols);
  ASSERT_NE(table.find(" main"), std::string::npos) << "no symbol table read";
  EXPECT_EQ(table.find("cabinet::CabinetReader::CabFindFirst") != std::string::npos, row().links_cabinet_reader);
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
  const std::string module = std::string("\\Program Files\\") + other.build + "\\" + other.build + ".exe";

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
        EXPECT_TRUE(box.starts_with(std::string("messagebox \"RLIFT v") + row().version + "\" ")) << box;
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

INSTANTIATE_TEST_SUITE_P(Builds, BuildMatrix, ::testing::ValuesIn(Rows()),
                         [](const auto& test_case) { return CaseName(test_case.param); });

}  // namespace
}  // namespace client::targets
