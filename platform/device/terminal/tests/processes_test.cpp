/*
 * Checks that TerminalProcesses runs a program from the simulated device file system and logs it.
 * The fixture builds the file system and event log under a temp folder and makes the Windows
 * folder. The test writes a shell script there, marks it executable on the host, and starts it by
 * a device path. It then expects the script's exit status from Wait and exactly two log lines, one
 * for the start and one for the exit.
 */
#include "platform/device/terminal/processes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/tests/temp_folder.h"

namespace platform::device::terminal {
namespace {

class ProcessesTest : public ::testing::Test {
 protected:
  ProcessesTest()
      : files_(temp_.path() / "fs"),
        events_(temp_.path() / "events.log"),
        processes_(temp_.path(), files_, events_) {
    std::filesystem::create_directories(temp_.path() / "fs" / "Windows");
  }
  testing::TempFolder temp_;
  FileSystem files_;
  EventLog events_;
  TerminalProcesses processes_;
};

TEST_F(ProcessesTest, StartAndExitAreLoggedWithTheExitCode) {
  ASSERT_TRUE(files_.WriteFile(L"\\Windows\\tool.exe", "#!/bin/sh\nexit 7\n"));
  std::filesystem::permissions(temp_.path() / "fs" / "Windows" / "tool.exe",
                               std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  // The path differs in case from the file written, so lookup ignores case, while the log keeps
  // the path as given; arguments are joined with single spaces, so "a b" and "c" read back as "a b
  // c".
  auto process = processes_.Start(L"\\windows\\TOOL.exe", {L"a b", L"c"});
  ASSERT_TRUE(process);
  EXPECT_EQ(process->Wait(), 7u);
  auto events = events_.ReadAll();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].text, "start \\windows\\TOOL.exe a b c");
  EXPECT_EQ(events[1].text, "exit \\windows\\TOOL.exe 7");
}

}  // namespace
}  // namespace platform::device::terminal
