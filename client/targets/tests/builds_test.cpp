// Each build as a process on a simulated terminal: the start-up rule, the
// partition types it takes, the status line and download types of every
// type, and its flash success set.  The expected values are those the
// builds' users see; later builds join these tables with their rows.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/tests/temp_folder.h"
#include "platform/device/terminal/text.h"

namespace client::targets {
namespace {

namespace terminal = platform::device::terminal;

using terminal::testing::ReadHostFile;

// name, with underscores, names the parameterized tests, and with '_' turned to '-' it is the
// program name matched in messages. program is the executable path from the RLIFT_*_PATH macros.
struct Build {
  const char* name;
  const char* program;
};

const Build kF{"rlift_f", RLIFT_F_PATH};
const Build kB{"rlift_b", RLIFT_B_PATH};
const Build kE{"rlift_e", RLIFT_E_PATH};
const Build kC{"rlift_c", RLIFT_C_PATH};
const Build kG{"rlift_g", RLIFT_G_PATH};

// Fixture for one build run: MakeTerminal must come first, since it opens device_, which Package
// and Run use. Package must come before Run. device_ stays open across the run, so Run and Events
// read the events the process appended.
class BuildRun : public ::testing::Test {
 protected:
  // A terminal of the given system version with a local-mode package on its
  // card: one entry per (type, size).
  void MakeTerminal(std::uint32_t os_major, std::uint32_t os_minor) {
    // The folder must not already exist for Create. A failed ASSERT here returns from this helper
    // only, not from the test that called it.
    folder_ = temp_.path() / "terminal";
    terminal::DeviceProfile profile = terminal::DeviceProfile::Default();
    profile.os_major = os_major;
    profile.os_minor = os_minor;
    std::string error;
    ASSERT_TRUE(terminal::Terminal::Create(folder_, profile, &error)) << error;
    device_ = terminal::Terminal::Open(folder_, &error);
    ASSERT_TRUE(device_) << error;
    // Package writes its files here, and Run points -r and -d at this folder.
    ASSERT_TRUE(device_->files().CreateDirectory(L"\\Storage Card"));
  }

  // Each type gets part<type>.bin of 100 + type bytes of 'p', so every entry's size differs. For
  // example, type 4 writes a 104-byte part4.bin and the response line "-t4 -fpart4.bin -s104\r\n".
  // PKG.txt is written last, holding one CRLF line per type in the given order.
  void Package(const std::vector<int>& types) {
    std::string response;
    for (int type : types) {
      const std::string name = "part" + std::to_string(type) + ".bin";
      const std::size_t size = 100 + static_cast<std::size_t>(type);
      response +=
          "-t" + std::to_string(type) + " -f" + name + " -s" + std::to_string(size) + "\r\n";
      ASSERT_TRUE(device_->files().WriteFile(L"\\Storage Card\\" + terminal::FromUtf8(name),
                                             std::string(size, 'p')));
    }
    ASSERT_TRUE(device_->files().WriteFile(L"\\Storage Card\\PKG.txt", response));
  }

  // Runs the build on the package; the full exit code from the event log.
  int Run(const Build& build, const std::string& extra = "") {
    // Paths go in single quotes because "Storage Card" holds a space. extra is left unquoted, so
    // it can carry several options or its own shell quoting. Standard output and error go to
    // separate host files.
    std::string command = "ROMLIFT_TERMINAL='" + folder_.string() + "' '" + build.program +
                          "' -l '-r\\Storage Card\\PKG.txt' '-d\\Storage Card\\' " + extra + " >'" +
                          (temp_.path() / "out").string() + "' 2>'" +
                          (temp_.path() / "err").string() + "'";
    // The status of std::system is not used. A process exit status keeps only 8 bits, so codes
    // such as -921 could not come back through it. The client's "exit <code>" event keeps the
    // whole value.
    std::system(command.c_str());
    err_ = ReadHostFile(temp_.path() / "err");
    // Stays 1 when the run logged no exit event. When there are several, the last one wins.
    // substr(5) skips "exit ".
    int code = 1;
    for (const auto& event : device_->events().ReadAll()) {
      if (event.source == "rlift" && event.text.starts_with("exit ")) {
        code = std::stoi(event.text.substr(5));
      }
    }
    return code;
  }

  // Returns every event text from `source` that begins with `prefix`, in log order. An empty
  // prefix matches every event of that source.
  std::vector<std::string> Events(const std::string& source, const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& event : device_->events().ReadAll()) {
      if (event.source == source && event.text.starts_with(prefix)) {
        found.push_back(event.text);
      }
    }
    return found;
  }

