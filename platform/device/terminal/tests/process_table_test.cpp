// The terminal's process table as separate processes of one terminal see it:
// each enters itself and its main window, a program one of them starts is
// there while it runs, and whatever a process that has gone left behind is
// passed over.
#include "platform/device/terminal/process_table.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/device/terminal/applications.h"
#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/processes.h"
#include "platform/device/terminal/tests/ended_process.h"
#include "platform/device/terminal/tests/temp_folder.h"
#include "platform/device/terminal/text.h"
#include "platform/device/terminal/toolhelp.h"

namespace platform::device::terminal {
namespace {

// An entry as another process writes it: file name, then window class and
// title when it has a window.
void WriteEntry(const std::filesystem::path& folder, std::uint32_t id, const std::string& text) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / std::to_string(id)) << text;
}

class ProcessTableTest : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return FolderProcessTable::OfTerminal(temp_.path()); }

  testing::TempFolder temp_;
};

struct WindowCase {
  const char* name;
  const char* other_entry;  // what the other process wrote
  bool other_gone;
  const wchar_t* looked_for;
  std::optional<std::wstring> found_exe;  // nothing: not found
};

class FindWindowAcrossProcesses : public ProcessTableTest,
                                  public ::testing::WithParamInterface<WindowCase> {};

TEST_P(FindWindowAcrossProcesses, FindsOnlyALiveProcessesWindowOfThatClass) {
  const WindowCase& c = GetParam();
  // The other process is this test's parent: a host process that runs.
  const std::uint32_t other =
      c.other_gone ? testing::EndedProcess() : static_cast<std::uint32_t>(::getppid());
  ASSERT_NE(other, 0u);
  WriteEntry(folder(), other, c.other_entry);
  FolderProcessTable own(folder());
  ASSERT_TRUE(own.Register(L"rlift-d.exe"));

  auto found = own.FindWindowByClass(c.looked_for);
  ASSERT_EQ(found.has_value(), c.found_exe.has_value());
  if (found) {
    EXPECT_EQ(found->id, other);
    EXPECT_EQ(found->exe, *c.found_exe);
  }
  if (c.other_gone) {
    EXPECT_FALSE(std::filesystem::exists(folder() / std::to_string(other)));
    ASSERT_EQ(own.Snapshot().processes.size(), 1u);
    EXPECT_EQ(own.Snapshot().processes[0].exe, L"rlift-d.exe");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, FindWindowAcrossProcesses,
    ::testing::Values(
        WindowCase{"main_window", "rlift-d.exe\nVZRLIFT\n", false, L"VZRLIFT", L"rlift-d.exe"},
        WindowCase{"class_in_any_case", "rlift-d.exe\nVZRLIFT\nRLIFT\n", false, L"vzrlift",
                   L"rlift-d.exe"},
        WindowCase{"under_another_file_name", "update.exe\nVZRLIFT\n", false, L"VZRLIFT",
                   L"update.exe"},
        WindowCase{"same_name_other_class", "rlift-d.exe\nOtherWnd\n", false, L"VZRLIFT",
                   std::nullopt},
        WindowCase{"no_window_yet", "rlift-d.exe", false, L"VZRLIFT", std::nullopt},
        WindowCase{"empty_class_finds_nothing", "rlift-d.exe\nVZRLIFT\n", false, L"", std::nullopt},
        WindowCase{"process_gone", "rlift-d.exe\nVZRLIFT\n", true, L"VZRLIFT", std::nullopt}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(ProcessTableTest, AProcessShowsItsWindowOnlyWhileItHasOne) {
  FolderProcessTable own(folder());
  FolderProcessTable reader(folder());           // another process's view of the same table
  ASSERT_FALSE(own.SetWindow(L"VZRLIFT", L""));  // not entered yet
  ASSERT_TRUE(own.Register(L"rlift-c.exe"));
  EXPECT_FALSE(reader.FindWindowByClass(L"VZRLIFT"));
  ASSERT_TRUE(own.SetWindow(L"VZRLIFT", L"RLIFT v 0.78\nBl6"));
  auto found = reader.FindWindowByClass(L"VZRLIFT");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->exe, L"rlift-c.exe");
  EXPECT_EQ(found->window_title, L"RLIFT v 0.78 Bl6");  // one line
  ASSERT_TRUE(own.SetWindow(L"", L""));
  EXPECT_FALSE(reader.FindWindowByClass(L"VZRLIFT"));
  ASSERT_EQ(reader.Snapshot().processes.size(), 1u);
  EXPECT_EQ(reader.Snapshot().processes[0].exe, L"rlift-c.exe");
}

TEST_F(ProcessTableTest, AnEntryGoesWithItsProcessObject) {
  {
    FolderProcessTable own(folder());
    ASSERT_TRUE(own.Register(L"rlift-f.exe"));
    EXPECT_EQ(FolderProcessTable(folder()).Snapshot().processes.size(), 1u);
  }
  EXPECT_TRUE(FolderProcessTable(folder()).Snapshot().processes.empty());
}

TEST_F(ProcessTableTest, AStartedProgramIsInTheTableWhileItRuns) {
  FileSystem files(temp_.path() / "fs");
  EventLog events(temp_.path() / "events.log");
  std::filesystem::create_directories(temp_.path() / "fs" / "Windows");
  // It waits until the test has looked, then ends.
  ASSERT_TRUE(files.WriteFile(L"\\Windows\\updater.exe",
                              "#!/bin/sh\nwhile [ ! -e \"$1\" ]; do sleep 0.01; done\n"));
  std::filesystem::permissions(temp_.path() / "fs" / "Windows" / "updater.exe",
                               std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  TerminalProcesses programs(temp_.path(), files, events);
  const std::filesystem::path looked = temp_.path() / "looked";
  auto process = programs.Start(L"\\windows\\updater.exe", {looked.wstring()});
  ASSERT_TRUE(process);
  FolderProcessTable table(folder());
  auto running = table.Snapshot().processes;
  std::ofstream(looked).put('x');
  EXPECT_EQ(process->Wait(), 0u);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].exe, L"updater.exe");  // its device file name
  EXPECT_TRUE(table.Snapshot().processes.empty());
}

TEST_F(ProcessTableTest, AStartedClientKeepsTheEntryItMadeItself) {
  // The child entered itself (with its window) before its starter came to it.
  FolderProcessTable table(folder());
  const std::uint32_t child = static_cast<std::uint32_t>(::getppid());
  WriteEntry(folder(), child, "rlift-f.exe\nVZRLIFT\n");
  EXPECT_FALSE(table.Enter(child, L"RLIFT-F.EXE"));
  auto found = table.FindWindowByClass(L"VZRLIFT");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->exe, L"rlift-f.exe");
  table.Remove(child);
  EXPECT_TRUE(table.Snapshot().processes.empty());
}

