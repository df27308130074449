// rlift-d (and rlift-a beside it where the two differ) as processes on a
// simulated terminal in local mode, with the package in a folder of the
// terminal: which other programs' windows are closed, what a second start
// does while one runs, and what the screens ask of the shell.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/net/tests/net_test_support.h"
#include "client/targets/tests/terminal_process_fixture.h"
#include "platform/device/terminal/agent.h"
#include "platform/device/terminal/cabinet_installer.h"
#include "platform/device/terminal/os_update_library.h"
#include "platform/device/terminal/shell_library.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/tests/ended_process.h"
#include "platform/device/terminal/text.h"

namespace client::targets {
namespace {

namespace terminal = platform::device::terminal;
using client::core::testing::PatternBytes;
using client::core::testing::WriteBytes;

class StagingTerminal : public testing::TerminalProcessFixture {
 protected:
  // A 5.1 terminal holding the package PKG (one OS image) in \Temp\pkg, with
  // the platform's libraries both builds call at the end.
  void MakeTerminal() {
    std::string error;
    profile_.os_major = 5;
    profile_.os_minor = 1;
    ASSERT_TRUE(terminal::Terminal::Create(folder(), profile_, &error)) << error;
    auto device = Open();
    ASSERT_TRUE(device->files().CreateDirectory(L"\\Temp"));
    ASSERT_TRUE(device->files().CreateDirectory(L"\\Temp\\pkg"));
    ASSERT_TRUE(device->files().WriteFile(L"\\Temp\\pkg\\nk.bin", PatternBytes(5000, 'n')));
    ASSERT_TRUE(device->files().WriteFile(L"\\windows\\PKG.txt", "-t0 -fnk.bin -s5000\r\n"));
    ASSERT_TRUE(terminal::OsUpdateLibraryStandIn::Install(device->files(), true, 0));
    terminal::AgentStandIn::Install(device->files(), true, true);
    terminal::ShellLibraryStandIn::Install(device->files(), true, true, 1);
  }

  std::string ExitEvent() {
    std::string exit;
    for (const auto& event : Events()) {
      if (event.source == "rlift" && event.text.starts_with("exit ")) exit = event.text;
    }
    return exit;
  }

