// rlm run as a program: every batch exit code, the order of the operations,
// and what is left on disk when an operation fails.  Each test gets a
// program folder of its own (catalogue, raw2rec, stand-in client, library
// and tools), named to rlm through the desktop registry's "ProgDir", and a
// copy of the sample project.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "builder/core/archive_build.h"
#include "builder/core/package_file.h"
#include "builder/core/status.h"
#include "builder/core/tests/test_support.h"
#include "builder/rlm/batch.h"
#include "converters/image/ce_image.h"
#include "converters/image/record_text.h"
#include "platform/desktop/ftp_session.h"
#include "platform/desktop/tests/ftp_test_servers.h"

extern char** environ;

namespace builder::rlm {
namespace {

namespace fs = std::filesystem;
using core::testing::ReadBytes;
using core::testing::ReadText;
using core::testing::WritePattern;
using core::testing::WriteText;

void WriteScript(const fs::path& path, const std::string& body) {
  WriteText(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

struct RunResult {
  int exitCode = -1;
  std::string errors;  // standard error
};

class RlmRun : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = core::testing::ScratchFolder();
    program_ = root_ / "program";
    project_ = root_ / "project";
    const fs::path sample = fs::path(std::getenv("ROMLIFT_SOURCE_DIR")) / "builder" / "sample";
    fs::create_directories(program_);
    fs::copy_file(sample / "rlm.ini", program_ / "rlm.ini");
    fs::create_symlink(RAW2REC_PATH, program_ / "raw2rec");
    const fs::path tools = program_ / "ROMLIFT Utilities" / "KT61";
    WritePattern(tools / "RomLiftUtility" / "rlift-f.exe", 4096, 1);
    WriteText(tools / "RomLiftLibrary" / "RomScribe.dll", "MZ library");
    WriteText(program_ / "zlibce.dll", "device zlib");
    fs::copy(sample, project_, fs::copy_options::recursive);
    fs::remove(project_ / "rlm.ini");

    // The user's own registry must not lend rlm another program folder.
    const fs::path registry = root_ / "registry.reg";
    WriteText(registry,
              "Windows Registry Editor Version 5.00\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\RLM]\r\n\"ProgDir\"=\"" +
                  program_.string() + "/\"\r\n");
    ::setenv("ROMLIFT_DESKTOP_REGISTRY", registry.string().c_str(), 1);
  }

  // Replaces "{R}" with the scratch folder and "{P}" with the project file.
  std::string Expand(std::string text) const {
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{P}", (project_ / "Sample.rlp").string()},
          {"{R}", root_.string()}}) {
      for (std::size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
    }
    return text;
  }