  terminal::testing::TempFolder temp_;
  std::filesystem::path folder_;
  std::unique_ptr<terminal::Terminal> device_;
  std::string err_;
};

// A terminal whose registry cannot be read does not start the client (its
// screen never shows): the registry is named on standard error, in the
// debug output and in the event log.
TEST_F(BuildRun, ARegistryThatCannotBeReadIsNamed) {
  MakeTerminal(6, 0);
  Package({4});
  const auto registry = folder_ / "registry.reg";
  std::filesystem::remove(registry);
  std::filesystem::create_directories(registry);
  Run(kF);
  const std::string named = "rlift-f: the terminal cannot start: the registry " +
                            registry.string() + " is a folder, not a file";
  EXPECT_NE(err_.find(named + "\n"), std::string::npos) << err_;
  EXPECT_NE(ReadHostFile(folder_ / "debug.log").find(named), std::string::npos);
  EXPECT_EQ(Events("rlift", "rlift-f: the terminal cannot start: the registry").size(), 1u);
}

// An event log that cannot be written is told on standard error and in the
// debug output, once, and the run goes on.
TEST_F(BuildRun, AnEventLogThatCannotBeWrittenIsTold) {
  MakeTerminal(6, 0);
  Package({4});
  const auto log = folder_ / "events.log";
  std::filesystem::remove(log);
  std::filesystem::create_directories(log);
  Run(kF);
  const std::string told =
      "rlift-f: the event log cannot be written: " + log.string() + ": Is a directory\n";
  const auto first = err_.find(told);
  EXPECT_NE(first, std::string::npos) << err_;
  EXPECT_EQ(err_.find(told, first + 1), std::string::npos) << "told once\n" << err_;
  EXPECT_NE(ReadHostFile(folder_ / "debug.log").find(told), std::string::npos);
}

// kOldSystem and kBadEntry are the codes the client reports for a system version it refuses and
// for a response entry it refuses.
constexpr int kRan = 0;
constexpr int kOldSystem = -921;
constexpr int kBadEntry = -913;

// Which operating-system versions start.
struct SystemCase {
  Build build;
  std::uint32_t major;
  std::uint32_t minor;
  int code;
  // For -921: the versions the message says the build runs on.
  const char* runs_on = nullptr;
};

class SystemVersionTest : public BuildRun, public ::testing::WithParamInterface<SystemCase> {};

// The version check comes before any screen output, so no status event may exist. The message
// names the version as major.minor. For example, rlift_b on 6.5 must say "the terminal's OS
// version is 6.5, and rlift-b runs on 7.0 and later only: make a terminal with".
TEST_P(SystemVersionTest, StartsOrEndsWith921) {
  const SystemCase& c = GetParam();
  MakeTerminal(c.major, c.minor);
  Package({4});
  EXPECT_EQ(Run(c.build), c.code) << err_;
  if (c.code == kOldSystem) {
    EXPECT_TRUE(Events("rlift", "status").empty()) << "nothing is shown before the version check";
    const std::string version = std::to_string(c.major) + "." + std::to_string(c.minor);
    std::string program = c.build.name;
    std::replace(program.begin(), program.end(), '_', '-');
    EXPECT_NE(err_.find("the terminal's OS version is " + version + ", and " + program +
                        " runs on " + c.runs_on + " only: make a terminal with"),
              std::string::npos)
        << err_;
    EXPECT_NE(err_.find("romlift-terminal create --profile"), std::string::npos) << err_;
  }
}

// kF and kE start on 6.0 and 7.0 but refuse 5.2. kB, kC and kG need 7.0, so both 6.0 and 6.5 end
// with -921. Case names look like rlift_b_6_5.
INSTANTIATE_TEST_SUITE_P(Builds, SystemVersionTest,
                         ::testing::Values(SystemCase{kF, 5, 2, kOldSystem, "6.0, 7.0 and later"},
                                           SystemCase{kF, 6, 0, kRan}, SystemCase{kF, 7, 0, kRan},
                                           SystemCase{kB, 6, 0, kOldSystem, "7.0 and later"},
                                           SystemCase{kB, 6, 5, kOldSystem, "7.0 and later"},
                                           SystemCase{kB, 7, 0, kRan},
                                           SystemCase{kE, 5, 2, kOldSystem, "6.0, 7.0 and later"},
                                           SystemCase{kE, 6, 0, kRan}, SystemCase{kE, 7, 0, kRan},
                                           SystemCase{kC, 6, 5, kOldSystem, "7.0 and later"},
                                           SystemCase{kC, 7, 0, kRan},
                                           SystemCase{kG, 6, 5, kOldSystem, "7.0 and later"},
                                           SystemCase{kG, 7, 0, kRan}),
                         [](const auto& test_case) {
                           return std::string(test_case.param.build.name) + "_" +
                                  std::to_string(test_case.param.major) + "_" +
                                  std::to_string(test_case.param.minor);
                         });

// Which partition types a response entry may carry.
struct TypeCase {
  Build build;
  int type;
  int code;
};

class PartitionTypeTest : public BuildRun, public ::testing::WithParamInterface<TypeCase> {};

// A refused entry does not leave -913 as the exit code. The run ends with -1, and -913 appears
// only in the "Config error [-913]" text on standard error. An accepted type must run and must
// show no such text.
TEST_P(PartitionTypeTest, RunsOrEndsWith913) {
  const TypeCase& c = GetParam();
  MakeTerminal(7, 0);
  Package({c.type});
  EXPECT_EQ(Run(c.build), c.code == kRan ? kRan : -1) << err_;
  const bool refused = err_.find("Config error [-913]") != std::string::npos;
  EXPECT_EQ(refused, c.code == kBadEntry) << err_;
}

// Four builds, with kC left out. Each takes types 15, 16, 17 and 99 and refuses 18, 98 and 100,
// which gives seven cases per build and 28 in all.
std::vector<TypeCase> TypeCases() {
  std::vector<TypeCase> cases;
  for (const Build& build : {kF, kB, kE, kG}) {
    for (int type : {15, 16, 17, 99}) {
      cases.push_back({build, type, kRan});
    }
    for (int type : {18, 98, 100}) {
      cases.push_back({build, type, kBadEntry});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Builds, PartitionTypeTest, ::testing::ValuesIn(TypeCases()),
                         [](const auto& test_case) {
                           return std::string(test_case.param.build.name) + "_type" +
                                  std::to_string(test_case.param.type);
                         });

// Every accepted type in one package: status line 1 while it is updated,
// the download types the driver gets for it, and the flash layer's trace.
struct StatusCase {
  Build build;
  std::vector<std::string> status_lines;  // types 0 to 17, then 99
  std::map<int, int> download_types;      // by type, where builds differ
  std::map<int, std::string> trace_names;
};

class StatusLineTest : public BuildRun, public ::testing::WithParamInterface<StatusCase> {};

// One package holds types 0 to 17 and 99, so a single run shows every status line in order.
TEST_P(StatusLineTest, EveryTypeShowsItsName) {
  const StatusCase& c = GetParam();
  MakeTerminal(7, 0);
  std::vector<int> types;
  for (int type = 0; type <= 17; ++type) {
    types.push_back(type);
  }
  types.push_back(99);
  Package(types);
  ASSERT_EQ(Run(c.build, "-j"), kRan) << err_;
  std::vector<std::string> shown;
  for (const auto& text : Events("rlift", "status Updating ")) {
    // This keeps the text between "status " and " | ". For example, "status Updating OS[1] | ..."
    // gives "Updating OS[1]".
    shown.push_back(text.substr(7, text.find(" | ") - 7));
  }
  EXPECT_EQ(shown, c.status_lines);
  const auto updates = Events("rsx1", "update ");
  for (const auto& [type, download] : c.download_types) {
    char expected[64];
    // The mask has the bit of the type set. For example, type 4 with download type 7 expects the
    // prefix "update mask=0x00000010 types=7 ". The maps list only types up to 17, so the shift
    // never reaches a width that would be undefined, as type 99 would.
    std::snprintf(expected, sizeof expected, "update mask=0x%08x types=%d ", 1u << type, download);
    bool found = false;
    for (const auto& update : updates) {
      found = found || update.starts_with(expected);
    }
    EXPECT_TRUE(found) << expected;
  }
  const std::string debug = ReadHostFile(folder_ / "debug.log");
  // Each listed type must appear in the flash layer's debug trace under its region name as a
  // successful update.
  for (const auto& [type, name] : c.trace_names) {
    EXPECT_NE(debug.find("Updating region " + name + " was successful"), std::string::npos)
        << type << " " << name;
  }
}

// These lines are indexed by type: entries 0 to 17 are types 0 to 17, and the last entry is type
// 99.
const std::vector<std::string> kReferenceLines = {
    "Updating OS[1]",    "Updating Monitor",  "Updating SPLASH",  "Updating MICROP",
    "Updating PLATFORM", "Updating APPL",     "Updating DATA",    "Updating PTBL",
    "Updating CFG_BLK",  "Updating PRIMFIRM", "Updating SECFIRM", "Updating ESSID",
    "Updating BATT",     "Updating OBM",      "Updating CPLD",    "Updating QSN",
    "Updating UNKNOWN",  "Updating UNKNOWN",  "Updating DLO File"};
// These lines are expected from kB and are the base for rlift_g's lines.
const std::vector<std::string> kCe7Lines = {
    "Updating OS[1]",    "Updating Monitor", "Updating SPLASH",  "Updating External Agent",
    "Updating PLATFORM", "Updating APPL",    "Updating DATA",    "Updating PTBL",
    "Updating UNKNOWN",  "Updating UNKNOWN", "Updating UNKNOWN", "Updating BL",
    "Updating UNKNOWN",  "Updating OBM",     "Updating SS",      "Updating QSN",
    "Updating UNKNOWN",  "Updating UNKNOWN", "Updating DLO File"};
const std::vector<std::string> kRliftELines = {
    "Updating OS[1]",    "Updating Monitor",  "Updating SPLASH",  "Updating UNKNOWN",
    "Updating PLATFORM", "Updating APPL",     "Updating DATA",    "Updating PTBL",
    "Updating CFG_BLK",  "Updating PRIMFIRM", "Updating SECFIRM", "Updating ESSID",
    "Updating BATT",     "Updating UNKNOWN",  "Updating UNKNOWN", "Updating UNKNOWN",
    "Updating EBOOT",    "Updating XLDR",     "Updating DLO File"};

// rlift-g shows the type-3 name again once its updaters have run.
std::vector<std::string> RliftGLines() {
  // The insert at index 3 makes 20 entries: "Updating External Agent" now appears twice in a row
  // for type 3, and the later entries move one place down.
  std::vector<std::string> lines = kCe7Lines;
  lines.insert(lines.begin() + 3, "Updating External Agent");
  return lines;
}

// kC has no row here. kE differs from the others in that types 16 and 17 get download type 5
// instead of 2, and their regions are traced as EBOOT and XLDR.
INSTANTIATE_TEST_SUITE_P(
    Builds, StatusLineTest,
    ::testing::Values(StatusCase{kF,
                                 kReferenceLines,
                                 {{0, 5}, {3, 1}, {4, 7}, {16, 2}, {17, 2}},
                                 {{3, "Micro Processor"}, {16, "Unknown"}}},
                      StatusCase{kB,
                                 kCe7Lines,
                                 {{0, 5}, {3, 1}, {4, 7}, {16, 2}, {17, 2}},
                                 {{3, "Micro Processor"}, {16, "Unknown"}}},
                      StatusCase{kG,
                                 RliftGLines(),
                                 {{0, 5}, {3, 1}, {4, 7}, {16, 2}, {17, 2}},
                                 {{3, "Micro Processor"}, {16, "Unknown"}}},
                      StatusCase{kE,
                                 kRliftELines,
                                 {{0, 5}, {3, 1}, {4, 7}, {16, 5}, {17, 5}},
                                 {{3, "Micro Processor"}, {16, "EBOOT"}, {17, "XLDR"}}}),
    [](const auto& test_case) { return std::string(test_case.param.build.name); });

// The flash statuses each build takes as success: -101 to -104 succeed (with
// a warm boot at once), -105 and -1 fail the update with -915.
struct SuccessCase {
  Build build;
  std::int32_t status;
  int code;
};

class SuccessSetTest : public BuildRun, public ::testing::WithParamInterface<SuccessCase> {};

// The driver script makes every update return c.status. A reboot event must appear exactly when
// the run succeeds, so -101 and -104 reboot and -105 and -1 do not.
TEST_P(SuccessSetTest, StatusOfTheDriver) {
  const SuccessCase& c = GetParam();
  MakeTerminal(7, 0);
  Package({4});
  terminal::DriverScript script;
  script.default_status = c.status;
  ASSERT_TRUE(device_->SaveDriverScript(script));
  const int code = Run(c.build, "-y0");
  EXPECT_EQ(code, c.code) << err_;
  EXPECT_EQ(Events("rsx1", "reboot").empty(), c.code != kRan)
      << "a success with warnings reboots at once";
}

// Four statuses for each of five builds gives 20 cases. Names negate the status, for example
// rlift_c_105.
std::vector<SuccessCase> SuccessCases() {
  std::vector<SuccessCase> cases;
  for (const Build& build : {kF, kB, kE, kC, kG}) {
    cases.push_back({build, -101, kRan});
    cases.push_back({build, -104, kRan});
    cases.push_back({build, -105, -915});
    cases.push_back({build, -1, -915});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Builds, SuccessSetTest, ::testing::ValuesIn(SuccessCases()),
                         [](const auto& test_case) {
                           return std::string(test_case.param.build.name) + "_" +
                                  std::to_string(-test_case.param.status);
                         });

// The TLS set-up opens "MY" and "Root" with the build's call; both reach
// the same stores.  Nothing listens on the server's port, so the job ends
// at the connection.
struct StoreCase {
  Build build;
  std::string call;
};

class StoreOpeningTest : public BuildRun, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(StoreOpeningTest, TheTerminalRecordsTheCall) {
  const StoreCase& c = GetParam();
  MakeTerminal(7, 0);
  const std::wstring key = L"HKLM\\SOFTWARE\\VELTRAK";
  auto& registry = device_->registry();
  ASSERT_TRUE(registry.SetString(key, L"SERVERIP", L"127.0.0.1"));
  ASSERT_TRUE(registry.SetString(key, L"FTPPORT", L"1"));
  ASSERT_TRUE(registry.SetString(key, L"FTPUSER", L"term"));
  ASSERT_TRUE(registry.SetString(key, L"FTPPASSWORD", L"pw"));
  ASSERT_TRUE(registry.SetString(key, L"FTPS", L"1"));
  ASSERT_TRUE(device_->files().WriteFile(L"\\windows\\PKG.txt", "-t4 -fplat.bin -s77\r\n"));
  const std::string command = "ROMLIFT_TERMINAL='" + folder_.string() + "' '" + c.build.program +
                              "' -pPKG -y0 >/dev/null 2>&1";
  std::system(command.c_str());
  EXPECT_EQ(Events("certstore", ""),
            (std::vector<std::string>{"open MY by " + c.call, "open Root by " + c.call}));
  EXPECT_EQ(Events("rlift", "exit "), std::vector<std::string>{"exit -811"});
}

// kF and kE open the stores with CertOpenStore; kB, kC and kG use CertOpenSystemStoreW.
INSTANTIATE_TEST_SUITE_P(
    Builds, StoreOpeningTest,
    ::testing::Values(StoreCase{kF, "CertOpenStore"}, StoreCase{kB, "CertOpenSystemStoreW"},
                      StoreCase{kE, "CertOpenStore"}, StoreCase{kC, "CertOpenSystemStoreW"},
                      StoreCase{kG, "CertOpenSystemStoreW"}),
    [](const auto& test_case) { return std::string(test_case.param.build.name); });

}  // namespace
}  // namespace client::targets

namespace client::targets {
namespace {

// A launch line the client does not accept keeps its code and the screen's
// "Config error [%d]", and standard error names what was not accepted.
struct RejectedCase {
  // extra is appended unquoted to the launch line. box is the "Config error" text expected on
  // standard error, and culprit is what the "not accepted:" line must name.
  const char* name;
  std::string extra;
  std::string box;
  std::string culprit;
};

void PrintTo(const RejectedCase& c, std::ostream* out) { *out << c.name; }

class Rejected : public BuildRun, public ::testing::WithParamInterface<RejectedCase> {};

// Every refused launch line ends with -1. The specific code appears only in the box text, next to
// a line that names the option or file.
TEST_P(Rejected, NamesTheOptionOrFile) {
  const RejectedCase& c = GetParam();
  MakeTerminal(6, 0);
  Package({0});
  EXPECT_EQ(Run(kF, c.extra), -1) << err_;
  EXPECT_NE(err_.find(c.box), std::string::npos) << err_;
  EXPECT_NE(err_.find("rlift-f: not accepted: " + c.culprit + "\n"), std::string::npos) << err_;
}

// The single quotes pass the double quotes and backslashes through the shell unchanged, so the
// client's own option parser sees them. The missing response file is named by the path exactly as
// given after -r.
INSTANTIATE_TEST_SUITE_P(
    Lines, Rejected,
    ::testing::Values(
        RejectedCase{"UnknownLetter", "-y2 -x -c", "Config error [-909]", "option \"-x\""},
        RejectedCase{"MissingClosingQuote", "'-q\"\\Temp'", "Config error [-909]",
                     "option \"-q\"\\Temp\""},
        RejectedCase{"BadHashGroup", "'-#\"7 a b\"'", "Config error [-909]", "option \"-#\"7\""},
        RejectedCase{"ResponseFileMissing", "'-r\\Storage Card\\NONE.txt'", "Config error [-911]",
                     "response file \\Storage Card\\NONE.txt (missing or unreadable)"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace client::targets
