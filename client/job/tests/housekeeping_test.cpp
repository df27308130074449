/*
 * Tests how the client reads installed package descriptors (.apd files), removes packages, runs
 * uninstall commands, and performs a full housekeeping pass. DescriptorBytes turns a Descriptor
 * into the byte layout the reader parses. HousekeepingTest writes those bytes under kPackageFolder
 * on the simulated terminal, and installs shell scripts as device programs that record their
 * arguments in args.txt. Environment() combines the file system, the process runner, the trace and
 * a display callback that appends each shown message pair to shown_. Several tests read
 * descriptors back through the literal \application\veltrak\pkg path, so they depend on Install's
 * path reaching the same file.
 */
#include "client/job/housekeeping.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/config/tests/config_fixture.h"
#include "platform/device/terminal/processes.h"
#include "platform/device/terminal/tests/temp_folder.h"

namespace client::core {
namespace {

namespace fs = std::filesystem;
using platform::device::terminal::testing::ReadHostFile;

struct Component {
  std::string serverPath;
  std::string devicePath;
  // Written as single bytes, so values above 255 would be truncated.
  std::uint8_t eraseMode = 0;
  std::uint8_t altStorage = 0;
};

struct Descriptor {
  // With the defaults, Descriptor{} gives a package with version "1.0", no commands, no
  // alternate-storage folder and no components.
  std::string version = "1.0";
  std::string install = "";
  std::string uninstall = "";
  std::string altFolder = "";
  std::vector<Component> components;
};

// A descriptor as the builder writes it.
std::string DescriptorBytes(const Descriptor& d) {
  std::string b;
  // Big-endian: the high byte comes first, so u16(3) writes 00 03 and a count of 2 writes 00 02.
  auto u16 = [&](unsigned v) {
    b.push_back(static_cast<char>(v >> 8));
    b.push_back(static_cast<char>(v & 0xFF));
  };
  // Each text is its bytes followed by one NUL, so an empty text is a single zero byte.
  auto text = [&](const std::string& t) {
    b += t;
    b.push_back('\0');
  };
  u16(3);
  text(d.version);
  b += std::string("\x00\x00\x13\x88", 4);  // total size 5000
  b += std::string("\x01\x00\x01\x00\x01", 5);
  text(d.install);
  text(d.uninstall);
  // The order of the texts decides which header field each value lands in; ReadsHeaderAndEntries
  // checks that the uninstall command and the alternate folder come out in the right fields.
  text("");
  text(d.altFolder);
  // For Descriptor{}, the header ends with "o1\0o2\0o3\0" and then the two-byte count 00 00.
  // Cutting 6 bytes therefore removes the count, "o3\0" and the NUL of "o2". Cutting 1 byte leaves
  // only half of the count.
  for (const char* skipped : {"", "", "APP", "", "r4", "o1", "o2", "o3"}) {
    text(skipped);
  }
  u16(static_cast<unsigned>(d.components.size()));
  for (const auto& c : d.components) {
    text(c.serverPath);
    text(c.devicePath);
    // Each component has a fixed byte 2, its erase mode, three zero bytes and the
    // alternate-storage flag, followed by ten texts. All texts are empty except the third, which
    // is "1234", so the ten texts take 14 bytes.
    b.push_back(2);
    b.push_back(static_cast<char>(c.eraseMode));
    b += std::string("\x00\x00\x00", 3);
    b.push_back(static_cast<char>(c.altStorage));
    for (int i = 0; i < 10; ++i) {
      text(i == 2 ? "1234" : "");
    }
  }
  return b;
}

class HousekeepingTest : public testing::TerminalFixture {
 protected:
  void SetUp() override {
    TerminalFixture::SetUp();
    // This has to follow the base SetUp, because the runner is built from folder_ and from the
    // device's files and events.
    processes_ = std::make_unique<platform::device::terminal::TerminalProcesses>(
        folder_, device_->files(), device_->events());
  }
  const platform::device::terminal::FileSystem& files() { return device_->files(); }
  HousekeepingEnvironment Environment() {
    return HousekeepingEnvironment{files(), *processes_, &trace_,
                                   [this](std::wstring_view a, std::wstring_view b) {
                                     shown_.push_back(std::wstring(a) + L"|" + std::wstring(b));
                                   }};
  }
  void Install(std::wstring_view name, const Descriptor& descriptor) {
    WriteFile(std::wstring(kPackageFolder) + L"\\" + std::wstring(name) + L".apd",
              DescriptorBytes(descriptor));
  }
  bool Installed(std::wstring_view name) {
    return files().Exists(std::wstring(kPackageFolder) + L"\\" + std::wstring(name) + L".apd");
  }
  // A device program that writes its arguments, one a line, to args.txt in
  // the terminal folder and exits with `code`.
  void InstallProgram(std::wstring_view path, int code) {
    // The redirect rewrites args.txt on every run. A run with no arguments leaves the file empty
    // instead of keeping the previous contents.
    WriteFile(path,
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > "
              "\"$ROMLIFT_TERMINAL/args.txt\"\nexit " +
                  std::to_string(code) + "\n");
    // Without the owner execute bit, running the script is expected to fail, as the NotAProgram
    // case shows.
    fs::permissions(*files().Resolve(path), fs::perms::owner_exec, fs::perm_options::add);
  }
  std::string Arguments() { return ReadHostFile(folder_ / "args.txt"); }