  // `fileSizeLimit` and `memoryLimit` (address space), when not 0, bound
  // the run; it starts in `folder` when one is given.
  // Starts rlm with `arguments` as they stand, its standard error into
  // `errors`; the process id, or -1.
  static pid_t Start(const std::vector<std::string>& arguments, const fs::path& errors) {
    std::vector<std::string> argv = {RLM_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t child = -1;
    const int error = ::posix_spawn(&child, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(error, 0) << "cannot start " << raw[0];
    return error == 0 ? child : -1;
  }

  RunResult Run(const std::vector<std::string>& arguments, std::uint64_t fileSizeLimit = 0,
                const fs::path& folder = {}, std::uint64_t memoryLimit = 0) {
    std::vector<std::string> argv;
    if (fileSizeLimit != 0 || memoryLimit != 0) argv = {"/usr/bin/prlimit"};
    if (fileSizeLimit != 0) argv.push_back("--fsize=" + std::to_string(fileSizeLimit));
    if (memoryLimit != 0) argv.push_back("--as=" + std::to_string(memoryLimit));
    argv.push_back(RLM_PATH);
    for (const auto& argument : arguments) argv.push_back(Expand(argument));
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    const fs::path errors = root_ / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    RunResult result;
    pid_t child = 0;
    const int error = ::posix_spawn(&child, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(error, 0) << "cannot start " << raw[0];
    if (error != 0) return result;
    int status = 0;
    ::waitpid(child, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.errors = ReadText(errors);
    return result;
  }

  fs::path root_, program_, project_;
};

struct BatchCase {
  const char* name;
  std::vector<std::string> arguments;
  int exitCode;
  std::vector<std::string> present;  // below the scratch folder
  std::vector<std::string> absent;
  std::function<void(RlmRun&)> prepare = nullptr;
  std::uint64_t fileSizeLimit = 0;
  // What rlm's message must say, "{R}" and "{P}" expanded; empty: anything.
  std::string message = "";
};

void PrintTo(const BatchCase& c, std::ostream* out) { *out << c.name; }

// Nothing half-written hides under a temporary name.
void ExpectNoTemporaryFiles(const fs::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto name = entry.path().filename().string();
    EXPECT_EQ(name.find(".romlift-tmp-"), std::string::npos)
        << "temporary file left: " << entry.path();
  }
}

class BatchExitCodes : public RlmRun, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(BatchExitCodes, ExitCodeAndFiles) {
  const auto& c = GetParam();
  if (c.prepare) c.prepare(*this);
  const auto result = Run(c.arguments, c.fileSizeLimit);
  EXPECT_EQ(result.exitCode, c.exitCode) << result.errors;
  if (!c.message.empty()) {
    EXPECT_NE(result.errors.find(Expand(c.message)), std::string::npos) << result.errors;
  }
  for (const auto& file : c.present) EXPECT_TRUE(fs::exists(root_ / Expand(file))) << file;
  for (const auto& file : c.absent) EXPECT_FALSE(fs::exists(root_ / Expand(file))) << file;
  ExpectNoTemporaryFiles(root_);
  core::testing::DecodeEveryPackageIn(root_);
}

void RemoveFile(const fs::path& path) { ASSERT_TRUE(fs::remove(path)) << path; }

void RemoveClient(RlmRun& t) {
  fs::remove(t.program_ / "ROMLIFT Utilities" / "KT61" / "RomLiftUtility" / "rlift-f.exe");
}

void MakeApp(RlmRun& t) {
  WriteText(t.root_ / "app" / "bin" / "a.exe", "application");
  WriteText(t.root_ / "app" / "data.txt", "data");
  fs::create_directories(t.root_ / "out");
}

void UseRow(RlmRun& t, const std::string& row) {
  const auto path = t.project_ / "Sample.rlp";
  WriteText(path, ReadText(path) + row + "\r\n");
}

void ReplaceInProject(RlmRun& t, const std::string& from, const std::string& to) {
  const auto path = t.project_ / "Sample.rlp";
  std::string text = ReadText(path);
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  WriteText(path, text);
}

const std::vector<std::string> kGenerated = {"project/Sample.txt", "project/Sample.apf"};

INSTANTIATE_TEST_SUITE_P(
    Rlm, BatchExitCodes,
    ::testing::Values(
        BatchCase{"NoSwitchesSaysTheWindowIsNotBuilt", {}, 1, {}, {}},
        BatchCase{"BareProjectSaysTheWindowIsNotBuilt", {"{P}"}, 1, {}, kGenerated},
        BatchCase{"LowerCaseSwitches",
                  {"-n", "{P}", "-g", "-v", "1.0"},
                  0,
                  {"project/Sample.txt", "project/Sample.apf", "project/images/logo.hex"},
                  {}},
        BatchCase{"ValuesJoinedToTheirLetters", {"-N{P}", "-G", "-V1.0"}, 0, kGenerated, {}},
        BatchCase{"GenerateWithoutVersion", {"-N", "{P}", "-G"}, 12, {}, kGenerated},
        BatchCase{"ProjectNotRlp",
                  {"-N", "{R}/project/Sample.txt", "-G", "-V", "1"},
                  13,
                  {},
                  kGenerated,
                  nullptr,
                  0,
                  "rlm: [13] the project file (-N) must end in .rlp: {R}/project/Sample.txt\n"},
        BatchCase{"SwitchWithoutValueAtTheEnd",
                  {"-n"},
                  19,
                  {},
                  {},
                  nullptr,
                  0,
                  "rlm: [19] switch without its value: -n\n"},
        BatchCase{"SwitchWithEmptyValue",
                  {"-N", "{P}", "-V", "", "-G"},
                  19,
                  {},
                  kGenerated,
                  nullptr,
                  0,
                  "rlm: [19] switch without its value: -V\n"},
        BatchCase{"QuotedEmptyValueBehindTheLetter",
                  {"-N", "{P}", "-G", "-V\"\""},
                  19,
                  {},
                  kGenerated,
                  nullptr,
                  0,
                  "rlm: [19] switch without its value: -V\n"},
        BatchCase{"MissingProjectFileHasNoPackageName",
                  {"-N", "{R}/none.rlp", "-G", "-V", "1"},
                  101,
                  {},
                  {".txt", ".apf"},
                  nullptr,
                  0,
                  "[101] Package Name required - the project file cannot be read: {R}/none.rlp"},
        // The checks come in the order of the operations: the version of
        // -G before anything the project lacks, and -D fails on the package
        // file it cannot open.
        BatchCase{"MissingProjectWithoutVersion", {"-N", "{R}/none.rlp", "-G"}, 12, {}, {}},
        BatchCase{"MissingProjectDescriptor",
                  {"-N", "{R}/none.rlp", "-D"},
                  1,
                  {},
                  {".apd"},
                  nullptr,
                  0,
                  "[1] Could not open file - {R}/none.rlp"},
        BatchCase{"MissingProjectInstall",
                  {"-N", "{R}/none.rlp", "-I", "0", "-S", "127.0.0.1:1", "-U", "u", "-P", "p"},
                  1,
                  {},
                  {},
                  nullptr,
                  0,
                  "[1] Could not open file - {R}/none.rlp"},
        BatchCase{"RefusedPackageNameInTheProject",
                  {"-N", "{P}", "-G", "-V", "1"},
                  131,
                  {},
                  kGenerated,
                  [](RlmRun& run) { ReplaceInProject(run, "Name = Sample", "Name = My Pkg"); },
                  0,
                  "[131] Invalid package name - My Pkg"},
        BatchCase{"RefusedPackageNameBeforeTheDescriptor",
                  {"-N", "{P}", "-D"},
                  131,
                  {},
                  {"project/Sample.apd", "project/.apd"},
                  [](RlmRun& run) { ReplaceInProject(run, "Name = Sample", "Name = My Pkg"); },
                  0,
                  "[131] Invalid package name - My Pkg"},
        BatchCase{"RefusedPackageNameReplacedByJ",
                  {"-N", "{P}", "-J", "Other", "-G", "-V", "1"},
                  0,
                  {"project/Other.apf"},
                  {},
                  [](RlmRun& run) { ReplaceInProject(run, "Name = Sample", "Name = My Pkg"); }},
        BatchCase{"UnknownLetter",
                  {"-N", "{P}", "-G", "-V", "1", "-X"},
                  20,
                  {},
                  kGenerated,
                  nullptr,
                  0,
                  "rlm: [20] unknown switch: -X\n"},
        BatchCase{
            "DigitAfterDash", {"-1"}, 20, {}, {}, nullptr, 0, "rlm: [20] unknown switch: -1\n"},
        BatchCase{"DashAlone", {"-N", "{P}", "-"}, 20, {}, {}, nullptr, 0, "unknown switch: -\n"},
        BatchCase{"BareWordAfterSwitch",
                  {"-N", "{P}", "-G", "-V", "1", "extra"},
                  20,
                  {},
                  kGenerated,
                  nullptr,
                  0,
                  "rlm: [20] argument that is neither a switch nor a switch's value: \"extra\"\n"},
        // A letter glued to a switch without value is read as a word of
        // its own, as the desktop system read "-GD".
        BatchCase{"LettersGluedToASwitchWithoutValue",
                  {"-N", "{P}", "-V", "1", "-GD"},
                  20,
                  {},
                  kGenerated,
                  nullptr,
                  0,
                  "neither a switch nor a switch's value: \"D\"\n"},
        BatchCase{"EmptyArgumentAfterSwitch",
                  {"-N", "{P}", "-G", "-V", "1", ""},
                  20,
                  {},
                  kGenerated,
                  nullptr,
                  0,
                  "neither a switch nor a switch's value: \"\"\n"},
        // Behind the letter a quoted value ends at its closing quote, and
        // what follows in the argument is read on.
        BatchCase{"TextAfterAClosingQuote",
                  {"-N", "{P}", "-G", "-V\"1\"x"},
                  20,
                  {},
                  kGenerated,
                  nullptr,
                  0,
                  "neither a switch nor a switch's value: \"x\"\n"},
        BatchCase{"ProjectWithoutRequest",
                  {"-N", "{P}", "-B"},
                  20,
                  {},
                  kGenerated,
                  nullptr,
                  0,
                  "rlm: [20] a project (-N) but no operation: give -G, -D or -I\n"},
        BatchCase{"QuoteInTheClientFolder",
                  {"-N", "{P}", "-C", "\\Te\"mp", "-G", "-V", "1"},
                  20,
                  {},
                  kGenerated,
                  nullptr,
                  0,
                  "rlm: [20] -C names a terminal folder, which cannot hold a \": \\Te\"mp\n"},
        BatchCase{"QuoteInTheLocalModeFolder",
                  {"-N", "{P}", "-M", "-K\\Storage\" Card", "-G", "-V", "1"},
                  20,
                  {},
                  kGenerated,
                  nullptr,
                  0,
                  "rlm: [20] -K names a terminal folder"},
        BatchCase{"IncludeImagesAloneDoesNothing", {"-B"}, 0, {}, {}},
        BatchCase{
            "DescriptorWithoutPackageFile", {"-N", "{P}", "-D"}, 1, {}, {"project/Sample.apd"}},
        BatchCase{"GenerateThenDescriptor",
                  {"-N", "{P}", "-G", "-V", "1.0", "-D"},
                  0,
                  {"project/Sample.apf", "project/Sample.apd"},
                  {}},
        BatchCase{
            "InstallWithoutCredentials", {"-N", "{P}", "-I", "1", "-S", "127.0.0.1"}, 15, {}, {}},
        BatchCase{"FailedDescriptorStopsInstall",
                  {"-N", "{P}", "-D", "-I", "1", "-S", "127.0.0.1", "-U", "u", "-P", "p"},
                  1,
                  {},
                  {"project/Sample.apd"}},
        BatchCase{"PackageNameFromJ",
                  {"-N", "{P}", "-J", "Other", "-G", "-V", "1.0"},
                  0,
                  {"project/Other.apf", "project/Other.txt"},
                  kGenerated},
        BatchCase{"UnsafePackageNameFromJ",
                  {"-N", "{P}", "-J", "../x", "-G", "-V", "1.0"},
                  131,
                  {},
                  {"x.txt", "x.apf"}},
        BatchCase{"LocalMode",
                  {"-N", "{P}", "-M", "-K", "\\Storage Card", "-G", "-V", "1.0"},
                  0,
                  {"project/Sample.lnk", "project/Sample.txt", "project/rlift-f.exe",
                   "project/RomScribe.dll"},
                  {"project/Sample.apf"}},
        BatchCase{"ProjectInFolderWithBlank",
                  {"-N", "{R}/my projects/Sample.rlp", "-G", "-V", "1"},
                  0,
                  {"my projects/Sample.apf"},
                  {},
                  [](RlmRun& run) { fs::rename(run.project_, run.root_ / "my projects"); }},
        BatchCase{"ArchiveBuiltBeforeFailingSwitch",
                  {"-W", "G;{R}/app;{R}/out", "-X"},
                  20,
                  {"out/app.gar"},
                  {},
                  MakeApp},
        BatchCase{"FailedArchiveEndsTheRun",
                  {"-W", "G;{R}/app;{R}/missing", "-N", "{P}", "-G", "-V", "1"},
                  123,
                  {},
                  kGenerated,
                  MakeApp},
        BatchCase{"ArchiveSpecificationWithoutKind",
                  {"-W", "Q;{R}/app;{R}/out"},
                  20,
                  {},
                  {"out/app.gar"},
                  MakeApp,
                  0,
                  "rlm: [20] archive specification (-W) is not kind;input;output: "
                  "Q;{R}/app;{R}/out\n"},
        BatchCase{"ArchiveSpecificationWithoutOutput", {"-W", "G;{R}/app"}, 20, {}, {}, MakeApp},
        BatchCase{"CarToolMissing",
                  {"-W", "C;{R}/app;{R}/out/app.car"},
                  123,
                  {},
                  {"out/app.car"},
                  MakeApp,
                  0,
                  "rlm: [123] Error generating application archive - cannot start "
                  "{R}/program/carbuild.exe: No such file or directory\n"},
        BatchCase{"GarIntoAMissingFolder",
                  {"-W", "G;{R}/app;{R}/nowhere/out"},
                  123,
                  {},
                  {},
                  MakeApp,
                  0,
                  "rlm: [123] Error generating application archive - {R}/nowhere/out/app.gar: "
                  "cannot be created or opened\n"},
        // The device type's client missing from the program folder: the
        // message names the folder it was looked for in, in both modes.
        BatchCase{
            "LocalModeWithoutTheClient",
            {"-N", "{P}", "-M", "-K", "\\Storage Card", "-G", "-V", "1.0"},
            1,
            {},
            {"project/Sample.lnk"},
            RemoveClient,
            0,
            "rlm: [1] Could not open file - {R}/program/ROMLIFT Utilities/KT61/RomLiftUtility "
            "- no client (a .exe file) of device type KT61 in the program folder\n"},
        BatchCase{
            "PackageWithoutTheClient",
            {"-N", "{P}", "-G", "-V", "1.0"},
            107,
            {},
            {"project/Sample.apf"},
            RemoveClient,
            0,
            "rlm: [107] Error opening ROMLIFT Utility - no client (a .exe file) of device type "
            "KT61 in the program folder: {R}/program/ROMLIFT Utilities/KT61/RomLiftUtility\n"},
        // A Device line that names no type of the catalogue fails at the
        // first row (or, without rows, at the client): the message names
        // the Device line.
        BatchCase{"UnknownDevice",
                  {"-N", "{P}", "-G", "-V", "1"},
                  132,
                  {},
                  {"project/Sample.apf"},
                  [](RlmRun& run) { ReplaceInProject(run, "Device = KT61", "Device = KT99"); },
                  0,
                  "rlm: [132] Unknown partition type - Splash = images/logo.bmp - the project's "
                  "Device = KT99 is no device type of {R}/program/rlm.ini\n"},
        BatchCase{"EmptyDevice",
                  {"-N", "{P}", "-G", "-V", "1"},
                  132,
                  {},
                  {"project/Sample.apf"},
                  [](RlmRun& run) { ReplaceInProject(run, "Device = KT61", "Device = "); },
                  0,
                  " - the project names no device type (its Device = line is empty or missing); "
                  "it must name a device type of {R}/program/rlm.ini\n"},
        BatchCase{"NoDeviceLine",
                  {"-N", "{P}", "-G", "-V", "1"},
                  132,
                  {},
                  {"project/Sample.apf"},
                  [](RlmRun& run) { ReplaceInProject(run, "Device = KT61\r\n", ""); },
                  0,
                  " - the project names no device type"},
        BatchCase{"UnknownDeviceWithoutRows",
                  {"-N", "{P}", "-G", "-V", "1"},
                  107,
                  {},
                  {"project/Sample.apf"},
                  [](RlmRun& run) {
                    ReplaceInProject(run, "Device = KT61", "Device = KT99");
                    ReplaceInProject(run, "Splash(0) = images/logo.bmp\r\n", "");
                    ReplaceInProject(run, "OS(1) = images/nk.bin\r\n", "");
                  },
                  0,
                  "rlm: [107] Error opening ROMLIFT Utility - the project's Device = KT99 is no "
                  "device type of {R}/program/rlm.ini\n"},
        BatchCase{"HelpShowsTheSwitches",
                  {"--help"},
                  20,
                  {},
                  {},
                  nullptr,
                  0,
                  "rlm: [20] unknown switch: --\nusage: rlm [SWITCHES]"},
        BatchCase{"CarRootWithEmptyFileFirst",
                  {"-W", "c;{R}/app;{R}/out/app.car"},
                  124,
                  {},
                  {"out/app.car"},
                  [](RlmRun& run) {
                    MakeApp(run);
                    WriteText(run.root_ / "app" / "a-empty", "");
                  }},
        BatchCase{"CarFolderWithAPipe",
                  {"-W", "C;{R}/app;{R}/out/app.car"},
                  126,
                  {},
                  {"out/app.car"},
                  [](RlmRun& run) {
                    MakeApp(run);
                    ASSERT_EQ(::mkfifo((run.root_ / "app" / "a-pipe").c_str(), 0600), 0);
                  },
                  0,
                  "[126] Invalid file - {R}/app/a-pipe"},
        BatchCase{"CarRootEmpty",
                  {"-W", "C;{R}/app;{R}/out/app.car"},
                  125,
                  {},
                  {},
                  [](RlmRun& run) { fs::create_directories(run.root_ / "app" / ".svn"); }},
        // The settings file is read before anything else, whatever the
        // run needs: one that cannot be read ends the run, named.
        BatchCase{"SettingsFileIsAFolder",
                  {"-W", "G;{R}/app;{R}/out"},
                  3,
                  {},
                  {"out/app.gar"},
                  [](RlmRun& run) {
                    MakeApp(run);
                    RemoveFile(run.root_ / "registry.reg");
                    fs::create_directories(run.root_ / "registry.reg");
                  },
                  0,
                  "rlm: [3] Error occurred while reading file - {R}/registry.reg is a folder, not "
                  "a file"},
        BatchCase{"SettingsFilePastItsLargestSize",
                  {"-W", "G;{R}/app;{R}/out"},
                  3,
                  {},
                  {"out/app.gar"},
                  [](RlmRun& run) {
                    MakeApp(run);
                    // Sparse: its size costs no disk, only a reader that reads it all.
                    fs::resize_file(run.root_ / "registry.reg", std::uintmax_t{64} << 20);
                  },
                  0,
                  "{R}/registry.reg is larger than 1 MiB, the most a settings file holds"},
        BatchCase{"ClientNamedByOMissing",
                  {"-N", "{P}", "-G", "-V", "1", "-O", "{R}/missing.exe"},
                  107,
                  {},
                  {"project/Sample.apf"},
                  nullptr,
                  0,
                  "rlm: [107] Error opening ROMLIFT Utility - cannot open the client (-O) "
                  "{R}/missing.exe: No such file or directory\n"},
        BatchCase{"LibraryNamedByLMissing",
                  {"-N", "{P}", "-G", "-V", "1", "-L", "{R}/missing.dll"},
                  107,
                  {},
                  {"project/Sample.apf"},
                  nullptr,
                  0,
                  "rlm: [107] Error opening ROMLIFT Utility - cannot open the flash library (-L) "
                  "{R}/missing.dll: No such file or directory\n"},
        BatchCase{
            "LoaderSettingsNamedByTMissing",
            {"-N", "{P}", "-G", "-V", "1", "-T", "{R}/missing.cfg"},
            127,
            {},
            {"project/Sample.apf"},
            nullptr,
            0,
            "rlm: [127] Error opening ULDRSETTINGS.CFG - cannot open the loader settings (-T) "
            "{R}/missing.cfg: No such file or directory\n"},
        BatchCase{"LoaderSettingsNamedByTAFolder",
                  {"-N", "{P}", "-G", "-V", "1", "-T", "{R}/project"},
                  127,
                  {},
                  {"project/Sample.apf"},
                  nullptr,
                  0,
                  "cannot open the loader settings (-T) {R}/project: it is a folder\n"},
        BatchCase{"ProjectPathPastItsField",
                  {"-N", "{R}/" + std::string(252, 'p') + ".rlp", "-G", "-V", "1"},
                  20,
                  {},
                  {},
                  nullptr,
                  0,
                  "rlm: [20] path too long: the project file (-N) has "},
        BatchCase{"VersionPastItsField",
                  {"-N", "{P}", "-G", "-V", std::string(31, '9')},
                  20,
                  {},
                  kGenerated,
                  nullptr,
                  0,
                  "rlm: [20] the package's version (-V) holds at most 30 characters, not 31: " +
                      std::string(31, '9') + "\n"},
        BatchCase{"VersionAsWideAsItsField",
                  {"-N", "{P}", "-G", "-V", std::string(30, '9')},
                  0,
                  kGenerated,
                  {}},
        BatchCase{"PasswordPastItsFieldIsNotShown",
                  {"-N", "{P}", "-I", "1", "-S", "h", "-U", "u", "-P", std::string(100, 's')},
                  20,
                  {},
                  {},
                  nullptr,
                  0,
                  "rlm: [20] the password (-P) holds at most 99 characters, not 100\n"},
        BatchCase{"InstallTakesNoWord",
                  {"-N", "{P}", "-I", "x", "-S", "h", "-U", "u", "-P", "p"},
                  20,
                  {},
                  {},
                  nullptr,
                  0,
                  "rlm: [20] install (-I) takes 0 or 1, not x\n"},
        BatchCase{"InstallTakesNoTwo",
                  {"-N", "{P}", "-I", "2", "-S", "h", "-U", "u", "-P", "p"},
                  20,
                  {},
                  {},
                  nullptr,
                  0,
                  "rlm: [20] install (-I) takes 0 or 1, not 2\n"}),
    [](const ::testing::TestParamInfo<BatchCase>& param) { return std::string(param.param.name); });

// Values in double quotes directly behind their letter, as users of the
// desktop system write them, and double quotes inside values: each run
// makes a package whose header carries the version as given.
TEST_F(RlmRun, QuotedValuesAndQuotesInsideValues) {
  fs::rename(project_, root_ / "sub dir");
  const std::string project = (root_ / "sub dir" / "Sample.rlp").string();
  struct Case {
    std::vector<std::string> arguments;
    std::string version;
  };
  for (const auto& c : std::vector<Case>{
           {{"-N\"" + project + "\"", "-G", "-V1"}, "1"},
           {{"-n\"" + project + "\"-g", "-v\"2.0 beta\""}, "2.0 beta"},
           {{"-N\"" + project, "-G", "-V", "3"}, "3"},  // no closing quote: to the end
           {{"-N", project, "-G", "-V4\"b"}, "4\"b"},
           {{"-N", project, "-G", "-V", "5 \"rc\""}, "5 \"rc\""},
           {{"-N", project, "-G", "-V", "\"6\""}, "\"6\""},
       }) {
    fs::remove(root_ / "sub dir" / "Sample.apf");
    const auto result = Run(c.arguments);
    ASSERT_EQ(result.exitCode, 0) << c.arguments[0] << ": " << result.errors;
    core::BuilderState state;
    core::PackageRecord record;
    ASSERT_EQ(core::ReadPackageFile(state, record, (root_ / "sub dir" / "Sample.apf").string()), 0);
    EXPECT_EQ(record.headerVersion, c.version);
  }
  core::testing::DecodeEveryPackageIn(root_);
}

// The login values, which reach no file a test can read back, as parsing
// takes them.
TEST(BatchCommandLine, LoginValuesKeepTheirQuotesAndBlanks) {
  struct Case {
    std::vector<std::string> arguments;
    std::string user, password;
  };
  for (const auto& c : std::vector<Case>{
           {{"-U", "de\"ployer", "-P", "pa\"ss word"}, "de\"ployer", "pa\"ss word"},
           {{"-Ude\"ployer", "-Ppa\"ss"}, "de\"ployer", "pa\"ss"},
           {{"-U\"de ployer\"-P\"pass\""}, "de ployer", "pass"},
           {{"-U", "-P"}, "-P", ""},  // the next argument is the value, whatever it is
       }) {
    core::BuilderState state;
    Requests requests;
    EXPECT_EQ(ParseCommandLine(state, c.arguments, requests), 0) << c.arguments[0];
    EXPECT_EQ(state.settings.ftpUser, c.user) << c.arguments[0];
    EXPECT_EQ(state.settings.ftpPassword, c.password) << c.arguments[0];
  }
}

// A double quote in a server folder travels to the server: the package
// lands in the folder of that name.
TEST_F(RlmRun, ServerFolderWithADoubleQuote) {
  const fs::path server = root_ / "server";
  fs::create_directories(server);
  platform::desktop::testing::PyFtpServer ftp(server);
  ASSERT_TRUE(ftp.Running());
  const auto result = Run({"-N", "{P}", "-G", "-V", "1", "-F", "/pk\"gs", "-I", "0", "-S",
                           ftp.Address(), "-U", "deployer", "-P", "s3cret-pass"});
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_EQ(ReadText(server / "pk\"gs" / "Sample" / "Sample.txt"),
            ReadText(project_ / "Sample.txt"));
  EXPECT_TRUE(fs::exists(server / "pk\"gs" / "Sample.apd"));
}

// Every way generation can fail once it has begun the response file.  The
// output folder first holds a whole earlier package of the same name in
// both forms (package file with descriptor, and the storage-card layout).
// After the failure the response file holds exactly the lines written
// before it, and nothing a terminal could be updated from is left beside
// it: the shortcut goes always, the package file and descriptor when the
// failed run was making a package file.
struct FailedGeneration {
  const char* name;
  std::vector<std::string> arguments;  // after -N {P}
  int exitCode;
  // Lines the response file keeps: the first ones of the earlier good one
  // as far as they go, then the rows only this project has.
  std::size_t lines;
  std::function<void(RlmRun&)> breakIt;
  std::uint64_t fileSizeLimit = 0;
  std::string message = "";
};

void PrintTo(const FailedGeneration& c, std::ostream* out) { *out << c.name; }

class ResponseFileAfterFailure : public RlmRun,
                                 public ::testing::WithParamInterface<FailedGeneration> {};

std::vector<std::string> CrLfLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
    lines.push_back(text.substr(at, end - at));
  }
  EXPECT_EQ(at, text.size()) << "a line without its CR LF: " << text.substr(at);
  return lines;
}

TEST_P(ResponseFileAfterFailure, KeepsTheLinesWrittenAndNoWholeLookingPackage) {
  const auto& c = GetParam();
  ASSERT_EQ(Run({"-N", "{P}", "-G", "-V", "1", "-D"}).exitCode, 0);
  ASSERT_EQ(Run({"-N", "{P}", "-M", "-K", "\\Storage Card", "-G", "-V", "1"}).exitCode, 0);
  const auto good = CrLfLines(ReadText(project_ / "Sample.txt"));
  ASSERT_EQ(good.size(), 7u);
  const auto earlierApf = ReadText(project_ / "Sample.apf");
  const auto earlierApd = ReadText(project_ / "Sample.apd");
  ASSERT_TRUE(fs::exists(project_ / "Sample.lnk"));

  c.breakIt(*this);
  std::vector<std::string> arguments = {"-N", "{P}"};
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  const auto result = Run(arguments, c.fileSizeLimit);
  ASSERT_EQ(result.exitCode, c.exitCode) << result.errors;
  if (!c.message.empty()) {
    EXPECT_NE(result.errors.find(Expand(c.message)), std::string::npos) << result.errors;
  }

  const auto kept = CrLfLines(ReadText(project_ / "Sample.txt"));
  EXPECT_EQ(kept.size(), c.lines);
  for (std::size_t i = 0; i < std::min({kept.size(), good.size(), c.lines}); ++i) {
    EXPECT_EQ(kept[i], good[i]) << "line " << i + 1;
  }
  EXPECT_FALSE(fs::is_regular_file(project_ / "Sample.lnk"));
  const bool localMode =
      std::find(c.arguments.begin(), c.arguments.end(), "-M") != c.arguments.end();
  if (localMode) {
    EXPECT_EQ(ReadText(project_ / "Sample.apf"), earlierApf);
    EXPECT_EQ(ReadText(project_ / "Sample.apd"), earlierApd);
  } else {
    EXPECT_FALSE(fs::exists(project_ / "Sample.apf"));
    EXPECT_FALSE(fs::exists(project_ / "Sample.apd"));
  }
  ExpectNoTemporaryFiles(root_);
}

const std::vector<std::string> kGenerate = {"-G", "-V", "2"};
const std::vector<std::string> kGenerateLocal = {"-M", "-K", "\\Storage Card", "-G", "-V", "2"};

INSTANTIATE_TEST_SUITE_P(
    Rlm, ResponseFileAfterFailure,
    ::testing::Values(
        FailedGeneration{"Raw2recMissing", kGenerate, 129, 3,
                         [](RlmRun& run) { RemoveFile(run.program_ / "raw2rec"); }},
        FailedGeneration{"Raw2recFails", kGenerate, 128, 3,
                         [](RlmRun& run) {
                           RemoveFile(run.program_ / "raw2rec");
                           WriteScript(run.program_ / "raw2rec", "echo ':cut' > \"$5\"\nexit 1\n");
                         }},
        FailedGeneration{"UnreadableBitmap", kGenerate, 128, 3,
                         [](RlmRun& run) {
                           RemoveFile(run.project_ / "images" / "logo.bmp");
                           RemoveFile(run.project_ / "images" / "logo.hex");
                         }},
        FailedGeneration{"MissingImage", kGenerate, 103, 5,
                         [](RlmRun& run) { RemoveFile(run.project_ / "images" / "nk.bin"); }},
        FailedGeneration{"MissingImageInLocalMode", kGenerateLocal, 103, 5,
                         [](RlmRun& run) { RemoveFile(run.project_ / "images" / "nk.bin"); }},
        FailedGeneration{"UnknownPartitionType", kGenerate, 132, 7,
                         [](RlmRun& run) { UseRow(run, "Bogus(2) = images/nk.bin"); }, 0,
                         "[132] Unknown partition type - Bogus = images/nk.bin (the partition "
                         "types of KT61 are OS, Boot Loader, Splash, Platform, Application, Data, "
                         "File)\n"},
        FailedGeneration{"ImageNameARowCannotCarry", kGenerate, 126, 7,
                         [](RlmRun& run) {
                           WriteText(run.project_ / "images" / "a\"b.bin", "data");
                           UseRow(run, "Data(2) = images/a\"b.bin");
                         }},
        FailedGeneration{
            "MissingClient", {"-O", "{R}/none.exe", "-G", "-V", "2"}, 107, 7, [](RlmRun&) {}},
        FailedGeneration{"MissingClientInLocalMode",
                         {"-O", "{R}/none.exe", "-M", "-K", "\\Storage Card", "-G", "-V", "2"},
                         1,
                         7,
                         [](RlmRun&) {}},
        FailedGeneration{"ShortcutCannotBeWritten", kGenerateLocal, 109, 7,
                         [](RlmRun& run) {
                           RemoveFile(run.project_ / "Sample.lnk");
                           fs::create_directories(run.project_ / "Sample.lnk");
                         }},
        FailedGeneration{"MissingLoaderSettings",
                         {"-T", "{R}/none.cfg", "-G", "-V", "2"},
                         127,
                         7,
                         [](RlmRun&) {}},
        FailedGeneration{"GarRowWithoutDeviceZlib",
                         {"-C", "\\Temp", "-G", "-V", "2"},
                         130,
                         9,
                         [](RlmRun& run) {
                           WriteText(run.project_ / "app.gar", "");
                           UseRow(run, "Application(2) = app.gar");
                           RemoveFile(run.program_ / "zlibce.dll");
                         }},
        FailedGeneration{"FullOutputDisk", kGenerate, 2, 7, [](RlmRun&) {}, 3000}),
    [](const ::testing::TestParamInfo<FailedGeneration>& param) {
      return std::string(param.param.name);
    });

// A response file that cannot be made at all (a folder holds its name):
// nothing of the earlier package a terminal could be updated from stays
// either, in both modes.
TEST_F(RlmRun, ResponseFileThatCannotBeMadeLeavesNoEarlierPackage) {
  for (const auto& mode : {kGenerate, kGenerateLocal}) {
    ASSERT_EQ(Run({"-N", "{P}", "-G", "-V", "1", "-D"}).exitCode, 0);
    ASSERT_EQ(Run({"-N", "{P}", "-M", "-K", "\\Storage Card", "-G", "-V", "1"}).exitCode, 0);
    const auto earlierApf = ReadText(project_ / "Sample.apf");
    RemoveFile(project_ / "Sample.txt");
    fs::create_directories(project_ / "Sample.txt");
    std::vector<std::string> arguments = {"-N", "{P}"};
    arguments.insert(arguments.end(), mode.begin(), mode.end());
    const auto result = Run(arguments);
    EXPECT_EQ(result.exitCode, core::kStatusResponseCreate) << result.errors;
    EXPECT_NE(result.errors.find("[106] Error creating response file - " +
                                 (project_ / "Sample.txt").string()),
              std::string::npos)
        << result.errors;
    EXPECT_FALSE(fs::exists(project_ / "Sample.lnk"));
    if (mode == kGenerateLocal) {
      EXPECT_EQ(ReadText(project_ / "Sample.apf"), earlierApf);
    } else {
      EXPECT_FALSE(fs::exists(project_ / "Sample.apf"));
      EXPECT_FALSE(fs::exists(project_ / "Sample.apd"));
    }
    fs::remove(project_ / "Sample.txt");
  }
}

TEST_F(RlmRun, WithoutCatalogueEndsWith108InBothModes) {
  RemoveFile(program_ / "rlm.ini");
  for (const auto& arguments :
       std::vector<std::vector<std::string>>{{}, {"-N", "{P}", "-G", "-V", "1"}, {"-X"}}) {
    const auto result = Run(arguments);
    EXPECT_EQ(result.exitCode, 108);
    EXPECT_NE(result.errors.find("rlm: [108] Unable to open rlm.ini"), std::string::npos)
        << result.errors;
    EXPECT_NE(result.errors.find("no catalogue " + (program_ / "rlm.ini").string()),
              std::string::npos)
        << result.errors;
  }
  EXPECT_FALSE(fs::exists(project_ / "Sample.txt"));
}

TEST_F(RlmRun, CarBuildStartsTheProgramFoldersToolWithBothPaths) {
  MakeApp(*this);
  WriteScript(program_ / "carbuild.exe", "for a in \"$@\"; do echo \"[$a]\"; done > \"" +
                                             (root_ / "args.txt").string() +
                                             "\"\necho cab > \"$2\"\n");
  fs::create_directories(root_ / "my out");
  const auto result = Run({"-W", "C;{R}/app;{R}/my out/app.car"});
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  // The tool writes aside, beside the image; the image is put in place whole.
  const std::string args = ReadText(root_ / "args.txt");
  const std::string aside = "[" + (root_ / "my out/.app.car.romlift-tmp-").string();
  EXPECT_EQ(args.rfind("[" + (root_ / "app").string() + "]\n" + aside, 0), 0u) << args;
  EXPECT_EQ(ReadText(root_ / "my out/app.car"), "cab\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "my out"), {}), 1);

  WriteScript(program_ / "carbuild.exe", "echo half > \"$2\"; exit 3\n");
  const auto failed = Run({"-W", "C;{R}/app;{R}/my out/app.car"});
  EXPECT_EQ(failed.exitCode, 123);
  EXPECT_EQ(ReadText(root_ / "my out/app.car"), "cab\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "my out"), {}), 1);
  EXPECT_NE(failed.errors.find(" - " + (program_ / "carbuild.exe").string() +
                               " ended with exit code 3\n"),
            std::string::npos)
      << failed.errors;
}

// Every file the response file names is carried by a package built with
// Include Images, under the name the client asks for: the converted
// bitmap as its record text.
TEST_F(RlmRun, IncludedImagesAreEveryFileTheResponseFileNames) {
  MakeApp(*this);
  UseRow(*this, "Application(2) = ../out/app.gar");
  const auto result =
      Run({"-W", "G;{R}/app;{R}/out", "-N", "{P}", "-C", "\\Temp", "-B", "-G", "-V", "2.0", "-D"});
  ASSERT_EQ(result.exitCode, 0) << result.errors;

  std::vector<std::string> named;
  std::istringstream response(ReadText(project_ / "Sample.txt"));
  for (std::string line; std::getline(response, line);) {
    if (const auto at = line.find(" -f"); at != std::string::npos) {
      named.push_back(line.substr(at + 3, line.find(' ', at + 3) - at - 3));
    }
  }
  EXPECT_EQ(named, (std::vector<std::string>{"logo.hex", "nk.bin", "app.gar"}));

  core::BuilderState state;
  core::PackageRecord record;
  ASSERT_EQ(core::ReadPackageFile(state, record, (project_ / "Sample.apf").string()), 0);
  std::vector<std::string> images, others;
  for (const auto& component : record.components) {
    (component.componentType == core::kComponentPartitionImage ? images : others)
        .push_back(component.devicePath);
  }
  EXPECT_EQ(images, (std::vector<std::string>{"logo.hex", "nk.bin", "\\Temp\\app.gar"}));
  EXPECT_EQ(others, (std::vector<std::string>{"\\windows\\rlift-f.exe", "\\windows\\Sample.txt",
                                              "\\Temp\\RomScribe.dll", "\\Temp\\zlibce.dll"}));
  EXPECT_EQ(record.headerVersion, "2.0");
  // The record text in the package is raw2rec's conversion of the bitmap.
  EXPECT_EQ(ReadText(project_ / "images" / "logo.hex").rfind(":", 0), 0u);
  core::testing::DecodeEveryPackageIn(root_);
}

// G, then D, then I in one run against a real FTP server: the server holds
// the package's files byte for byte as generation wrote them, the images
// under the names the response file gives them, and the descriptor.
TEST_F(RlmRun, GenerateDescribeInstallInOneRun) {
  const fs::path server = root_ / "server";
  fs::create_directories(server);
  platform::desktop::testing::PyFtpServer ftp(server);
  ASSERT_TRUE(ftp.Running());
  const auto result = Run({"-N", "{P}", "-G", "-V", "1.0", "-D", "-F", "pkgs/", "-I", "1", "-S",
                           ftp.Address(), "-U", "deployer", "-P", "s3cret-pass"});
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  const fs::path folder = server / "pkgs" / "Sample";
  EXPECT_TRUE(fs::exists(server / "pkgs" / "Sample.apd"));
  EXPECT_EQ(ReadText(folder / "Sample.txt"), ReadText(project_ / "Sample.txt"));
  EXPECT_EQ(ReadText(folder / "nk.bin"), ReadText(project_ / "images" / "nk.bin"));
  EXPECT_EQ(ReadText(folder / "logo.hex"), ReadText(project_ / "images" / "logo.hex"));
  EXPECT_EQ(ReadText(folder / "rlift-f.exe"),
            ReadText(program_ / "ROMLIFT Utilities" / "KT61" / "RomLiftUtility" / "rlift-f.exe"));

  // A refused login ends the run with the connection's status.
  const auto refused =
      Run({"-N", "{P}", "-I", "0", "-S", ftp.Address(), "-U", "deployer", "-P", "wrong"});
  EXPECT_EQ(refused.exitCode, core::kStatusFtpConnect);
  EXPECT_NE(refused.errors.find(": [530] - server " + ftp.Address() +
                                "; [530] is the server's reply code: not logged in"),
            std::string::npos)
      << refused.errors;
}

// What an agent can take from a server for the sample package: nothing
// (no descriptor), or the package of the descriptor's version whole.
// `published` maps each version to a server tree that holds it whole.  The
// agent reads the descriptor, fetches every file it lists, and the client
// then every image its response file names: all of them in the package
// folder, each compared with that version's own.
void ExpectNoPackageOrAWholeOne(const fs::path& server,
                                const std::map<std::string, fs::path>& published,
                                const std::string& when) {
  const fs::path descriptor = server / "pkgs" / "Sample.apd";
  // Beside them only hidden names, which no agent asks for: a descriptor
  // upload that a cut connection left, and the deploy lock.
  for (const auto& entry : fs::directory_iterator(server / "pkgs")) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "Sample" || name == "Sample.apd" || name == ".Sample.lock" ||
                (name.rfind(".Sample.apd.", 0) == 0 && name.size() > 7 &&
                 name.substr(name.size() - 7) == ".upload"))
        << when << ": " << name;
  }
  if (!fs::exists(descriptor)) return;
  const auto fields = core::testing::DecodeWithPython("apd", descriptor);
  const auto version = published.find(fields.at("headerVersion"));
  ASSERT_NE(version, published.end()) << when << ": version " << fields.at("headerVersion");
  const fs::path whole = version->second;
  EXPECT_EQ(ReadBytes(descriptor), ReadBytes(whole / "pkgs" / "Sample.apd")) << when;
  for (int i = 0; i < std::stoi(fields.at("count")); ++i) {
    const std::string listed = fields.at("e" + std::to_string(i) + ".serverPath");
    EXPECT_EQ(ReadBytes(server / listed), ReadBytes(whole / listed)) << when << ": " << listed;
  }
  for (const auto& entry : fs::directory_iterator(whole / "pkgs" / "Sample")) {
    const fs::path file = server / "pkgs" / "Sample" / entry.path().filename();
    EXPECT_EQ(ReadBytes(file), ReadBytes(entry.path())) << when << ": " << file;
  }
}

// Version 1.0 of the sample is on the server; 2.0, with another OS image,
// is deployed over it, and the server fails each command of one kind in
// turn, the first, then the second, and so on until the deploy gets
// through: a store refused or met by a full disk, and each command the
// deploy sends refused or answered by a closed connection.  At every point
// an agent finds either no package or a whole one; a run that fails ends
// with a status of the deploy and leaves no deploy lock, or names the one
// it left; the run that gets through leaves 2.0 whole.  A server that
// renames nothing gets the descriptor under its own name.
struct RedeployFault {
  std::string name;
  std::vector<std::string> options;  // of ftp_test_server.py; "N" is the count
};

void PrintTo(const RedeployFault& fault, std::ostream* out) { *out << fault.name; }

class RedeployFaults : public RlmRun, public ::testing::WithParamInterface<RedeployFault> {};

TEST_P(RedeployFaults, LeaveNoPackageOrAWholeOneAndNoLock) {
  const std::vector<std::string> deploy = {
      "-N", "{P}", "-D", "-F", "pkgs/", "-I", "1", "-S", "", "-U", "deployer", "-P", "s3cret-pass"};
  auto deployTo = [&](const fs::path& server, const std::vector<std::string>& faults) {
    fs::create_directories(server);
    platform::desktop::testing::PyFtpServer ftp(server, "", {}, {}, faults);
    EXPECT_TRUE(ftp.Running());
    std::vector<std::string> arguments = deploy;
    arguments[8] = ftp.Address();
    return Run(arguments);
  };
  std::map<std::string, fs::path> published;
  ASSERT_EQ(Run({"-N", "{P}", "-G", "-V", "1.0"}).exitCode, 0);
  ASSERT_EQ(deployTo(root_ / "v1", {}).exitCode, 0);
  published["1.0"] = root_ / "v1";
  WritePattern(project_ / "images" / "nk.bin", 300, 9);
  ASSERT_EQ(Run({"-N", "{P}", "-G", "-V", "2.0"}).exitCode, 0);
  ASSERT_EQ(deployTo(root_ / "v2", {}).exitCode, 0);
  published["2.0"] = root_ / "v2";
  ASSERT_NE(ReadBytes(root_ / "v2" / "pkgs" / "Sample" / "nk.bin"),
            ReadBytes(root_ / "v1" / "pkgs" / "Sample" / "nk.bin"));

  constexpr int kMostCommands = 60;  // far more of one kind than a deploy sends
  bool completed = false;
  for (int count = 1; count <= kMostCommands && !completed; ++count) {
    std::vector<std::string> faults = GetParam().options;
    std::replace(faults.begin(), faults.end(), std::string("N"), std::to_string(count));
    const std::string when = GetParam().name + " " + std::to_string(count);
    const fs::path server = root_ / ("s" + std::to_string(count));
    fs::copy(root_ / "v1", server, fs::copy_options::recursive);
    const RunResult result = deployTo(server, faults);
    const bool lockLeft = fs::exists(server / "pkgs" / ".Sample.lock");
    if (result.exitCode == 0) {
      completed = true;
      EXPECT_TRUE(fs::exists(server / "pkgs" / "Sample.apd")) << when;
      EXPECT_FALSE(lockLeft) << when << ": " << result.errors;
      ExpectNoPackageOrAWholeOne(server, {{"2.0", root_ / "v2"}}, when);
    } else {
      EXPECT_TRUE(result.exitCode == core::kStatusFtpPutFile ||
                  result.exitCode == core::kStatusCreateDirectory ||
                  result.exitCode == core::kStatusFtpConnect)
          << when << ": " << result.errors;
      ExpectNoPackageOrAWholeOne(server, published, when);
      if (lockLeft) {
        EXPECT_NE(result.errors.find("lock /pkgs/.Sample.lock is left on the server"),
                  std::string::npos)
            << when << ": " << result.errors;
      }
    }
  }
  EXPECT_TRUE(completed) << GetParam().name << ": no deploy got through";
}

std::vector<RedeployFault> RedeployFaultTable() {
  std::vector<RedeployFault> table = {
      {"DiskFull", {"--full-from-store", "N"}},
      {"NoRename", {"--no-rename"}},
  };
  const std::pair<const char*, const char*> commands[] = {
      {"Store", "STOR"},       {"Delete", "DELE"}, {"RenameFrom", "RNFR"},
      {"RenameTo", "RNTO"},    {"Folder", "CWD"},  {"MakeFolder", "MKD"},
      {"RemoveFolder", "RMD"}, {"Type", "TYPE"},   {"ExtendedPort", "EPRT"},
      {"Port", "PORT"}};
  for (const auto& [name, verb] : commands) {
    table.push_back({std::string(name) + "Refused", {"--fail", verb, "N", "refuse"}});
    table.push_back({std::string(name) + "Cut", {"--fail", verb, "N", "cut"}});
  }
  return table;
}

INSTANTIATE_TEST_SUITE_P(Rlm, RedeployFaults, ::testing::ValuesIn(RedeployFaultTable()),
                         [](const ::testing::TestParamInfo<RedeployFault>& fault) {
                           return fault.param.name;
                         });

// The OS row before the splash row, as the window keeps the rows for this
// device type: the terminal reboots after the OS and never writes the
// splash.  Generation says so, naming both rows, and makes the package.
TEST_F(RlmRun, GenerationWarnsOfARowAfterTheOsImage) {
  ReplaceInProject(*this, "Splash(0) = images/logo.bmp\r\nOS(1) = images/nk.bin",
                   "OS(0) = images/nk.bin\r\nSplash(1) = images/logo.bmp");
  const RunResult result = Run({"-N", "{P}", "-G", "-V", "1.0"});
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_EQ(result.errors,
            "rlm: warning: row 1 (OS = images/nk.bin) reboots the terminal as soon as it is "
            "written, so row 2 (Splash = images/logo.bmp) after it is never written; put the row "
            "that reboots last\n");
  EXPECT_TRUE(fs::exists(project_ / "Sample.apf"));
  // The sample's own order warns of nothing.
  ReplaceInProject(*this, "OS(0) = images/nk.bin\r\nSplash(1) = images/logo.bmp",
                   "Splash(0) = images/logo.bmp\r\nOS(1) = images/nk.bin");
  const RunResult sample = Run({"-N", "{P}", "-G", "-V", "1.0"});
  EXPECT_EQ(sample.exitCode, 0);
  EXPECT_EQ(sample.errors, "");
}

// A number from the environment, or `fallback` when it is not set.
unsigned EnvironmentNumber(const char* name, unsigned fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? static_cast<unsigned>(std::stoul(value)) : fallback;
}

// Two and three `rlm -I` of different versions of the sample, started
// together against one server, round after round.  After each round the
// server holds one version whole, read back over FTP, and it is the version
// of a run that ended 0; every run that did not end 0 found the deploy lock
// (133, the lock named and how to clear it); no lock and no upload under a
// temporary name is left.  The default suite runs a few
// fixed seeds; the fuzz stage sets ROMLIFT_DEPLOY_RACE_ROUNDS higher and
// ROMLIFT_DEPLOY_RACE_SEED to start elsewhere.
TEST_F(RlmRun, DeploysStartedTogetherPublishOneWholeVersion) {
  const unsigned rounds = EnvironmentNumber("ROMLIFT_DEPLOY_RACE_ROUNDS", 6);
  const unsigned firstSeed = EnvironmentNumber("ROMLIFT_DEPLOY_RACE_SEED", 47);
  constexpr int kVersions = 3;
  // vsftpd, a process per session, so that deploys started together are
  // served together.
  const fs::path server = root_ / "server";
  platform::desktop::testing::VsftpdServer ftp(server, root_);
  if (!ftp.Running()) GTEST_SKIP() << ftp.Problem();
  const std::vector<std::string> login = {"-F", "pub/pkgs/", "-I", "1",        "-S", ftp.Address(),
                                          "-U", "anonymous", "-P", "deployer@"};
  const fs::path packages = server / "pub" / "pkgs";

  // Each version in a project folder of its own, generated, and deployed
  // alone once: what a whole deploy of it leaves on the server.
  std::vector<fs::path> projects, references;
  for (int v = 1; v <= kVersions; ++v) {
    const fs::path project = root_ / ("project" + std::to_string(v));
    fs::copy(project_, project, fs::copy_options::recursive);
    WritePattern(project / "images" / "nk.bin", 300 + 64 * static_cast<std::size_t>(v),
                 static_cast<std::uint8_t>(v));
    std::vector<std::string> arguments = {"-N", (project / "Sample.rlp").string()};
    ASSERT_EQ(Run({arguments[0], arguments[1], "-G", "-V", std::to_string(v) + ".0"}).exitCode, 0);
    arguments.insert(arguments.end(), login.begin(), login.end());
    const RunResult alone = Run(arguments);
    ASSERT_EQ(alone.exitCode, 0) << alone.errors;
    const fs::path reference = root_ / ("reference" + std::to_string(v));
    fs::copy(packages, reference, fs::copy_options::recursive);
    projects.push_back(project);
    references.push_back(reference);
  }

  const fs::path readBack = root_ / "read-back";
  for (unsigned round = 0; round < rounds; ++round) {
    const unsigned seed = firstSeed + round;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::vector<int> versions = {0, 1, 2};
    std::shuffle(versions.begin(), versions.end(), random);
    versions.resize(2 + random() % 2);

    std::map<pid_t, int> running;  // process -> its index in `versions`
    for (std::size_t i = 0; i < versions.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 15));
      std::vector<std::string> arguments = {"-N", (projects[versions[i]] / "Sample.rlp").string()};
      arguments.insert(arguments.end(), login.begin(), login.end());
      const pid_t child = Start(arguments, root_ / ("errors" + std::to_string(i)));
      ASSERT_GT(child, 0);
      running[child] = static_cast<int>(i);
    }
    std::vector<int> succeeded;  // the versions of the runs that ended 0
    std::string ended;           // the runs in the order they ended, with their codes
    for (std::size_t left = running.size(); left > 0; --left) {
      int status = 0;
      const pid_t child = ::waitpid(-1, &status, 0);
      ASSERT_EQ(running.count(child), 1u);
      const int i = running[child];
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      const std::string errors = ReadText(root_ / ("errors" + std::to_string(i)));
      const std::string who = "version " + std::to_string(versions[i] + 1) + ".0";
      ended += who + " ended " + std::to_string(code) + "; ";
      if (code == 0) {
        succeeded.push_back(versions[i]);
        continue;
      }
      EXPECT_EQ(code, core::kStatusPackageLocked) << who << ": " << errors;
      EXPECT_NE(errors.find("/pub/pkgs/.Sample.lock"), std::string::npos) << who << ": " << errors;
      EXPECT_NE(errors.find("remove that folder on the server"), std::string::npos) << errors;
    }
    ASSERT_FALSE(succeeded.empty()) << "no deploy of the round ended 0: " << ended;
    SCOPED_TRACE(ended);

