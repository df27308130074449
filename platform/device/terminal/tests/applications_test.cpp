// The terminal's other programs as the process calls reach them: close
// requests answered, ignored or hung; test programs that end with a code
// after a time; toolhelp snapshots; window classes.  All on a clock where
// no wall time passes, so every time in the event log is exact.
#include "platform/device/terminal/applications.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/tests/temp_folder.h"
#include "platform/device/terminal/toolhelp.h"

namespace platform::device::terminal {
namespace {

// Fixture that builds one DeviceApplications on a fresh event log and a simulated clock. Members
// are built in declaration order: temp_ before events_, which uses its path, and clock_ before
// main_ and apps_, which take it.
class ApplicationsTest : public ::testing::Test {
 protected:
  ApplicationsTest() : events_(temp_.path() / "events.log"), apps_(&events_, clock_) {
    main_.Bind();
  }

  // Keeps only the "process" lines, in log order, so checks can index them; in the close cases the
  // request is the second such line.
  std::vector<std::string> ProcessEvents() const {
    std::vector<std::string> texts;
    for (const Event& event : events_.ReadAll()) {
      if (event.source == "process") {
        texts.push_back(event.text);
      }
    }
    return texts;
  }

  testing::TempFolder temp_;
  EventLog events_;
  // The wall time stands, so only the simulated clock moves and every "at N ms" in an event is
  // exact.
  SimulatedClock clock_{SimulatedClock::WallTime::kStands};
  ClockThread main_{clock_};
  DeviceApplications apps_;
};

struct CloseCase {
  const char* name;
  CloseAnswer answer;
  // The wait returns kWaitObject0 only if the application closes; waited_ms is the clock after
  // that wait.
  std::uint32_t wait_result;  // of a 5000 ms wait after the close request
  std::int64_t waited_ms;
  const char* request_event;
};

class CloseRequestTest : public ApplicationsTest,
                         public ::testing::WithParamInterface<CloseCase> {};

// Traced: with kCloses the application ends 300 ms after the request (the launch's
// Milliseconds(300)), so the wait returns at 300 with exit code 0. Ignored or hung requests let
// the full 5000 ms pass, and the exit code stays kStillActive.
TEST_P(CloseRequestTest, AWaitAfterTheRequestEndsWhenTheApplicationDoes) {
  const CloseCase& c = GetParam();
  std::uint32_t id =
      apps_.Launch({L"AlertTray.exe", L"AlertTrayClass", c.answer, Milliseconds(300), {}});
  KernelHandle process = apps_.OpenProcess(kProcessAllAccess, id);
  ASSERT_NE(process, 0u);
  // One window, of class AlertTrayClass, receives the request, hence 1.
  EXPECT_EQ(apps_.PostCloseToWindows(id), 1);
  EXPECT_EQ(apps_.WaitForSingleObject(process, 5000), c.wait_result);
  EXPECT_EQ(clock_.Now().count(), c.waited_ms);
  std::uint32_t code = 0;
  ASSERT_TRUE(apps_.GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, c.wait_result == kWaitObject0 ? 0u : kStillActive);
  EXPECT_EQ(ProcessEvents().at(1), c.request_event);
  EXPECT_TRUE(apps_.CloseHandle(process));
  // The process handle was the only one opened, so closing it leaves none.
  EXPECT_EQ(apps_.OpenHandles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CloseRequestTest,
    ::testing::Values(CloseCase{"closes", CloseAnswer::kCloses, kWaitObject0, 300,
                                "close request AlertTray.exe (closes) at 0 ms"},
                      CloseCase{"ignores", CloseAnswer::kIgnoresClose, kWaitTimeout, 5000,
                                "close request AlertTray.exe (ignored) at 0 ms"},
                      CloseCase{"hangs", CloseAnswer::kHangs, kWaitTimeout, 5000,
                                "close request AlertTray.exe (not answered: hangs) at 0 ms"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Terminating ends the process at once, even one that hangs on close. A second terminate fails,
// and a wait on the handle of the ended process returns immediately even with kInfinite. The id
// can no longer be opened and is gone from the snapshot.
TEST_F(ApplicationsTest, ATerminatedApplicationLeavesTheSnapshotAndItsHandleSaysSo) {
  std::uint32_t id =
      apps_.Launch({L"AlertTray.exe", L"AlertTrayClass", CloseAnswer::kHangs, {}, {}});
  KernelHandle process = apps_.OpenProcess(kProcessTerminate, id);
  ASSERT_TRUE(apps_.TerminateProcess(process, 0));
  EXPECT_FALSE(apps_.TerminateProcess(process, 0));  // already gone
  EXPECT_EQ(apps_.WaitForSingleObject(process, kInfinite), kWaitObject0);
  EXPECT_TRUE(apps_.Snapshot()->empty());
  EXPECT_EQ(apps_.OpenProcess(kProcessAllAccess, id), 0u);
  EXPECT_EQ(ProcessEvents().back(), "terminated AlertTray.exe code 0 at 0 ms");
}

TEST_F(ApplicationsTest, OpenIsRefusedForTheAccessTheApplicationDenies) {
  // The last launch field lists access rights the application refuses. Asking for
  // kProcessAllAccess fails while kProcessTerminate alone succeeds, and id + 1 matches no process
  // since only one was launched.
  std::uint32_t id =
      apps_.Launch({L"AlertTray.exe", L"", CloseAnswer::kCloses, {}, {kProcessAllAccess}});
  EXPECT_EQ(apps_.OpenProcess(kProcessAllAccess, id), 0u);
  EXPECT_NE(apps_.OpenProcess(kProcessTerminate, id), 0u);
  EXPECT_EQ(apps_.OpenProcess(kProcessTerminate, id + 1), 0u);  // no such process
  // A process without a window has nothing to ask.
  EXPECT_EQ(apps_.PostCloseToWindows(id), 0);
}

// One program run: it ends with exit_code after run_ms unless the timeout of the wait on it runs
// out first; now_after_wait is the clock afterwards.
struct ProgramCase {
  const char* name;
  std::uint32_t exit_code;
  std::int64_t run_ms;
  std::uint32_t timeout;
  std::uint32_t wait_result;
  std::int64_t now_after_wait;
};

class TestProgramTest : public ApplicationsTest,
                        public ::testing::WithParamInterface<ProgramCase> {};

// The clock is moved to 1000 ms before the start so start and exit times differ from zero. The
// path given differs in case from the registered one yet still finds the program, while events and
// Starts keep the path and command line as passed.
TEST_P(TestProgramTest, ItRecordsItsCommandLineAndEndsWithItsCodeAfterItsTime) {
  const ProgramCase& c = GetParam();
  apps_.AddProgram({L"\\Temp\\CradleFW.exe", c.exit_code, Milliseconds(c.run_ms), false, L"", {}});
  clock_.SleepFor(Milliseconds(1000));
  KernelHandle process = 0;
  KernelHandle thread = 0;
  ASSERT_TRUE(apps_.CreateProcess(L"\\temp\\cradlefw.EXE", L"-port 3 \"x y\"", &process, &thread));
  // The failed wait on the thread handle costs no time: with kInfinite the clock still reads 1000
  // afterwards in "ends_at_once".
  EXPECT_EQ(apps_.WaitForSingleObject(thread, c.timeout), kWaitFailed);  // a thread is no process
  EXPECT_EQ(apps_.WaitForSingleObject(process, c.timeout), c.wait_result);
  EXPECT_EQ(clock_.Now().count(), c.now_after_wait);
  std::uint32_t code = 0;
  ASSERT_TRUE(apps_.GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, c.wait_result == kWaitObject0 ? c.exit_code : kStillActive);
  auto starts = apps_.Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].command_line, L"-port 3 \"x y\"");
  EXPECT_EQ(starts[0].at_ms, 1000);
  auto texts = ProcessEvents();
  // The command line is wrapped in double quotes as it stands, inner quotes included.
  EXPECT_EQ(texts.at(0), "start \\temp\\cradlefw.EXE \"-port 3 \"x y\"\" at 1000 ms");
  if (c.wait_result == kWaitObject0) {
    EXPECT_EQ(texts.at(1), "exit \\temp\\cradlefw.EXE code " + std::to_string(c.exit_code) +
                               " at " + std::to_string(1000 + c.run_ms) + " ms");
  } else {
    EXPECT_EQ(texts.size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, TestProgramTest,
    ::testing::Values(ProgramCase{"ends_at_once", 0, 0, kInfinite, kWaitObject0, 1000},
                      ProgramCase{"code_5_after_30_s", 5, 30000, kInfinite, kWaitObject0, 31000},
                      ProgramCase{"outlives_a_2_s_wait", 1, 30000, 2000, kWaitTimeout, 3000},
                      ProgramCase{"ends_inside_the_wait", 9, 1500, 2000, kWaitObject0, 2500}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(ApplicationsTest, AProgramThatIsNotThereIsNotStarted) {
  // A null thread pointer is accepted; a failed start logs "cannot start" and records no start.
  KernelHandle process = 7;
  EXPECT_FALSE(apps_.CreateProcess(L"\\Temp\\missing.exe", L"", &process, nullptr));
  EXPECT_TRUE(apps_.Starts().empty());
  EXPECT_EQ(ProcessEvents().at(0), "cannot start \\Temp\\missing.exe at 0 ms");
}

TEST_F(ApplicationsTest, FindWindowByClassSeesOnlyRunningApplicationsOfThatClass) {
  // The true flag starts this program as an application with a window of AlertTrayClass. Its class
  // is found only while it runs, compared without regard to case, and is gone once it has closed.
  apps_.AddProgram(
      {L"\\Windows\\AlertTray.exe", 0, {}, true, L"AlertTrayClass", CloseAnswer::kCloses});
  EXPECT_EQ(apps_.FindWindowByClass(L"AlertTrayClass"), 0u);
  KernelHandle process = 0;
  ASSERT_TRUE(apps_.CreateProcess(L"\\Windows\\AlertTray.exe", L"", &process, nullptr));
  std::uint32_t id = apps_.FindWindowByClass(L"alerttrayclass");
  ASSERT_NE(id, 0u);
  EXPECT_EQ(apps_.FindWindowByClass(L""), 0u);
  EXPECT_EQ(apps_.FindWindowByClass(L"VZRLIFT"), 0u);
  // Started as an application, it runs until it is asked to close.
  EXPECT_EQ(apps_.WaitForSingleObject(process, 60000), kWaitTimeout);
  apps_.PostCloseToWindows(id);
  EXPECT_EQ(apps_.WaitForSingleObject(process, kInfinite), kWaitObject0);
  EXPECT_EQ(apps_.FindWindowByClass(L"AlertTrayClass"), 0u);
}

// The snapshot keeps the processes of the moment it was taken in launch order, so "late.exe" is
// never walked. Process32First fails until dwSize is set, and FailSnapshots makes the next
// snapshot fail.
TEST_F(ApplicationsTest, ToolhelpWalksTheSnapshotTakenNotTheProcessesRunningNow) {
  for (const wchar_t* exe : {L"shell32.exe", L"AlertTray.exe", L"rlift-c.exe"}) {
    apps_.Launch({exe, L"", CloseAnswer::kCloses, {}, {}});
  }
  auto snapshot = CreateToolhelp32Snapshot(apps_, TH32CS_SNAPPROCESS, 0);
  ASSERT_TRUE(snapshot);
  apps_.Launch({L"late.exe", L"", CloseAnswer::kCloses, {}, {}});
  PROCESSENTRY32 entry;
  EXPECT_FALSE(snapshot->Process32First(&entry));  // dwSize not set
  entry.dwSize = sizeof entry;
  std::vector<std::wstring> names;
  for (bool more = snapshot->Process32First(&entry); more; more = snapshot->Process32Next(&entry)) {
    names.push_back(ExeFileOf(entry));
    EXPECT_NE(entry.th32ProcessID, 0u);
  }
  EXPECT_EQ(names, (std::vector<std::wstring>{L"shell32.exe", L"AlertTray.exe", L"rlift-c.exe"}));
  apps_.FailSnapshots(true);
  EXPECT_FALSE(CreateToolhelp32Snapshot(apps_, TH32CS_SNAPPROCESS, 0));
}

}  // namespace
}  // namespace platform::device::terminal
