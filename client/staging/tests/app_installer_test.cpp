// The application package installer from the package's side: CAB files as
// the cabinet installer is asked to install them, CAR archives made by gcab
// and the public LZX cabinets, each installed tree held against cabextract.
#include "client/staging/app_installer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cabinet/tests/cab_writer.h"
#include "cabinet/tests/support.h"
#include "platform/device/terminal/cabinet_installer.h"
#include "platform/device/terminal/clock.h"
#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/processes.h"
#include "platform/device/terminal/tests/temp_folder.h"
#include "platform/device/terminal/text.h"

namespace client::staging {
namespace {

namespace fs = std::filesystem;
namespace terminal = platform::device::terminal;
namespace cabtest = cabinet::testing;

class InstallerTest : public ::testing::Test {
 protected:
  // Every device path resolves below temp_/fs, and the installer's trace lines are collected in
  // trace_ so tests can inspect them; the 30-second installer limit can be lowered per test
  // through env_.
  InstallerTest()
      : files_(temp_.path() / "fs"),
        events_(temp_.path() / "events.log"),
        processes_(temp_.path(), files_, events_),
        env_{files_, processes_, clock_, std::chrono::seconds(30),
             [this](const std::string& line) { trace_.push_back(line); }} {
    // \Windows holds the cabinet installer program and \Temp the staged packages. The agent's
    // folder below \Application is left out of every InstalledTree comparison.
    for (const wchar_t* folder : {L"\\Windows", L"\\Temp", L"\\Application\\veltrak\\pkg"}) {
      files_.CreateDirectory(folder);
    }
    // Without this program every CAB case would fail to start, which is the case
    // AMissingCabinetInstallerCannotBeStarted tests.
    EXPECT_TRUE(terminal::CabinetInstallerStandIn::Install(files_, WCELOAD_STANDIN_PATH));
  }

  // Resolve's result is used without a check, so only device paths the file system resolves may be
  // passed.
  fs::path Host(std::wstring_view device_path) const { return *files_.Resolve(device_path); }

  // Every file below \Application but the agent's folder, by relative host
  // path, with its bytes.
  std::map<std::string, std::string> InstalledTree() const {
    std::map<std::string, std::string> tree;
    const fs::path root = Host(L"\\Application");
    for (const auto& item : fs::recursive_directory_iterator(root)) {
      const std::string relative = fs::relative(item.path(), root).generic_string();
      // rfind with position 0 is a prefix test: "veltrak" and everything below it are skipped.
      if (relative.rfind("veltrak", 0) == 0) continue;
      // Folders are recorded as "<folder>", so empty folders and the folder structure take part in
      // the comparison too.
      tree[relative] =
          item.is_directory() ? "<folder>" : terminal::testing::ReadHostFile(item.path());
    }
    return tree;
  }

  // The tree cabextract makes of the same archive.
  std::map<std::string, std::string> PeerTree(const fs::path& archive) const {
    const fs::path out = temp_.path() / "peer";
    // Clearing the output first keeps a previous archive's files out of this archive's tree.
    fs::remove_all(out);
    fs::create_directories(out);
    auto run = cabtest::RunProgram(cabtest::FindOnPath("cabextract"),
                                   {"-q", "-d", out.string(), archive.string()});
    EXPECT_EQ(run.exit_code, 0) << archive;
    std::map<std::string, std::string> tree;
    for (const auto& item : fs::recursive_directory_iterator(out)) {
      tree[fs::relative(item.path(), out).generic_string()] =
          item.is_directory() ? "<folder>" : terminal::testing::ReadHostFile(item.path());
    }
    return tree;
  }

  // Copies a host file into \Temp under the given device name, overwriting any earlier copy; the
  // name's extension is what the installer goes by, as the .zip and .gar cases show.
  std::wstring Stage(const fs::path& host_file, std::wstring device_name) {
    const std::wstring path = L"\\Temp\\" + device_name;
    fs::copy_file(host_file, Host(path), fs::copy_options::overwrite_existing);
    return path;
  }

  // Writes cabinets built in memory by the test, so file names the real tools would refuse can be
  // tried.
  std::wstring StageBytes(const cabtest::Bytes& bytes, std::wstring device_name) {
    const std::wstring path = L"\\Temp\\" + device_name;
    cabtest::WriteHostFile(Host(path), bytes);
    return path;
  }