  std::unique_ptr<platform::device::terminal::TerminalProcesses> processes_;
  std::vector<std::wstring> shown_;
};

TEST_F(HousekeepingTest, ReadsHeaderAndEntries) {
  Descriptor d;
  d.version = "2.5";
  d.uninstall = "\\windows\\frclient.exe -u";
  d.altFolder = "\\Storage Card";
  d.components = {{"srv/a.exe", "\\Windows\\a.exe", 0, 0}, {"srv/b.dat", "\\Temp\\b.dat", 2, 1}};
  Install(L"APP", d);
  PackageHeader header;
  ASSERT_EQ(ReadPackageHeader(files(), L"\\application\\veltrak\\pkg\\APP.apd", &header), 0);
  EXPECT_EQ(header.version, L"2.5");
  EXPECT_EQ(header.totalSize, 5000u);
  EXPECT_EQ(header.uninstallCommand, L"\\windows\\frclient.exe -u");
  EXPECT_EQ(header.altStorageFolder, L"\\Storage Card");
  EXPECT_EQ(header.componentCount, 2u);

  // Entries are read with the header from ReadPackageHeader, which supplies componentCount.
  auto file = OpenDescriptor(files(), L"\\application\\veltrak\\pkg\\APP.apd");
  ASSERT_TRUE(file);
  PackageEntry entry;
  // The index is zero-based: 1 selects the second component. Index 2 equals componentCount, so it
  // is refused as a format error.
  ASSERT_EQ(ReadPackageEntry(*file, 1, header, &entry), 0);
  EXPECT_EQ(entry.serverPath, L"srv/b.dat");
  EXPECT_EQ(entry.devicePath, L"\\Temp\\b.dat");
  EXPECT_EQ(entry.eraseMode, 2);
  EXPECT_EQ(entry.altStorage(), 1);
  EXPECT_EQ(ReadPackageEntry(*file, 2, header, &entry), kErrDescriptorFormat);
}

struct BadHeaderCase {
  const char* name;
  std::string bytes;
  int expected;
};

// The cases fix the limits: a 31-character version and a 100-character uninstall command are
// accepted, while 32 and 101 characters are refused. CutInVersion keeps only 00 03 '1', so the
// version text "1.0" has no terminator.
std::vector<BadHeaderCase> BadHeaders() {
  std::string good = DescriptorBytes(Descriptor{});
  Descriptor long_version;
  long_version.version = std::string(32, 'v');
  Descriptor long_command;
  long_command.uninstall = std::string(101, 'u');
  Descriptor longest;
  longest.version = std::string(31, 'v');
  longest.uninstall = std::string(100, 'u');
  return {
      {"Empty", "", kErrDescriptorFormat},
      {"CutInVersion", good.substr(0, 3), kErrDescriptorFormat},
      {"CutInSkippedTexts", good.substr(0, good.size() - 6), kErrDescriptorFormat},
      {"CutBeforeCount", good.substr(0, good.size() - 1), kErrDescriptorFormat},
      {"VersionOverItsSlot", DescriptorBytes(long_version), kErrDescriptorFormat},
      {"CommandOverItsSlot", DescriptorBytes(long_command), kErrDescriptorFormat},
      {"LongestThatFit", DescriptorBytes(longest), 0},
  };
}

class BadHeaderTest : public HousekeepingTest,
                      public ::testing::WithParamInterface<BadHeaderCase> {};

TEST_P(BadHeaderTest, RefusesAndLeavesAnEmptyHeader) {
  WriteFile(L"\\application\\veltrak\\pkg\\X.apd", GetParam().bytes);
  PackageHeader header;
  // Pre-filled with "stale", so the check after a refusal shows that the reader clears the header
  // rather than leaving old values.
  header.version = L"stale";
  EXPECT_EQ(ReadPackageHeader(files(), L"\\application\\veltrak\\pkg\\X.apd", &header),
            GetParam().expected);
  if (GetParam().expected != 0) {
    EXPECT_TRUE(header.version.empty());
    EXPECT_TRUE(header.uninstallCommand.empty());
  }
}

// Uses each case's name as the test name, so a failure names the faulty descriptor.
INSTANTIATE_TEST_SUITE_P(Descriptors, BadHeaderTest, ::testing::ValuesIn(BadHeaders()),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(HousekeepingTest, MissingDescriptorIsUnreadable) {
  PackageHeader header;
  EXPECT_EQ(ReadPackageHeader(files(), L"\\application\\veltrak\\pkg\\none.apd", &header),
            kErrDescriptorUnreadable);
  // RemovePackage reports the same unreadable error as ReadPackageHeader when the descriptor file
  // does not exist.
  EXPECT_EQ(RemovePackage(Environment(), kPackageFolder, L"none", 1, true),
            kErrDescriptorUnreadable);
}

struct ModeCase {
  const char* name;
  int mode;
  // Across the three modes, a component with erase mode 2 and no alternate flag is never deleted.
  // Mode 3 deletes only the flagged component and keeps the descriptor.
  std::vector<bool> deleted;  // per component: erase 0, erase 1, erase 2, erase 2 with alt flag
  bool descriptorDeleted;
};

class RemoveModeTest : public HousekeepingTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(RemoveModeTest, DeletesTheComponentsTheModeAsksFor) {
  std::vector<std::wstring> paths = {L"\\Temp\\e0", L"\\Temp\\e1", L"\\Temp\\e2", L"\\Temp\\alt"};
  Descriptor d;
  d.components = {{"s", "\\Temp\\e0", 0, 0},
                  {"s", "\\Temp\\e1", 1, 0},
                  {"s", "\\Temp\\e2", 2, 0},
                  {"s", "\\Temp\\alt", 2, 1}};
  Install(L"APP", d);
  for (const auto& path : paths) {
    WriteFile(path, "x");
  }
  EXPECT_EQ(RemovePackage(Environment(), kPackageFolder, L"APP", GetParam().mode, false), 0);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(!files().Exists(paths[i]), GetParam().deleted[i]) << i;
  }
  EXPECT_EQ(!Installed(L"APP"), GetParam().descriptorDeleted);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RemoveModeTest,
    ::testing::Values(ModeCase{"EraseModeZero", 1, {true, false, false, false}, true},
                      ModeCase{"EraseModeZeroOrOne", 2, {true, true, false, false}, true},
                      ModeCase{"AltStorage", 3, {false, false, false, true}, false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(HousekeepingTest, RemovalNeverReachesOutsideTheTerminal) {
  // The victim lives in the host temp folder. None of the relative, slash-separated or
  // drive-letter device paths may reach it, yet removal still returns 0 and goes on to the
  // in-terminal component and the descriptor.
  fs::path victim = temp_.path() / "victim";
  std::ofstream(victim) << "keep";
  Descriptor d;
  d.components = {{"s", "\\..\\..\\victim", 0, 0},
                  {"s", "/../../victim", 0, 0},
                  {"s", "C:\\victim", 0, 0},
                  {"s", "\\Temp\\mine", 0, 0}};
  WriteFile(L"\\Temp\\mine", "x");
  Install(L"EVIL", d);
  EXPECT_EQ(RemovePackage(Environment(), kPackageFolder, L"EVIL", 1, false), 0);
  EXPECT_EQ(ReadHostFile(victim), "keep");
  EXPECT_FALSE(files().Exists(L"\\Temp\\mine"));
  EXPECT_FALSE(Installed(L"EVIL"));
}

TEST_F(HousekeepingTest, ComponentErrorEndsRemovalButTheDescriptorGoes) {
  Descriptor d;
  d.components = {{"s", "\\Temp\\first", 0, 0}, {"s", "\\Temp\\second", 0, 0}};
  std::string bytes = DescriptorBytes(d);
  WriteFile(L"\\Temp\\first", "x");
  WriteFile(L"\\Temp\\second", "x");
  // The second component takes 2 + 13 + 6 + 14 = 35 bytes. Cutting 30 leaves 's', NUL, '\', 'T',
  // 'e', so its device path breaks off. The first component is already deleted when the error
  // stops the removal, and the descriptor is still removed.
  WriteFile(L"\\application\\veltrak\\pkg\\CUT.apd", bytes.substr(0, bytes.size() - 30));
  EXPECT_EQ(RemovePackage(Environment(), kPackageFolder, L"CUT", 1, false), kErrDescriptorFormat);
  EXPECT_FALSE(files().Exists(L"\\Temp\\first"));
  EXPECT_TRUE(files().Exists(L"\\Temp\\second"));
  EXPECT_FALSE(Installed(L"CUT"));
}

TEST_F(HousekeepingTest, RunCommandPassesArgumentsWithoutAShell) {
  InstallProgram(L"\\windows\\frclient.exe", 0);
  // The command is split at whitespace and the program runs directly. -842 is the value returned
  // on failure, so 0 here means success.
  EXPECT_EQ(RunCommand(*processes_, L"\\windows\\frclient.exe -u", -842), 0);
  EXPECT_EQ(Arguments(), "-u\n");

  fs::path marker = temp_.path() / "marker";
  // The double space yields no empty argument. The quotes join "two words" into one argument, and
  // ';' and "$(id)" arrive as literal text, so the marker file is never created.
  std::wstring hostile =
      L"\\windows\\frclient.exe  -x;touch " + marker.wstring() + L" \"two words\" $(id)";
  EXPECT_EQ(RunCommand(*processes_, hostile, -842), 0);
  EXPECT_EQ(Arguments(), "-x;touch\n" + marker.string() + "\ntwo words\n$(id)\n");
  EXPECT_FALSE(fs::exists(marker));

  EXPECT_EQ(RunCommand(*processes_, L"\\windows\\frclient.exe", -842), 0);
  EXPECT_EQ(Arguments(), "");

  bool started = false;
  // Scans the whole event log for the start of the first call, which is logged with its full
  // command line.
  for (const auto& event : device_->events().ReadAll()) {
    started =
        started || (event.source == "process" && event.text == "start \\windows\\frclient.exe -u");
  }
  EXPECT_TRUE(started);
}

struct RunFailureCase {
  const char* name;
  const wchar_t* command;
};

class RunFailureTest : public HousekeepingTest,
                       public ::testing::WithParamInterface<RunFailureCase> {};

TEST_P(RunFailureTest, GivesTheFailValue) {
  InstallProgram(L"\\windows\\fails.exe", 3);
  // Written without the execute bit, unlike the scripts installed by InstallProgram.
  WriteFile(L"\\windows\\plain.exe", "#!/bin/sh\nexit 0\n");  // not executable
  // Every case returns the fail value: a non-zero exit, a missing file, a file that is not
  // executable, a path that climbs out of the terminal, a host path, and an empty command.
  EXPECT_EQ(RunCommand(*processes_, GetParam().command, -842), -842);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, RunFailureTest,
    ::testing::Values(RunFailureCase{"NonZeroExit", L"\\windows\\fails.exe -u"},
                      RunFailureCase{"Missing", L"\\windows\\none.exe"},
                      RunFailureCase{"NotAProgram", L"\\windows\\plain.exe"},
                      RunFailureCase{"OutsideTheTerminal", L"\\..\\..\\..\\..\\bin\\true"},
                      RunFailureCase{"HostPath", L"/bin/true"}, RunFailureCase{"Empty", L""}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(HousekeepingTest, RemovesOtherAltStoragePackagesAndCopiesTheOwnDescriptor) {
  InstallProgram(L"\\windows\\frclient.exe", 0);
  Descriptor alt;
  alt.altFolder = "\\Storage Card";
  alt.uninstall = "\\windows\\frclient.exe -u";
  alt.components = {{"s", "\\Temp\\other.exe", 0, 0}};
  Descriptor plain;
  plain.components = {{"s", "\\Temp\\plain.exe", 0, 0}};
  Install(L"OTHER", alt);
  Install(L"KEPT", alt);
  Install(L"PLAIN", plain);
  Install(L"MyPkg", alt);
  WriteFile(L"\\Temp\\other.exe", "x");
  WriteFile(L"\\Temp\\plain.exe", "x");
  // The name and the keep list differ in case from the installed descriptors, yet MyPkg and KEPT
  // survive, so the matching ignores case. OTHER has an alternate folder and is on neither list,
  // so it is removed: its uninstall command runs with -u, its component goes, and one removal
  // message is shown.
  state_.removeOtherPackages = true;
  state_.packageName = L"MYPKG";
  state_.keepList = {L"kept", L"mypkg"};
  HousekeepingMemory memory;
  std::wstring copy;
  EXPECT_EQ(HousekeepPackages(Environment(), state_, memory, &copy), 0);
  EXPECT_FALSE(Installed(L"OTHER"));
  EXPECT_FALSE(files().Exists(L"\\Temp\\other.exe"));
  EXPECT_EQ(Arguments(), "-u\n");
  EXPECT_TRUE(Installed(L"KEPT"));
  EXPECT_TRUE(Installed(L"PLAIN"));  // no alternate-storage folder: never removed
  EXPECT_TRUE(files().Exists(L"\\Temp\\plain.exe"));
  EXPECT_TRUE(Installed(L"MyPkg"));
  // The copy takes its name from packageName's spelling, MYPKG, not from the descriptor file's
  // name.
  EXPECT_EQ(copy, L"\\windows\\vztemp\\MYPKG.apx");
  EXPECT_EQ(files().ReadFile(copy), files().ReadFile(L"\\application\\veltrak\\pkg\\MyPkg.apd"));
  EXPECT_EQ(shown_, std::vector<std::wstring>{L"Removing package|OTHER"});
}

// -W deletes the own descriptor in the first run; the retry after a network
// error finds it gone, and must go on rather than report a missing package
// (another installed package makes a missing one an error).
TEST_F(HousekeepingTest, OwnDescriptorDeletedWithWDoesNotFailTheRetry) {
  Install(L"PKG", Descriptor{});
  Install(L"OTHER", Descriptor{});
  state_.packageName = L"PKG";
  state_.deleteOwnDescriptor = true;
  // The same memory object is passed to both runs, so anything the first run records is visible to
  // the retry.
  HousekeepingMemory memory;
  std::wstring copy;
  EXPECT_EQ(HousekeepPackages(Environment(), state_, memory, &copy), 0);
  EXPECT_FALSE(Installed(L"PKG"));
  // An empty copy path shows that no own descriptor was left to copy after it was deleted.
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(HousekeepPackages(Environment(), state_, memory, &copy), 0) << "the retry";
  EXPECT_TRUE(shown_.empty());
  EXPECT_TRUE(Installed(L"OTHER"));
}

TEST_F(HousekeepingTest, MissingOwnPackageFailsOnlyWhenOthersAreInstalled) {
  state_.packageName = L"PKG";
  HousekeepingMemory memory;
  std::wstring copy;
  // With nothing installed at all, a missing own package is not an error and nothing is shown.
  EXPECT_EQ(HousekeepPackages(Environment(), state_, memory, &copy), 0);
  EXPECT_TRUE(shown_.empty());
  Install(L"OTHER", Descriptor{});
  EXPECT_EQ(HousekeepPackages(Environment(), state_, memory, &copy), kErrOwnPackageMissing);
  // The failure shows a fixed message, with the error code in brackets as the second part.
  EXPECT_EQ(shown_, std::vector<std::wstring>{L"Package file does not exist|[-920]"});
}

}  // namespace
}  // namespace client::core