    // The server, read back over FTP: the descriptor is that of a run that
    // ended 0 (runs that both end 0 ran one after the other), and every file
    // of the package folder is of that version.
    fs::remove_all(readBack);
    fs::create_directories(readBack);
    platform::desktop::FtpSession session;
    ASSERT_TRUE(session.Open(ftp.Address(), "anonymous", "reader@",
                             platform::desktop::FtpDataMode::kPassive));
    ASSERT_TRUE(session.GetFile("/pub/pkgs/Sample.apd", readBack / "Sample.apd"));
    const auto descriptor = ReadBytes(readBack / "Sample.apd");
    const auto match = std::find_if(succeeded.begin(), succeeded.end(), [&](int version) {
      return descriptor == ReadBytes(references[version] / "Sample.apd");
    });
    ASSERT_NE(match, succeeded.end()) << "the descriptor is that of no run that ended 0";
    const fs::path whole = references[*match];
    const std::string published = std::to_string(*match + 1) + ".0";
    for (const auto& entry : fs::directory_iterator(whole / "Sample")) {
      const std::string name = entry.path().filename().string();
      ASSERT_TRUE(session.GetFile("/pub/pkgs/Sample/" + name, readBack / name)) << name;
      EXPECT_TRUE(ReadBytes(readBack / name) == ReadBytes(entry.path()))
          << name << " is not that of version " << published;
    }
    session.Close();
    for (const auto& entry : fs::directory_iterator(packages)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "Sample" || name == "Sample.apd") << "left on the server: " << name;
    }
  }
}