  terminal::DeviceProfile profile_ = terminal::DeviceProfile::Default();
};

// Closing applications: which of the other programs' windows each build
// asks to close.  rlift-d leaves alone only the first 23 titles of the
// reference's list; rlift-a leaves the whole list.
struct ClosingCase {
  const char* name;
  const char* program;
  std::set<std::string> closed;
};

const std::vector<std::string> kShortListTitles = {"TalShell",
                                                   "CursorWindow",
                                                   "Pegasus Remote API Server",
                                                   "Taskbar",
                                                   "R17Activity",
                                                   "R17EventMonitorWindow",
                                                   "ReplLog",
                                                   "gweWinCENotify",
                                                   "Default Ime",
                                                   "Desktop",
                                                   "MS_SIPBUTTON",
                                                   "VelTRAK2 CE",
                                                   "VelTRAK2 Synchronize",
                                                   "VelTRAK CE",
                                                   "VelTRAK Synchronize",
                                                   "Programs",
                                                   "NavQUAD CE",
                                                   "Fleet Rollout",
                                                   "ActiveSync",
                                                   "Programmes",
                                                   "Programme",
                                                   "Programas",
                                                   "Programmi"};
// On the reference's list after the 23, and two titles on no list.
const std::vector<std::string> kOtherTitles = {
    "Express Setup Wizard",
    "45Probe",
    "qpn",
    "qpn2",
    "\xe7\xa8\x8b\xe5\xbc\x8f\xe9\x9b\x86",  // the Chinese "Programs"
    "Notepad",
    "Inventory Scanner"};

class Closing : public StagingTerminal, public ::testing::WithParamInterface<ClosingCase> {};

TEST_P(Closing, WindowsAskedToClose) {
  const ClosingCase& c = GetParam();
  for (const auto& title : kShortListTitles) {
    profile_.windows.push_back(
        {terminal::FromUtf8(title), terminal::OtherProgramWindow::Answer::kCloses});
  }
  // The list is read without regard to case.
  profile_.windows.push_back({L"talshell", terminal::OtherProgramWindow::Answer::kCloses});
  for (const auto& title : kOtherTitles) {
    profile_.windows.push_back(
        {terminal::FromUtf8(title), terminal::OtherProgramWindow::Answer::kCloses});
  }
  MakeTerminal();
  const std::string output = Run(c.program, "-pPKG -l -d\\Temp\\pkg -q\\Temp -y0");
  std::set<std::string> closed;
  for (const auto& event : Events()) {
    if (event.source == "rlift" && event.text.starts_with("closed \"")) {
      closed.insert(event.text.substr(8, event.text.size() - 9));
    }
  }
  EXPECT_EQ(closed, c.closed) << output << AllEvents();
}

INSTANTIATE_TEST_SUITE_P(
    Builds, Closing,
    ::testing::Values(ClosingCase{"rlift_d", RLIFT_D_PATH,
                                  std::set<std::string>(kOtherTitles.begin(), kOtherTitles.end())},
                      ClosingCase{"rlift_a", RLIFT_A_PATH, {"Notepad", "Inventory Scanner"}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A second start while the client runs.  rlift-d finds the first
// instance's main window by its class among the terminal's processes,
// whatever the first's file name (every build's main window has the class
// "VZRLIFT"), and brings it to the front; rlift-a finds the first by its
// file name in the process list.  Neither touches anything else, and a
// first instance that is gone blocks nothing.
struct SecondStartCase {
  const char* name;
  const char* program;
  const char* running;       // the executable already running
  const char* window_class;  // of its main window; empty: it has none (yet)
  bool gone;                 // it ended without leaving the process table
  std::string foreground;    // the event that brings the first to the front; empty: it runs
  std::string exit;
};

class SecondStart : public StagingTerminal,
                    public ::testing::WithParamInterface<SecondStartCase> {};

TEST_P(SecondStart, LeavesTheFirstAlone) {
  const SecondStartCase& c = GetParam();
  MakeTerminal();
  // This test process stands for the running client, entered in the
  // terminal's process table as a client enters itself: its file name, then
  // its main window's class and title.
  const std::uint32_t first =
      c.gone ? terminal::testing::EndedProcess() : static_cast<std::uint32_t>(::getpid());
  ASSERT_NE(first, 0u);
  std::filesystem::create_directories(folder() / "processes");
  std::string entry = c.running;
  if (*c.window_class != '\0') {
    entry += std::string("\n") + c.window_class + "\n";
  }
  WriteBytes(folder() / "processes" / std::to_string(first), entry);
  const std::string output = Run(c.program, "-pPKG -l -d\\Temp\\pkg -q\\Temp -y0");
  EXPECT_EQ(ExitEvent(), c.exit) << output << AllEvents();
  bool brought_forward = false;
  bool screen_shown = false;
  bool os_update_called = false;
  for (const auto& event : Events()) {
    brought_forward =
        brought_forward || (!c.foreground.empty() && event.text.starts_with(c.foreground));
    screen_shown = screen_shown || (event.source == "rlift" && event.text.starts_with("status "));
    os_update_called = os_update_called || event.source == "mira";
  }
  if (c.foreground.empty()) {
    EXPECT_TRUE(screen_shown) << AllEvents();
  } else {
    EXPECT_TRUE(brought_forward) << AllEvents();
    EXPECT_FALSE(screen_shown) << AllEvents();
    EXPECT_FALSE(os_update_called) << AllEvents();
    EXPECT_EQ(output.find("Config error"), std::string::npos) << output;
  }
  if (c.gone) {
    EXPECT_FALSE(std::filesystem::exists(folder() / "processes" / std::to_string(first)))
        << "the entry of a process that is gone stays in the table";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Builds, SecondStart,
    ::testing::Values(
        SecondStartCase{"rlift_d", RLIFT_D_PATH, "rlift-d.exe", "VZRLIFT", false,
                        "foreground rlift-d.exe window VZRLIFT", "exit -1"},
        SecondStartCase{"rlift_d_NamesInAnyCase", RLIFT_D_PATH, "RLIFT-D.EXE", "vzrlift", false,
                        "foreground RLIFT-D.EXE window vzrlift", "exit -1"},
        SecondStartCase{"rlift_d_BesideAnotherBuild", RLIFT_D_PATH, "rlift-a.exe", "", false, "",
                        "exit 0"},
        SecondStartCase{"rlift_d_BesideAnotherBuildsMainWindow", RLIFT_D_PATH, "rlift-a.exe",
                        "VZRLIFT", false, "foreground rlift-a.exe window VZRLIFT", "exit -1"},
        SecondStartCase{"rlift_d_FirstUnderAnotherFileName", RLIFT_D_PATH, "update.exe", "VZRLIFT",
                        false, "foreground update.exe window VZRLIFT", "exit -1"},
        SecondStartCase{"rlift_d_SameFileNameWithAnotherWindowClass", RLIFT_D_PATH, "rlift-d.exe",
                        "OtherWnd", false, "", "exit 0"},
        SecondStartCase{"rlift_d_SameFileNameBeforeItsMainWindow", RLIFT_D_PATH, "rlift-d.exe", "",
                        false, "", "exit 0"},
        SecondStartCase{"rlift_d_FirstInstanceGone", RLIFT_D_PATH, "rlift-d.exe", "VZRLIFT", true,
                        "", "exit 0"},
        SecondStartCase{"rlift_a", RLIFT_A_PATH, "rlift-a.exe", "", false, "foreground VZRLIFT",
                        "exit -1"},
        SecondStartCase{"rlift_a_FirstWithItsMainWindow", RLIFT_A_PATH, "rlift-a.exe", "VZRLIFT",
                        false, "foreground rlift-a.exe window VZRLIFT", "exit -1"},
        SecondStartCase{"rlift_a_FirstUnderAnotherFileName", RLIFT_A_PATH, "update.exe", "VZRLIFT",
                        false, "", "exit 0"},
        SecondStartCase{"rlift_a_FirstInstanceGone", RLIFT_A_PATH, "rlift-a.exe", "", true, "",
                        "exit 0"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace client::targets
