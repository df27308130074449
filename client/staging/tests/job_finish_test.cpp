// What follows a successful run: the loader hand-off, the agent's job
// completion and the reboot in that order on the terminal's event log, and
// the OS-update request as the platform library receives it.
#include "client/staging/job_finish.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cabinet/tests/support.h"
#include "platform/device/terminal/agent.h"
#include "platform/device/terminal/clock.h"
#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/kernel_io.h"
#include "platform/device/terminal/os_update_library.h"
#include "platform/device/terminal/registry.h"
#include "platform/device/terminal/shell_library.h"
#include "platform/device/terminal/tests/temp_folder.h"

namespace client::staging {
namespace {

namespace terminal = platform::device::terminal;

class FinishFixture : public ::testing::Test {
 protected:
  // The agent and the shell library are installed, with ExitWindowsEx returning 1; SkipCopy and
  // SkipMerge start at 1, so tests can see whether the hand-off clears them.
  FinishFixture()
      : files_(temp_.path() / "fs"),
        events_(temp_.path() / "events.log"),
        agent_(files_, events_),
        kernel_(events_),
        shell_(files_, events_),
        handoff_files_(files_) {
    for (const wchar_t* folder : {L"\\Windows", L"\\Temp"}) files_.CreateDirectory(folder);
    terminal::AgentStandIn::Install(files_, true, true);
    terminal::ShellLibraryStandIn::Install(files_, true, true, 1);
    registry_.SetDword(L"HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\COPYFILES", L"SkipCopy", 1);
    registry_.SetDword(L"HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\REGMERGE", L"SkipMerge", 1);
  }

  LoaderFinish Finish(int run_result, const HandoffRequest& request, bool reboot_at_end) {
    // The restore callback writes a "test" event, so its place among the agent, kernel and shell
    // events can be checked; no trace is given.
    LoaderFinishServices services{
        handoff_files_, agent_, kernel_, shell_, registry_, clock_, [this] {
          events_.Append("test", "system configuration restored");
        }};
    return FinishLoaderHandoff(run_result, request, reboot_at_end, services);
  }

  // "source text" of every event after the test's own setup, in order.
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    for (const auto& event : events_.ReadAll()) out.push_back(event.source + " " + event.text);
    return out;
  }