// A server without MDTM: the first deploy (no earlier descriptor to take
// away) goes through, and so does the next one over it.
TEST_F(RlmRun, DeployToAServerWithoutMdtm) {
  const fs::path server = root_ / "server";
  fs::create_directories(server);
  platform::desktop::testing::PyFtpServer ftp(server, "", {}, {}, {"--no-mdtm"});
  ASSERT_TRUE(ftp.Running());
  const std::vector<std::string> deploy = {"-N",       "{P}", "-D",         "-F",          "pkgs/",
                                           "-I",       "1",   "-S",         ftp.Address(), "-U",
                                           "deployer", "-P",  "s3cret-pass"};
  for (const char* version : {"1.0", "2.0"}) {
    WritePattern(project_ / "images" / "nk.bin", 300, version[0]);
    ASSERT_EQ(Run({"-N", "{P}", "-G", "-V", version}).exitCode, 0);
    const auto result = Run(deploy);
    ASSERT_EQ(result.exitCode, 0) << version << ": " << result.errors;
    EXPECT_EQ(ReadBytes(server / "pkgs" / "Sample.apd"), ReadBytes(project_ / "Sample.apd"))
        << version;
    EXPECT_EQ(ReadBytes(server / "pkgs" / "Sample" / "nk.bin"),
              ReadBytes(project_ / "images" / "nk.bin"))
        << version;
  }
}