// The applications a client simulates and the terminal's other processes
// in one view: toolhelp walks both, FindWindow finds either, and bringing
// another process's window forward is in the event log.
TEST_F(ProcessTableTest, ApplicationsSeeTheTerminalsOtherProcessesAfterTheirOwn) {
  EventLog events(temp_.path() / "events.log");
  SimulatedClock clock{SimulatedClock::WallTime::kStands};
  ClockThread main{clock};
  main.Bind();
  DeviceApplications applications(&events, clock);
  applications.Launch({L"AlertTray.exe", L"AlertTrayWnd", CloseAnswer::kCloses, {}, {}});
  FolderProcessTable table(folder());
  ASSERT_TRUE(table.Register(L"rlift-c.exe"));
  const std::uint32_t other = static_cast<std::uint32_t>(::getppid());
  WriteEntry(folder(), other, "update.exe\nVZRLIFT\n");

  EXPECT_EQ(applications.FindWindowByClass(L"VZRLIFT"), 0u);  // not given the table yet
  applications.SeeTerminalProcesses(&table);
  auto snapshot = CreateToolhelp32Snapshot(applications, TH32CS_SNAPPROCESS, 0);
  ASSERT_TRUE(snapshot);
  PROCESSENTRY32 entry;
  entry.dwSize = sizeof entry;
  std::vector<std::wstring> names;
  for (bool more = snapshot->Process32First(&entry); more; more = snapshot->Process32Next(&entry)) {
    names.push_back(ExeFileOf(entry));
  }
  std::vector<std::wstring> expected{L"AlertTray.exe"};
  for (const auto& process : table.Snapshot().processes) {
    expected.push_back(process.exe);
  }
  EXPECT_EQ(names, expected);

  const std::uint32_t found = applications.FindWindowByClass(L"vzrlift");
  EXPECT_EQ(found, other);
  applications.SetForegroundWindow(found);
  const auto logged = events.ReadAll();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().text, "foreground update.exe window VZRLIFT at 0 ms");
  EXPECT_NE(applications.FindWindowByClass(L"AlertTrayWnd"), other);
  EXPECT_NE(applications.FindWindowByClass(L"AlertTrayWnd"), 0u);
}

}  // namespace
}  // namespace platform::device::terminal