  terminal::testing::TempFolder temp_;
  terminal::FileSystem files_;
  terminal::EventLog events_;
  terminal::VirtualClock clock_;
  terminal::Registry registry_;
  terminal::AgentStandIn agent_;
  terminal::KernelIoStandIn kernel_;
  terminal::ShellLibraryStandIn shell_;
  TerminalHandoffFiles handoff_files_;
};

// One type-0 OS image and one type-5 application file in \Temp, so the hand-off has an image to
// list and a file to leave out.
const HandoffRequest kOsPackage{L"\\Temp", {{L"nk.bin", 0}, {L"app.car", 5}}, false, false, false,
                                true};

TEST_F(FinishFixture, FilesThenJobCompletionThenTheLoaderRequestThenTheReboot) {
  const auto finish = Finish(0, kOsPackage, true);
  EXPECT_EQ(finish.result, 0);
  EXPECT_TRUE(finish.rebooted);
  // pkgs.lst lists only the type-0 entry, each line ending in CRLF.
  EXPECT_EQ(files_.ReadFile(L"\\Temp\\pkgs.lst"), "nk.bin\r\n");
  EXPECT_EQ(Events(), (std::vector<std::string>{"agent PerformJobCompletion",
                                                "test system configuration restored",
                                                "kernel KernelIoControl 0x01010134 in 01000000",
                                                "shell ExitWindowsEx(2, 0) returns 1",
                                                "shell reboot warm requested by ExitWindowsEx"}));
  // The virtual clock moved by exactly the completion pause, so the pause costs no real time in
  // the test.
  EXPECT_EQ(clock_.Now(), terminal::Milliseconds(kJobCompletionPauseMs));
  // With an OS image in the package, SkipCopy keeps its value of 1.
  EXPECT_EQ(registry_.QueryDword(L"HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\COPYFILES", L"SkipCopy"),
            1u);
}

struct RebootCase {
  const char* name;
  bool library;
  bool with_export;
  std::int32_t result;
  // The kernel's platform reboot is expected only when the shell cannot reboot.
  bool platform_reboot;  // IOCTL_HAL_REBOOT issued
};

class RebootTest : public FinishFixture, public ::testing::WithParamInterface<RebootCase> {};

// The kernel reboot is issued when the shell library is missing, when it lacks ExitWindowsEx, or
// when ExitWindowsEx returns 0.
TEST_P(RebootTest, ThePlatformRebootStandsInForAShellThatCannotReboot) {
  const RebootCase& c = GetParam();
  terminal::ShellLibraryStandIn::Install(files_, c.library, c.with_export, c.result);
  RebootTerminal(shell_, kernel_);
  bool platform_reboot = false;
  for (const auto& call : terminal::KernelIoStandIn::Calls(events_)) {
    platform_reboot |= call.code == terminal::KernelIoStandIn::kIoctlHalReboot;
  }
  EXPECT_EQ(platform_reboot, c.platform_reboot);
}

INSTANTIATE_TEST_SUITE_P(Cases, RebootTest,
                         ::testing::Values(RebootCase{"ShellReboots", true, true, 1, false},
                                           RebootCase{"ShellReturnsZero", true, true, 0, true},
                                           RebootCase{"NoExitWindowsEx", true, false, 1, true},
                                           RebootCase{"NoShellLibrary", false, false, 1, true}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(FinishFixture, WithoutRebootAtEndTheFilesStayAndTheJobFinishes) {
  const auto finish = Finish(0, kOsPackage, false);
  EXPECT_EQ(finish.result, 0);
  EXPECT_FALSE(finish.rebooted);
  EXPECT_TRUE(files_.Exists(L"\\Temp\\ULDRSETTINGS.CFG"));
  // Without the reboot, the settings file stays and only the job completion is logged: no restore,
  // no loader request and no reboot.
  EXPECT_EQ(Events(), std::vector<std::string>{"agent PerformJobCompletion"});
}

TEST_F(FinishFixture, APackageWithoutOsImageClearsSkipCopyAndSkipMergeAndSendsNoLoaderRequest) {
  const auto finish =
      Finish(0, HandoffRequest{L"\\Temp", {{L"app.car", 5}}, false, false, false, true}, true);
  EXPECT_TRUE(finish.rebooted);
  EXPECT_FALSE(files_.Exists(L"\\Temp\\pkgs.lst"));
  EXPECT_EQ(registry_.QueryDword(L"HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\COPYFILES", L"SkipCopy"),
            0u);
  EXPECT_EQ(registry_.QueryDword(L"HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\REGMERGE", L"SkipMerge"),
            0u);
  for (const auto& call : terminal::KernelIoStandIn::Calls(events_)) {
    EXPECT_NE(call.code, kLoaderRequestControl);
  }
}

TEST_F(FinishFixture, AHandoffErrorNeitherCompletesTheJobNorReboots) {
  // A folder at the settings file's path makes its creation fail.
  files_.CreateDirectory(L"\\Temp\\ULDRSETTINGS.CFG");  // the settings file cannot be created
  const auto finish = Finish(0, kOsPackage, true);
  EXPECT_EQ(finish.result, kErrSettingsCreate);
  EXPECT_FALSE(finish.rebooted);
  EXPECT_FALSE(files_.Exists(L"\\Temp\\pkgs.lst"));
  // An empty event log shows that the job completion comes only after the files are written.
  EXPECT_TRUE(Events().empty());

  // The RETRY that writes the files completes the job.
  files_.RemoveDirectory(L"\\Temp\\ULDRSETTINGS.CFG");
  const auto retry = Finish(0, kOsPackage, true);
  EXPECT_EQ(retry.result, 0);
  // A single completion shows that the failed first attempt never completed the job.
  EXPECT_EQ(agent_.CompletionPositions().size(), 1u);
}

TEST_F(FinishFixture, AFailedRunHandsNothingOver) {
  // A failed run's result comes back unchanged, and nothing is written or logged.
  const auto finish = Finish(-813, kOsPackage, true);
  EXPECT_EQ(finish.result, -813);
  EXPECT_FALSE(files_.Exists(L"\\Temp\\pkgs.lst"));
  EXPECT_TRUE(Events().empty());
}

// The OS-update call.
class OsUpdateTest : public FinishFixture {
 protected:
  OsUpdateTest() : library_(files_, events_) {
    // The OS-update library is present and its call returns 7, which CallOsUpdate must pass back
    // as its result.
    terminal::OsUpdateLibraryStandIn::Install(files_, true, 7);
  }
  void Entry(std::wstring name, std::int32_t type) {
    // Appends at entryCount, so entries keep the order the test gives them.
    state_.entries[state_.entryCount++] = {std::move(name), 1, type};
  }

  // The request decoded by Python's struct, as a peer reads the layout.
  std::string Decoded() const {
    // Reads two little-endian 32-bit values at offset 0 and a UTF-16LE path from the 2084 bytes
    // after them, cut at the first NUL; it prints the file length, both values and the path.
    const std::string script =
        "import struct,sys\n"
        "b=open(sys.argv[1],'rb').read()\n"
        "a,c=struct.unpack_from('<II',b,0)\n"
        "p=b[8:8+2084].decode('utf-16-le').split('\\x00')[0]\n"
        "print(len(b),a,c,p,sep='|')\n";
    auto run = cabinet::testing::RunProgram("/usr/bin/python3",
                                            {"-c", script, library_.RequestFile().string()});
    EXPECT_EQ(run.exit_code, 0);
    return run.out;
  }

  terminal::OsUpdateLibraryStandIn library_;
  core::ClientState state_;
};

TEST_F(OsUpdateTest, TheRequestNamesTheFirstOsImageInTheDownloadFolder) {
  state_.garDir = L"\\Temp\\dl";
  Entry(L"app.cab", 5);
  Entry(L"nk.bin", 0);
  Entry(L"nk2.bin", 0);
  EXPECT_EQ(CallOsUpdate(0, state_, library_), 7);
  // 2092 is 8+2084, so the file length and both header values equal the whole request size.
  // nk.bin, the first type-0 entry, is named even after a non-image entry, and nk2.bin is not.
  EXPECT_EQ(Decoded(), "2092|2092|2092|\\Temp\\dl\\nk.bin\n");
}

TEST_F(OsUpdateTest, LocalModeNamesTheImageWhereItLies) {
  state_.networkMode = false;
  state_.garDir = L"\\Temp";
  state_.downloadDir = L"\\Storage Card";
  Entry(L"nk.bin", 0);
  EXPECT_EQ(CallOsUpdate(0, state_, library_), 7);
  // In local mode the image is named below downloadDir, not garDir.
  EXPECT_EQ(Decoded(), "2092|2092|2092|\\Storage Card\\nk.bin\n");
}

TEST_F(OsUpdateTest, EmptyDownloadFolderIsTheRoot) {
  Entry(L"nk.bin", 0);
  EXPECT_EQ(CallOsUpdate(0, state_, library_), 7);
  // With the state's default folder, the image is named right below the root.
  EXPECT_EQ(Decoded(), "2092|2092|2092|\\nk.bin\n");
}

TEST_F(OsUpdateTest, APackageWithoutOsImageMakesNoCallAndAFailedRunNone) {
  Entry(L"app.cab", 5);
  // Without a type-0 entry no call is made and the result is 0; a failed run keeps its own code,
  // and no library event is logged.
  EXPECT_EQ(CallOsUpdate(0, state_, library_), 0);
  Entry(L"nk.bin", 0);
  EXPECT_EQ(CallOsUpdate(-908, state_, library_), -908);
  EXPECT_TRUE(Events().empty());
  terminal::OsUpdateLibraryStandIn::Install(files_, true, -5);
  // A failing library result of -5 becomes CallOsUpdate's result.
  EXPECT_EQ(CallOsUpdate(0, state_, library_), -5);
}

}  // namespace
}  // namespace client::staging