// A project in a sub-folder, named relative to the caller's folder as a
// user types it, with image paths written with "\\" and a server folder
// without a separator: generate, describe and install with its images all
// reach the files generation used, and the package lands below "rel".
TEST_F(RlmRun, RelativeProjectPathFromTheFolderAbove) {
  ReplaceInProject(*this, "images/", "images\\");
  const fs::path server = root_ / "server";
  fs::create_directories(server);
  const fs::path logins = root_ / "logins.log";
  platform::desktop::testing::PyFtpServer ftp(server, "", {}, logins);
  ASSERT_TRUE(ftp.Running());
  const auto result =
      Run({"-N", "project/Sample.rlp", "-G", "-V", "1.0", "-D", "-I", "1", "-S", ftp.Address(),
           "-U", "deployer", "-P", "s3cret-pass", "-F", "rel", "-C", "\\Temp"},
          0, root_);
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_TRUE(fs::exists(project_ / "Sample.apf"));
  EXPECT_TRUE(fs::exists(project_ / "Sample.apd"));
  EXPECT_EQ(ReadText(server / "rel" / "Sample" / "nk.bin"),
            ReadText(project_ / "images" / "nk.bin"));
  EXPECT_EQ(ReadText(server / "rel" / "Sample" / "logo.hex"),
            ReadText(project_ / "images" / "logo.hex"));
  EXPECT_TRUE(fs::exists(server / "rel" / "Sample" / "Sample.txt"));
  EXPECT_TRUE(fs::exists(server / "rel" / "Sample.apd"));
  EXPECT_FALSE(fs::exists(server / "relSample.apd"));
  // The descriptor names the server paths below the folder too.
  const auto descriptor = core::testing::DecodeWithPython("apd", project_ / "Sample.apd");
  EXPECT_EQ(descriptor.at("e0.serverPath"), "rel/Sample/rlift-f.exe");
  // Every folder probe and upload went over one login.
  EXPECT_EQ(ReadText(logins), "login deployer\n");

  // From inside the project's folder, with the project's name alone.
  const auto inside = Run({"-N", "Sample.rlp", "-D", "-I", "0", "-S", ftp.Address(), "-U",
                           "deployer", "-P", "s3cret-pass", "-F", "/fresh/deep"},
                          0, project_);
  ASSERT_EQ(inside.exitCode, 0) << inside.errors;
  EXPECT_TRUE(fs::exists(server / "fresh" / "deep" / "Sample.apd"));
  EXPECT_EQ(ReadText(logins), "login deployer\nlogin deployer\n");
}