  // The members are built in this order: temp_ must exist before the folders below it, and env_
  // comes last because it refers to files_, processes_ and clock_.
  terminal::testing::TempFolder temp_;
  terminal::FileSystem files_;
  terminal::EventLog events_;
  terminal::TerminalProcesses processes_;
  terminal::VirtualClock clock_;
  std::vector<std::string> trace_;
  AppInstallerEnvironment env_;
};

// CAB files: the cabinet installer's command line and its exit code.
struct CabCase {
  const char* name;
  const wchar_t* path;
  // The exit code the scripted cabinet installer returns; result is what InstallAppPackage must
  // give.
  std::uint32_t installer_exit;
  int result;
  const char* command_line;  // nullptr: the installer must not start
};

class CabInstallTest : public InstallerTest, public ::testing::WithParamInterface<CabCase> {};

// The check gives 0 whenever the installer would start, even when the install then fails
// (InstallerFails: check 0, install 5); when the installer cannot start, the check already gives
// the refusal.
TEST_P(CabInstallTest, TheCabinetInstallerGetsOneQuotedPathAndItsCodeIsTheResult) {
  const CabCase& c = GetParam();
  ASSERT_TRUE((terminal::CabinetInstallerScript{c.installer_exit, 0}.Save(temp_.path())));
  // The file holds only the cabinet signature, because the installer is handed only the path.
  files_.WriteFile(c.path, "MSCF");
  EXPECT_EQ(CheckAppPackage(env_, c.path), c.command_line ? 0 : c.result);
  EXPECT_EQ(InstallAppPackage(env_, c.path), c.result);
  // The command lines come back from the event log, so each case also proves the installer started
  // exactly once, or not at all.
  auto lines = terminal::CabinetInstallerStandIn::CommandLines(events_);
  if (c.command_line == nullptr) {
    EXPECT_TRUE(lines.empty());
  } else {
    EXPECT_EQ(lines, std::vector<std::string>{c.command_line});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CabInstallTest,
    ::testing::Values(
        CabCase{"Installed", L"\\Temp\\pkg.cab", 0, 0,
                "/delete 1 /noui /nouninstall \"\\Temp\\pkg.cab\""},
        CabCase{"UpperCase", L"\\Temp\\APP.CAB", 0, 0,
                "/delete 1 /noui /nouninstall \"\\Temp\\APP.CAB\""},
        CabCase{"BlankInPath", L"\\Temp\\my app.cab", 0, 0,
                "/delete 1 /noui /nouninstall \"\\Temp\\my app.cab\""},
        CabCase{"InstallerFails", L"\\Temp\\pkg.cab", 5, 5,
                "/delete 1 /noui /nouninstall \"\\Temp\\pkg.cab\""},
        CabCase{"QuoteWouldAddSwitches", L"\\Temp\\x\" /askdest \"y.cab", 0, kInstallCannotStart,
                nullptr},
        CabCase{"ZipIsNoPackage", L"\\Temp\\pkg.zip", 0, kInstallUnknownKind, nullptr},
        CabCase{"GarIsNoPackage", L"\\Temp\\app.gar", 0, kInstallUnknownKind, nullptr}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(InstallerTest, AMissingCabinetInstallerCannotBeStarted) {
  files_.DeleteFile(terminal::CabinetInstallerStandIn::kProgramPath);
  files_.WriteFile(L"\\Temp\\pkg.cab", "MSCF");
  EXPECT_EQ(CheckAppPackage(env_, L"\\Temp\\pkg.cab"), kInstallCannotStart);
  EXPECT_EQ(InstallAppPackage(env_, L"\\Temp\\pkg.cab"), kInstallCannotStart);
}

TEST_F(InstallerTest, AnInstallerThatNeverEndsIsGivenUpAfterTheLimit) {
  // With a 200 ms limit the installer is given up rather than awaited; the real-time bound of 20
  // seconds shows that the wait ended early.
  ASSERT_TRUE((terminal::CabinetInstallerScript{0, 60000}.Save(temp_.path())));
  env_.installer_limit = std::chrono::milliseconds(200);
  files_.WriteFile(L"\\Temp\\pkg.cab", "MSCF");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(InstallAppPackage(env_, L"\\Temp\\pkg.cab"), kInstallNoExitCode);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  std::vector<std::string> process_events;
  for (const auto& event : events_.ReadAll()) {
    if (event.source == "process") process_events.push_back(event.text);
  }
  ASSERT_FALSE(process_events.empty());
  // The last process event must be the kill of the installer program, under its lower-case path.
  EXPECT_EQ(process_events.back(), "killed \\windows\\wceload.exe");
}

// CAR archives made by gcab from a folder tree, as the builder's CAR tool
// stores them: names with folders, unpacked below \Application.
TEST_F(InstallerTest, CarFromGcabCreatesItsFoldersAndMatchesCabextract) {
  const std::string gcab = cabtest::FindOnPath("gcab");
  // The test fails rather than skips without gcab, because the CAR path is not covered anywhere
  // else here.
  ASSERT_FALSE(gcab.empty()) << "gcab is needed (.ci/packages.d/cabinet.txt)";
  const fs::path source = temp_.path() / "src";
  fs::create_directories(source / "bin");
  fs::create_directories(source / "data" / "sub");
  // 70003 bytes is more than two cabinet data blocks of 32768 bytes each, so this file spans three
  // blocks.
  std::ofstream(source / "bin" / "tool.exe") << std::string(70000, 'T') << "end";
  std::ofstream(source / "data" / "sub" / "x.dat") << "settings\r\n";
  std::ofstream(source / "readme.txt") << "hello";
  const fs::path archive = temp_.path() / "app.car";
  // The archive is built twice with the same files, once stored and once with -z (MSZIP).
  for (bool compressed : {false, true}) {
    fs::remove(archive);
    std::vector<std::string> args = {"-c"};
    if (compressed) args.push_back("-z");
    for (const char* name : {"bin/tool.exe", "data/sub/x.dat", "readme.txt"}) args.push_back(name);
    // The archive path is inserted just before the three names: for {"-c", a, b, c} the index is
    // 4-3=1, and for {"-c","-z", a, b, c} it is 5-3=2.
    args.insert(args.begin() + static_cast<long>(args.size() - 3), archive.string());
    auto made = cabtest::RunProgram(gcab, args, source);
    ASSERT_EQ(made.exit_code, 0);
    // The mixed-case extension is still taken as a CAR.
    const std::wstring path = Stage(archive, L"App.Car");
    if (compressed) {
      // MSZIP is not read here: the install fails without clearing anything.
      EXPECT_EQ(InstallAppPackage(env_, path), kInstallCannotExtract);
      continue;
    }
    EXPECT_EQ(CheckAppPackage(env_, path), 0);
    ASSERT_EQ(InstallAppPackage(env_, path), 0);
    auto installed = InstalledTree();
    EXPECT_EQ(installed, PeerTree(archive));
    // Both the sub-folders and their parent must appear as folders, not just the files in them.
    EXPECT_EQ(installed["bin"], "<folder>");
    EXPECT_EQ(installed["data/sub"], "<folder>");
  }
}

TEST_F(InstallerTest, PublicLzxCabinetsInstallAsCabextractReadsThem) {
  const fs::path fixtures = cabtest::FixtureDir();
  // The public fixtures are optional, so the test skips rather than fails when they are absent.
  if (fixtures.empty()) GTEST_SKIP() << "shared/fixtures/cab is not beside this checkout";
  for (const char* name : {"large-files-cab.cab", "dir.cab", "simple.cab"}) {
    // Each fixture starts from an empty \Application, so one fixture's files are never compared
    // with another's.
    fs::remove_all(Host(L"\\Application"));
    files_.CreateDirectory(L"\\Application");
    // Each fixture is staged with a .car name, so these .cab files take the CAR extraction path,
    // not the cabinet installer.
    const std::wstring path = Stage(fixtures / name, L"fixture.car");
    ASSERT_EQ(InstallAppPackage(env_, path), 0) << name;
    EXPECT_EQ(InstalledTree(), PeerTree(fixtures / name)) << name;
  }
}

TEST_F(InstallerTest, ANameLeavingTheApplicationFolderRefusesTheArchiveBeforeAnythingIsMade) {
  cabtest::CabSpec spec;
  // Only the middle name leaves \Application. ok\first.txt is listed before it, yet it must not
  // exist afterwards, so every name is checked before anything is written.
  spec.files = {{"ok\\first.txt", {'1'}}, {"..\\Windows\\evil.exe", {'2'}}, {"last.txt", {'3'}}};
  const std::wstring path = StageBytes(cabtest::BuildCabinet(spec), L"bad.car");
  EXPECT_EQ(CheckAppPackage(env_, path), kInstallCannotExtract);
  EXPECT_EQ(InstallAppPackage(env_, path), kInstallCannotExtract);
  EXPECT_TRUE(InstalledTree().empty());
  // The escaping name must not have been written outside \Application either.
  EXPECT_FALSE(files_.Exists(L"\\Windows\\evil.exe"));

  const fs::path fixtures = cabtest::FixtureDir();
  if (!fixtures.empty()) {
    // Its folder counts no data block, so the cabinet is refused before any
    // name is looked at.
    const std::wstring hostile = Stage(fixtures / "dirwalk-vulns.cab", L"dirwalk.car");
    EXPECT_EQ(InstallAppPackage(env_, hostile), kInstallCannotOpenCar);
    EXPECT_TRUE(InstalledTree().empty());
  }
}

TEST_F(InstallerTest, AFailedThirdFileLeavesTheFirstTwoAndGivesMinus5) {
  cabtest::CabSpec spec;
  // The files are written in archive order, and extraction stops at the first failure.
  spec.files = {{"a.txt", {'a'}}, {"sub\\b.txt", {'b'}}, {"c.txt", {'c'}}, {"d.txt", {'d'}}};
  const std::wstring path = StageBytes(cabtest::BuildCabinet(spec), L"three.car");
  // Where the third file goes a folder stands: it cannot be written.
  files_.CreateDirectory(L"\\Application\\c.txt");
  EXPECT_EQ(InstallAppPackage(env_, path), kInstallCannotExtract);
  auto installed = InstalledTree();
  EXPECT_EQ(installed["a.txt"], "a");
  EXPECT_EQ(installed["sub/b.txt"], "b");
  // There is no rollback, so a.txt and sub/b.txt stay, and d.txt after the failure is never
  // written.
  EXPECT_EQ(installed.count("d.txt"), 0u);
}

TEST_F(InstallerTest, ACarThatDoesNotOpenIsMinus4AndChangesNothing) {
  // A missing file and a file that is not a cabinet both fail the same way, at check and at
  // install alike.
  EXPECT_EQ(InstallAppPackage(env_, L"\\Temp\\missing.car"), kInstallCannotOpenCar);
  files_.WriteFile(L"\\Temp\\notacab.car", "this is text");
  EXPECT_EQ(CheckAppPackage(env_, L"\\Temp\\notacab.car"), kInstallCannotOpenCar);
  EXPECT_EQ(InstallAppPackage(env_, L"\\Temp\\notacab.car"), kInstallCannotOpenCar);
  // A name longer than the installer's 520-character buffer: the reader
  // refuses the cabinet as it opens it.
  cabtest::CabSpec long_name;
  // short.txt comes first and is still absent afterwards, so the refusal happens as the cabinet
  // opens, before anything is written.
  long_name.files = {{"short.txt", {'s'}}, {std::string(600, 'n'), {'l'}}};
  EXPECT_EQ(InstallAppPackage(env_, StageBytes(cabtest::BuildCabinet(long_name), L"long.car")),
            kInstallCannotOpenCar);
  EXPECT_TRUE(InstalledTree().empty());
}

struct FolderCase {
  const char* name;
  const wchar_t* path;
  int result;
  // Folders that must exist after the call; an empty list checks only the result.
  std::vector<const wchar_t*> made;
};

class CreatePathFoldersTest : public InstallerTest,
                              public ::testing::WithParamInterface<FolderCase> {};

TEST_P(CreatePathFoldersTest, MakesEveryMissingFolderOfTheFolderPart) {
  const FolderCase& c = GetParam();
  // \Temp\file gives AFileInTheWay a plain file where a folder is needed.
  files_.WriteFile(L"\\Temp\\file", "x");
  EXPECT_EQ(CreatePathFolders(files_, c.path), c.result);
  for (const wchar_t* folder : c.made) {
    EXPECT_TRUE(files_.IsDirectory(folder)) << terminal::ToUtf8(folder);
  }
}

// Only the part up to the last backslash is made: x.dat is not created, and a trailing backslash
// (FolderOnly) makes the last part a folder. A name without a backslash gives 0 and makes nothing,
// and "\.." above the root gives kErrFolderCreate.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreatePathFoldersTest,
    ::testing::Values(FolderCase{"Nested",
                                 L"\\Application\\data\\sub\\x.dat",
                                 0,
                                 {L"\\Application\\data", L"\\Application\\data\\sub"}},
                      FolderCase{"FolderOnly", L"\\Application\\bin\\", 0, {L"\\Application\\bin"}},
                      FolderCase{"Existing", L"\\Temp\\x.txt", 0, {L"\\Temp"}},
                      FolderCase{"NoFolderPart", L"name.txt", 0, {}},
                      FolderCase{"AFileInTheWay", L"\\Temp\\file\\sub\\x", kErrFolderCreate, {}},
                      FolderCase{"LeavesTheTerminal", L"\\..\\outside\\x", kErrFolderCreate, {}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace client::staging