namespace platform::device::terminal {
namespace {

// The one instance of a program: of two processes that enter themselves
// under its name, the first claims it and keeps it while its table object
// lives; the second is not entered, so the first does not count it.  An
// entry that stands without a claim still counts.
TEST_F(ProcessTableTest, OneInstanceIsClaimedAndTheSecondStartIsNotEntered) {
  auto first = std::make_unique<FolderProcessTable>(folder());
  FolderProcessTable second(folder());
  FolderProcessTable other_program(folder());
  ASSERT_TRUE(first->Register(L"rlift-f.exe"));
  EXPECT_FALSE(second.Register(L"RLIFT-F.EXE"));
  EXPECT_FALSE(first->AnotherInstanceRuns(first->Snapshot(), L"rlift-f.exe"));
  EXPECT_TRUE(second.AnotherInstanceRuns(second.Snapshot(), L"rlift-f.exe"));
  EXPECT_FALSE(first->AnotherInstanceRuns(first->Snapshot(), L"rlift-f.exe"))
      << "the claim is kept";
  EXPECT_FALSE(other_program.AnotherInstanceRuns(other_program.Snapshot(), L"rlift-b.exe"));
  // Lock files are no entries.
  const auto entries = FolderProcessTable(folder()).Snapshot().processes;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].exe, L"rlift-f.exe");
  // Another process of the name that stands in the table without a claim.
  WriteEntry(folder(), static_cast<std::uint32_t>(::getppid()), "rlift-f.exe");
  EXPECT_TRUE(first->AnotherInstanceRuns(first->Snapshot(), L"rlift-f.exe"));
  // Once the first is gone, a start claims and is entered.
  first.reset();
  EXPECT_TRUE(second.Register(L"rlift-f.exe"));
  EXPECT_TRUE(second.AnotherInstanceRuns(second.Snapshot(), L"rlift-f.exe"))
      << "the entry without a claim";
  std::filesystem::remove(folder() / std::to_string(::getppid()));
  EXPECT_FALSE(second.AnotherInstanceRuns(second.Snapshot(), L"rlift-f.exe"))
      << "the first is gone";
}

TEST_F(ProcessTableTest, AClaimEndsWithItsProcess) {
  // A child claims and ends without cleaning up, as a crash would.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto* table = new FolderProcessTable(folder());
    ::_exit(table->AnotherInstanceRuns({}, L"rlift-f.exe") ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child claimed the instance";
  FolderProcessTable table(folder());
  EXPECT_FALSE(table.AnotherInstanceRuns({}, L"rlift-f.exe"));
}

// Where no lock can be had, the entries decide.
TEST(ProcessTableCount, MoreThanOneEntryOfTheNameIsAnotherInstance) {
  MemoryProcessTable table;
  EXPECT_FALSE(table.AnotherInstanceRuns(
      {true, true, 0, {{1, L"rlift-f.exe"}, {2, L"rlift-b.exe"}}}, L"rlift-f.exe"));
  EXPECT_TRUE(table.AnotherInstanceRuns({true, true, 0, {{1, L"rlift-f.exe"}, {2, L"RLIFT-F.EXE"}}},
                                        L"rlift-f.exe"));
}

}  // namespace
}  // namespace platform::device::terminal