// -T, -O and -L name files as the project's rows do: from the project's
// folder.
TEST_F(RlmRun, RelativeSwitchPathsAreReadFromTheProjectFolder) {
  WriteText(project_ / "uldr.cfg", "loader settings");
  WritePattern(project_ / "tools" / "client.exe", 300, 7);
  WriteText(project_ / "tools" / "lib.dll", "MZ other library");
  const auto result = Run({"-N", "project/Sample.rlp", "-T", "uldr.cfg", "-O", "tools/client.exe",
                           "-L", "tools/lib.dll", "-G", "-V", "1.0"},
                          0, root_);
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  core::BuilderState state;
  core::PackageRecord record;
  ASSERT_EQ(core::ReadPackageFile(state, record, (project_ / "Sample.apf").string()), 0);
  std::vector<std::string> paths;
  for (const auto& component : record.components) paths.push_back(component.devicePath);
  EXPECT_NE(std::find(paths.begin(), paths.end(), "\\windows\\client.exe"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "\\Temp\\lib.dll"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "\\ULDRSETTINGS.CFG"), paths.end());
}

// The same project gives the same package files whenever its files were
// touched: no entry of the package file or the descriptor carries a date.
TEST_F(RlmRun, GeneratedPackagesCarryNoDates) {
  const auto first = Run({"-N", "{P}", "-B", "-G", "-V", "1.0", "-D"});
  ASSERT_EQ(first.exitCode, 0) << first.errors;
  const auto apf = ReadText(project_ / "Sample.apf");
  const auto apd = ReadText(project_ / "Sample.apd");
  const auto package = core::testing::DecodeWithPython("apf", project_ / "Sample.apf");
  const auto descriptor = core::testing::DecodeWithPython("apd", project_ / "Sample.apd");
  const int count = std::stoi(package.at("count"));
  ASSERT_GT(count, 3);
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(package.at("c" + std::to_string(i) + ".dateText"), "") << i;
  }
  for (int i = 0; i < std::stoi(descriptor.at("count")); ++i) {
    const auto texts = descriptor.at("e" + std::to_string(i) + ".texts");
    EXPECT_EQ(texts.substr(0, 2), "||") << i << ": " << texts;
  }
  for (const auto& entry : fs::recursive_directory_iterator(project_)) {
    fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - std::chrono::hours(50));
  }
  ASSERT_EQ(Run({"-N", "{P}", "-B", "-G", "-V", "1.0", "-D"}).exitCode, 0);
  EXPECT_EQ(ReadText(project_ / "Sample.apf"), apf);
  EXPECT_EQ(ReadText(project_ / "Sample.apd"), apd);
}

// A server that cannot be reached or refuses the login is named in the
// message with the port rlm used.
TEST_F(RlmRun, FailedConnectionNamesTheServer) {
  ASSERT_EQ(Run({"-N", "{P}", "-G", "-V", "1.0"}).exitCode, 0);
  const auto result =
      Run({"-N", "{P}", "-I", "0", "-S", "127.0.0.1:1", "-U", "deployer", "-P", "pw"});
  EXPECT_EQ(result.exitCode, core::kStatusFtpConnect);
  EXPECT_NE(result.errors.find("rlm: [5] FTP connect error: [7] - server 127.0.0.1:1; [7] is "
                               "libcurl's error number: nothing answers at that address and "
                               "port\n"),
            std::string::npos)
      << result.errors;
  const auto defaultPort =
      Run({"-N", "{P}", "-I", "0", "-S", "localhost.invalid", "-U", "deployer", "-P", "pw"});
  EXPECT_EQ(defaultPort.exitCode, core::kStatusFtpConnect);
  EXPECT_NE(defaultPort.errors.find("[6] - server localhost.invalid:21; [6] is libcurl's error "
                                    "number: the server's name cannot be resolved\n"),
            std::string::npos)
      << defaultPort.errors;
}

// A file whose compressed form cannot be given memory fails the archive
// with the no-memory status instead of ending rlm, and leaves no
// temporary archive behind.
// The archive is written as it is compressed: a file twice the size of all
// the memory rlm may use packs all the same, into one whole record.
TEST_F(RlmRun, ArchiveOfAFileLargerThanItsMemoryIsBuilt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit leaves no room for the sanitizer's shadow memory";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "an address-space limit leaves no room for the sanitizer's shadow memory";
#endif
#endif
  const std::uint64_t limit = std::uint64_t{128} << 20;
  const std::uint64_t size = 2 * limit;  // a hole: no disk, but every byte is compressed
  fs::create_directories(root_ / "out");
  fs::resize_file((WriteText(root_ / "app" / "big.bin", ""), root_ / "app" / "big.bin"), size);
  const auto result = Run({"-W", "G;{R}/app;{R}/out"}, 0, {}, limit);
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  std::vector<fs::path> made;
  for (const auto& entry : fs::directory_iterator(root_ / "out"))
    made.push_back(entry.path().filename());
  ASSERT_EQ(made, std::vector<fs::path>{"app.gar"});
  const auto bytes = ReadBytes(root_ / "out" / "app.gar");
  const std::string name = "\\Application\\big.bin";
  ASSERT_GT(bytes.size(), 2 + name.size() + 8 + 4);
  auto le32 = [&](std::size_t at) {
    return std::uint64_t{bytes[at]} | std::uint64_t{bytes[at + 1]} << 8 |
           std::uint64_t{bytes[at + 2]} << 16 | std::uint64_t{bytes[at + 3]} << 24;
  };
  EXPECT_EQ(bytes[0] | bytes[1] << 8, static_cast<int>(name.size()));
  EXPECT_EQ(std::string(bytes.begin() + 2, bytes.begin() + 2 + static_cast<long>(name.size())),
            name);
  const std::size_t sizes = 2 + name.size();
  EXPECT_EQ(le32(sizes), size);
  EXPECT_EQ(le32(sizes + 4), bytes.size() - sizes - 8);  // one record, its data to the end
  // Flushed, never finished: the stream ends with the empty stored block.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 4, bytes.end()),
            (std::vector<std::uint8_t>{0x00, 0x00, 0xFF, 0xFF}));
}

// The package check, rule by rule, through rlm: each package just inside
// its limit is made (or deployed) as before, and the same package just
// outside it ends with the rule's own code, says what to do, and publishes
// nothing (no package file in the output folder, nothing on the server).
// A rule that only warns ends 0 both times and warns only outside.
struct RuleCase {
  const char* name;
  // Makes the project just inside (false) or just outside (true) the limit.
  std::function<void(RlmRun&, bool outside)> prepare;
  std::vector<std::string> inside;   // after -N {P}; "{S}" is the FTP server
  std::vector<std::string> outside;  // empty: as inside
  int exitCode;                      // outside
  std::string message;               // on standard error outside, never inside
};

void PrintTo(const RuleCase& c, std::ostream* out) { *out << c.name; }

const std::vector<std::string> kMake = {"-G", "-V", "1"};
const std::vector<std::string> kMakeAndDeploy = {
    "-G", "-V", "1", "-F", "/pkgs", "-I", "1", "-S", "{S}", "-U", "deployer", "-P", "s3cret-pass"};

std::string CeImage(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& records,
                    std::uint32_t start, std::uint32_t length) {
  namespace image = converters::image;
  std::string bytes(image::kCeHeaderSize, '\0');
  image::PutCeHeader(reinterpret_cast<std::uint8_t*>(bytes.data()), {start, length});
  for (const auto& [address, size] : records) {
    std::uint8_t header[image::kCeRecordHeaderSize];
    const std::string data(size, '\x5A');
    image::PutCeRecordHeader(header, {address, size, 0});
    bytes.append(reinterpret_cast<const char*>(header), sizeof header);
    bytes += data;
  }
  std::uint8_t end[image::kCeRecordHeaderSize];
  image::PutCeRecordHeader(end, {0, 0, 0});
  return bytes.append(reinterpret_cast<const char*>(end), sizeof end);
}

// Record text for partition `index` that declares `size` bytes; its data
// run from offset 0 to `reach`.
std::string RecordText(std::uint32_t index, std::uint32_t size, std::uint32_t reach) {
  namespace image = converters::image;
  char header[16];
  std::snprintf(header, sizeof header, "%02X%08X", static_cast<unsigned>(index),
                static_cast<unsigned>(size));
  std::string text;
  image::AppendRecord(text, image::kRecordHeader, 0, reinterpret_cast<const std::uint8_t*>(header),
                      10);
  const std::uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  image::AppendRecord(text, image::kRecordHexData, 0, data, 16);
  // The last 16 bytes end at `reach`: a paragraph record, then the data.
  const std::uint32_t last = reach - 16;
  const std::uint8_t paragraph[2] = {static_cast<std::uint8_t>(last >> 12),
                                     static_cast<std::uint8_t>(last >> 4)};
  image::AppendRecord(text, image::kRecordParagraph, 0, paragraph, 2);
  image::AppendRecord(text, image::kRecordHexData, static_cast<std::uint16_t>(last & 0xF), data,
                      16);
  image::AppendRecord(text, image::kRecordEndFile, 0, nullptr, 0);
  return text;
}

void AddDataRows(RlmRun& t, std::size_t count) {
  WriteText(t.project_ / "images" / "d.bin", "data");
  for (std::size_t i = 0; i < count; ++i)
    UseRow(t, "Data(" + std::to_string(i + 2) + ") = images/d.bin");
}

constexpr std::uint32_t kOs = 0x9C040000;
constexpr std::uint32_t kOsSize = 0x01000000;

class PackageRules : public RlmRun, public ::testing::WithParamInterface<RuleCase> {};

// Whether a descriptor of the sample package lies anywhere on the server.
bool Published(const fs::path& server) {
  for (const auto& entry : fs::recursive_directory_iterator(server))
    if (entry.path().filename() == "Sample.apd") return true;
  return false;
}

TEST_P(PackageRules, JustInsideIsMadeJustOutsideIsRefused) {
  const auto& c = GetParam();
  const fs::path server = root_ / "server";
  fs::create_directories(server);
  platform::desktop::testing::PyFtpServer ftp(server);
  ASSERT_TRUE(ftp.Running());
  const std::string sample = ReadText(project_ / "Sample.rlp");
  for (const bool outside : {false, true}) {
    SCOPED_TRACE(outside ? "outside" : "inside");
    WriteText(project_ / "Sample.rlp", sample);
    for (const auto& entry : fs::directory_iterator(server)) fs::remove_all(entry.path());
    fs::create_directories(server / "pkgs");
    c.prepare(*this, outside);
    std::vector<std::string> arguments = {"-N", "{P}"};
    for (std::string argument : outside && !c.outside.empty() ? c.outside : c.inside) {
      if (argument == "{S}") argument = ftp.Address();
      arguments.push_back(argument);
    }
    const auto result = Run(arguments);
    const bool deploys = std::find(arguments.begin(), arguments.end(), "-I") != arguments.end();
    if (!outside || c.exitCode == 0) {
      EXPECT_EQ(result.exitCode, 0) << result.errors;
      EXPECT_TRUE(fs::exists(project_ / "Sample.apf"));
      EXPECT_EQ(Published(server), deploys) << result.errors;
    } else {
      EXPECT_EQ(result.exitCode, c.exitCode) << result.errors;
      // A refused generation leaves no package; a refused deploy leaves
      // the generated one at home.
      EXPECT_EQ(fs::exists(project_ / "Sample.apf"), deploys);
      EXPECT_FALSE(Published(server));
    }
    EXPECT_EQ(result.errors.find(Expand(c.message)) != std::string::npos, outside) << result.errors;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rlm, PackageRules,
    ::testing::Values(
        RuleCase{"TwentyRows",
                 [](RlmRun& run, bool out) { AddDataRows(run, out ? 19 : 18); },
                 kMake,
                 {},
                 140,
                 "rlm: [140] Too many partition rows - {P} has 21 rows; the update client takes "
                 "at most 20 entries (it ends -918): remove 1 row or make two packages\n"},
        // Rows past the 30th are not even kept, yet counted.
        RuleCase{"ThirtyOneRows",
                 [](RlmRun& run, bool out) { AddDataRows(run, out ? 29 : 18); },
                 kMake,
                 {},
                 140,
                 "{P} has 31 rows"},
        RuleCase{"OsImageEnd",
                 [](RlmRun& run, bool out) {
                   const std::uint32_t last = kOs + kOsSize - 16 + (out ? 1 : 0);
                   WriteText(run.project_ / "images" / "nk.bin",
                             CeImage({{kOs, 16}, {last, 16}}, kOs, 16));
                 },
                 kMake,
                 {},
                 143,
                 "rlm: [143] Image outside its partition - row 2 (OS = images/nk.bin): the image "
                 "runs 0x9C040000-0x9D040000; the OS partition of board b (device type KT61) is "
                 "0x9C040000-0x9D03FFFF, 16777216 bytes (16 MiB): make the image fit the "
                 "partition"},
        // The header's declared range counts as the records do, and the
        // uncached window names the same flash.
        RuleCase{
            "OsImageStart",
            [](RlmRun& run, bool out) {
              const std::uint32_t start = 0xBC040000 - (out ? 1 : 0);
              WriteText(run.project_ / "images" / "nk.bin", CeImage({{0xBC040000, 16}}, start, 16));
            },
            kMake,
            {},
            143,
            "the image runs 0x9C03FFFF-0x9C04000F"},
        RuleCase{"SplashRecordTextSize",
                 [](RlmRun& run, bool out) {
                   ReplaceInProject(run, "images/logo.bmp", "images/splash.hex");
                   WriteText(run.project_ / "images" / "splash.hex",
                             RecordText(0x1D, 0x80000 + (out ? 1 : 0), 0x40000));
                 },
                 kMake,
                 {},
                 143,
                 "row 1 (Splash = images/splash.hex): its record text holds 524289 bytes; the "
                 "splash partition of board b"},
        RuleCase{"SplashRecordTextData",
                 [](RlmRun& run, bool out) {
                   ReplaceInProject(run, "images/logo.bmp", "images/splash.hex");
                   WriteText(run.project_ / "images" / "splash.hex",
                             RecordText(0x1D, 0x100, 0x80000 + (out ? 1 : 0)));
                 },
                 kMake,
                 {},
                 143,
                 "its record text holds 524289 bytes"},
        RuleCase{"RecordTextForAnotherPartition",
                 [](RlmRun& run, bool out) {
                   ReplaceInProject(run, "images/logo.bmp", "images/splash.hex");
                   WriteText(run.project_ / "images" / "splash.hex",
                             RecordText(out ? 1 : 0x1D, 0x100, 0x100));
                 },
                 kMake,
                 {},
                 143,
                 "its record text is for partition index 1 (OS), not for splash (index 29): "
                 "convert it again with raw2rec -p 29"},
        RuleCase{"ImageNameLength",
                 [](RlmRun& run, bool out) {
                   const std::string name(out ? 196 : 195, 'n');
                   WriteText(run.project_ / "images" / (name + ".bin"), "data");
                   UseRow(run, "Data(2) = images/" + name + ".bin");
                 },
                 kMake,
                 {},
                 145,
                 "the image's name has 200 characters; the client keeps 199: give the file a "
                 "shorter name"},
        RuleCase{"ImageNameWithABlank",
                 [](RlmRun& run, bool out) {
                   const std::string name = out ? "a b.bin" : "a_b.bin";
                   WriteText(run.project_ / "images" / name, "data");
                   UseRow(run, "Data(2) = images/" + name);
                 },
                 kMake,
                 {},
                 145,
                 "rlm: [145] Image name the client cannot read - row 3 (Data = images/a b.bin): "
                 "the image's name holds a blank"},
        RuleCase{"ImageSize",
                 [](RlmRun& run, bool out) {
                   WriteText(run.project_ / "images" / "big.bin", "");
                   fs::resize_file(run.project_ / "images" / "big.bin",
                                   0x40000000ull + (out ? 1 : 0));
                   UseRow(run, "Data(2) = images/big.bin");
                 },
                 kMake,
                 {},
                 144,
                 "rlm: [144] Image too large for the client - row 3 (Data = images/big.bin): "
                 "1073741825 bytes; the client holds an image of at most 1073741824 bytes (1024 "
                 "MiB) (it ends -914)"},
        RuleCase{"ApplicationArchiveWithoutClientFolder",
                 [](RlmRun& run, bool) {
                   const fs::path tools = run.program_ / "ROMLIFT Utilities" / "KT5300_CE6";
                   WritePattern(tools / "RomLiftUtility" / "rlift-e.exe", 4096, 2);
                   ReplaceInProject(run, "Device = KT61", "Device = KT5300_CE6");
                   WriteText(run.project_ / "app.gar", "archive");
                   UseRow(run, "Application(2) = app.gar");
                 },
                 {"-C", "\\Temp", "-G", "-V", "1"},
                 kMake,
                 146,
                 "rlm: [146] Client Directory required - row 3 (Application = app.gar) is an "
                 "application archive, which the client of KT5300_CE6 unpacks with the zlib in "
                 "its own folder (-q), and no folder was given: give it with -C"},
        RuleCase{"SectionName",
                 [](RlmRun& run, bool out) {
                   if (out) ReplaceInProject(run, "[Partitions]", "[Partition]");
                 },
                 kMake,
                 {},
                 142,
                 "rlm: [142] Unknown project section - [Partition] in {P} is no section of a "
                 "project: the sections are [Package] and [Partitions]"},
        RuleCase{"NoRows",
                 [](RlmRun& run, bool out) {
                   ReplaceInProject(run, "Splash(0) = images/logo.bmp\r\n", "");
                   if (out) ReplaceInProject(run, "OS(1) = images/nk.bin\r\n", "");
                 },
                 kMake,
                 {},
                 141,
                 "rlm: [141] No partition rows - {P} has no rows in [Partitions]: a terminal "
                 "would fetch nothing and end -914"},
        RuleCase{"ServerPathLength",
                 [](RlmRun& run, bool) {
                   fs::create_directories(run.root_ / "server" / std::string(182, 'f'));
                   fs::create_directories(run.root_ / "server" / std::string(183, 'f'));
                 },
                 {"-G", "-V", "1", "-F", "/" + std::string(182, 'f'), "-I", "1", "-S", "{S}", "-U",
                  "deployer", "-P", "s3cret-pass"},
                 {"-G", "-V", "1", "-F", "/" + std::string(183, 'f'), "-I", "1", "-S", "{S}", "-U",
                  "deployer", "-P", "s3cret-pass"},
                 147,
                 "would lie at paths of 200 characters on the server, and a client builds paths "
                 "of at most 199: choose a shorter folder"},
        RuleCase{"ServerFolderWithALineBreak",
                 [](RlmRun&, bool) {},
                 kMakeAndDeploy,
                 {"-G", "-V", "1", "-F", "/pk\ngs", "-I", "1", "-S", "{S}", "-U", "deployer", "-P",
                  "s3cret-pass"},
                 147,
                 "holds no line break or other control character"},
        RuleCase{"NoImagesUploaded",
                 [](RlmRun&, bool) {},
                 kMakeAndDeploy,
                 {"-G", "-V", "1", "-F", "/pkgs", "-I", "0", "-S", "{S}", "-U", "deployer", "-P",
                  "s3cret-pass"},
                 0,
                 "rlm: warning: the rows' images are not uploaded (-I 0): every terminal ends "
                 "-908 unless the package folder already holds them; deploy with -I 1 to upload "
                 "them\n"},
        RuleCase{"NoPackageFolder",
                 [](RlmRun&, bool) {},
                 kMakeAndDeploy,
                 {"-G", "-V", "1", "-I", "1", "-S", "{S}", "-U", "deployer", "-P", "s3cret-pass"},
                 0,
                 "rlm: warning: no package folder on the server (-F): the package goes to the "
                 "server's root folder"}),
    [](const ::testing::TestParamInfo<RuleCase>& rule) { return std::string(rule.param.name); });

// The files of `folder` by name, with what a write aside is called.
std::vector<std::string> NamesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    const auto mark = name.find(".romlift-tmp-");
    names.push_back(mark == std::string::npos ? name : name.substr(0, mark) + ".romlift-tmp-");
  }
  std::sort(names.begin(), names.end());
  return names;
}

// rlm stopped while it writes an archive or a package: SIGINT and SIGTERM
// end it with 130 and 143 and nothing beside the earlier files, a kill -9
// leaves one write aside named for what it is, which the next run there
// removes; the earlier archive, package file and descriptor stay whole.
TEST_F(RlmRun, AStoppedRunKeepsTheEarlierOutputs) {
  MakeApp(*this);
  WriteText(root_ / "app" / "big.bin", "");
  // Large enough that a run is caught while it writes, or small.
  const auto grow = [&](bool large) {
    fs::resize_file(root_ / "app" / "big.bin", large ? std::uint64_t{1} << 30 : 1024);
    fs::resize_file(program_ / "ROMLIFT Utilities" / "KT61" / "RomLiftUtility" / "rlift-f.exe",
                    large ? std::uint64_t{96} << 20 : 4096);
  };
  struct Output {
    std::vector<std::string> arguments;
    fs::path folder;
    std::vector<std::string> earlier;  // files put there before, each holding its own name
  };
  const std::vector<Output> outputs = {
      {{"-W", "G;{R}/app;{R}/out"}, root_ / "out", {"app.gar"}},
      {{"-N", "{P}", "-B", "-G", "-V", "1.0"}, project_, {"Sample.apf", "Sample.apd"}},
  };
  for (const auto& output : outputs) {
    // A whole run first, so every other file it makes is there before.
    grow(false);
    const auto first = Run(output.arguments);
    ASSERT_EQ(first.exitCode, 0) << first.errors;
    grow(true);
    const std::string aside = "." + output.earlier[0] + ".romlift-tmp-";
    for (const int signal_number : {SIGINT, SIGTERM, SIGKILL}) {
      SCOPED_TRACE(output.arguments[0] + " " + std::to_string(signal_number));
      for (const auto& name : output.earlier) WriteText(output.folder / name, name);
      const auto before = NamesIn(output.folder);
      std::vector<std::string> arguments;
      for (const auto& argument : output.arguments) arguments.push_back(Expand(argument));
      const pid_t run = Start(arguments, root_ / "stopped.txt");
      ASSERT_GT(run, 0);
      bool writing = false;
      for (int i = 0; i < 100000 && !writing; ++i) {
        for (const auto& name : NamesIn(output.folder)) writing = writing || name == aside;
      }
      ::kill(run, signal_number);
      int status = 0;
      ::waitpid(run, &status, 0);
      ASSERT_TRUE(writing) << ReadText(root_ / "stopped.txt");
      for (const auto& name : output.earlier) EXPECT_EQ(ReadText(output.folder / name), name);
      if (signal_number == SIGKILL) {
        auto left = before;
        left.push_back(aside);
        std::sort(left.begin(), left.end());
        EXPECT_EQ(NamesIn(output.folder), left);
      } else {
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 128 + signal_number);
        EXPECT_EQ(NamesIn(output.folder), before);
      }
    }
    // The next run there removes what the killed one left.
    grow(false);
    const auto again = Run(output.arguments);
    EXPECT_EQ(again.exitCode, 0) << again.errors;
    ExpectNoTemporaryFiles(output.folder);
  }
}

}  // namespace
}  // namespace builder::rlm
