/*
 * Tests EventLog, a shared text file of lines "position time source text" where Append returns the
 * new line's position, or 0 on failure. Positions come from the file itself, so separate objects,
 * threads and forked processes writing the same file get consecutive numbers with none shared or
 * skipped. A line's time comes from the clock the program registered with SetProgramClock, else
 * from wall time since process start; a line without a time reads back as -1.
 */
#include "platform/device/terminal/event_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/device/terminal/clock.h"
#include "platform/device/terminal/program_time.h"
#include "platform/device/terminal/tests/temp_folder.h"

namespace platform::device::terminal {
namespace {

using testing::ReadHostFile;
using testing::TempFolder;

// Every line's position equals its line number, and the lines hold exactly
// the texts given, each once.
void ExpectWholeLog(const EventLog& log, const std::multiset<std::string>& texts) {
  const std::vector<Event> events = log.ReadAll();
  ASSERT_EQ(events.size(), texts.size()) << ReadHostFile(log.file());
  // Lines are compared as "source text" in a multiset because writers interleave in any order,
  // while positions must still run 1, 2, 3 … with no gap.
  std::multiset<std::string> seen;
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].position, i + 1) << ReadHostFile(log.file());
    seen.insert(events[i].source + " " + events[i].text);
  }
  EXPECT_EQ(seen, texts);
}

TEST(EventLogTest, TwoWritersOnOneLogTakeTurnsInPositions) {
  TempFolder temp;
  EventLog first(temp.path() / "events.log");
  EventLog second(temp.path() / "events.log");
  // Two objects on one file share one numbering, the second continuing at 2 after the first wrote
  // 1.
  EXPECT_EQ(first.Append("agent", "start"), 1u);
  EXPECT_EQ(second.Append("rlift", "status Loading | 0KB loaded"), 2u);
  EXPECT_EQ(second.Append("rlift", "status Loading | 256KB loaded"), 3u);
  EXPECT_EQ(first.Append("agent", "two\nlines"), 4u);
  const auto events = first.ReadAll();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].source, "rlift");
  EXPECT_EQ(events[1].text, "status Loading | 0KB loaded");
  // A newline in a text is written as the two characters backslash and n, so one event stays one
  // line.
  EXPECT_EQ(events[3].text, "two\\nlines");
}

// Four forked children append 200 lines each, 800 in all. A child exits with 1 if any Append
// returns 0, and _exit skips the parent's exit handlers and destructors in the child.
TEST(EventLogTest, ProcessesAppendingAtOnceNeverShareOrSkipAPosition) {
  TempFolder temp;
  const auto file = temp.path() / "events.log";
  constexpr int kProcesses = 4;
  constexpr int kLines = 200;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      EventLog log(file);
      for (int i = 0; i < kLines; ++i) {
        if (log.Append("p" + std::to_string(p), std::to_string(i)) == 0) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::multiset<std::string> texts;
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kLines; ++i)
      texts.insert("p" + std::to_string(p) + " " + std::to_string(i));
  }
  ExpectWholeLog(EventLog(file), texts);
  // Each process's own lines stay in the order it wrote them.
  std::vector<int> next(kProcesses, 0);
  // The source "pN" gives the writer, and its texts must read 0, 1, 2 … in file order.
  for (const Event& event : EventLog(file).ReadAll()) {
    const int p = std::stoi(event.source.substr(1));
    EXPECT_EQ(std::stoi(event.text), next[static_cast<std::size_t>(p)]++);
  }
}

TEST(EventLogTest, ThreadsSharingOneLogKeepEveryLine) {
  TempFolder temp;
  EventLog log(temp.path() / "events.log");
  // Half the threads write through a copy of the object, and all 400 lines must still be kept with
  // positions 1 to 400.
  EventLog copy = log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i)
        (t % 2 == 0 ? log : copy).Append("t" + std::to_string(t), std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  std::multiset<std::string> texts;
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 100; ++i) texts.insert("t" + std::to_string(t) + " " + std::to_string(i));
  }
  ExpectWholeLog(log, texts);
}

// SIGKILL runs no destructor or exit handler, so both lines must already be in the file when
// Append returns.
TEST(EventLogTest, AProcessKilledRightAfterAppendingLosesNoLine) {
  TempFolder temp;
  const auto file = temp.path() / "events.log";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    EventLog log(file);
    log.Append("rlift", "status Loading 262144KB | ");
    log.Append("rlift", "exit -813");
    ::kill(::getpid(), SIGKILL);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  ExpectWholeLog(EventLog(file), {"rlift status Loading 262144KB | ", "rlift exit -813"});
}

// What someone else does to the file between two appends of a writer that
// keeps it open; the next line's position follows the file as it now is.
struct OutsideChange {
  const char* name;
  void (*change)(const std::filesystem::path& file);
  std::uint64_t next_position;
};

class EventLogOutsideChangeTest : public ::testing::TestWithParam<OutsideChange> {};

TEST_P(EventLogOutsideChangeTest, NextLineFollowsTheFile) {
  TempFolder temp;
  const auto file = temp.path() / "events.log";
  EventLog log(file);
  ASSERT_EQ(log.Append("a", "one"), 1u);
  ASSERT_EQ(log.Append("a", "two"), 2u);
  GetParam().change(file);
  EXPECT_EQ(log.Append("a", "three"), GetParam().next_position) << ReadHostFile(file);
  const auto events = EventLog(file).ReadAll();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().text, "three");
  EXPECT_EQ(events.back().position, GetParam().next_position);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, EventLogOutsideChangeTest,
    ::testing::Values(
        OutsideChange{"LinesAddedByAnotherProgram",
                      [](const std::filesystem::path& f) {
                        std::ofstream(f, std::ios::app) << "3 tool x\n4 tool y\n";
                      },
                      5},
        OutsideChange{"EmptiedByATool",
                      [](const std::filesystem::path& f) { std::ofstream(f, std::ios::trunc); }, 1},
        OutsideChange{"Removed", [](const std::filesystem::path& f) { std::filesystem::remove(f); },
                      1},
        OutsideChange{"ReplacedByAnotherFile",
                      [](const std::filesystem::path& f) {
                        const auto other = f.parent_path() / "other.log";
                        std::ofstream(other) << "1 tool x\n";
                        std::filesystem::rename(other, f);
                      },
                      2}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Every line carries the time of the program that wrote it, whoever in the
// program writes it (any EventLog object on the file): its clock's time once
// it registered one, before that and after it the wall time since the
// process started.  Lines written before lines had times still read.
TEST(EventLogTest, EveryLineCarriesTheProgramsTime) {
  TempFolder temp;
  const auto file = temp.path() / "events.log";
  EventLog program(file);
  ASSERT_EQ(program.Append("rlift", "before the clock"), 1u);
  // The clock is set to 120 000 ms before it is registered, so times taken from it cannot be
  // confused with wall time, which stays below that.
  VirtualClock clock(false);
  clock.Advance(Milliseconds(120'000));  // a real process is seconds old at most
  SetProgramClock(&clock);
  clock.Advance(Milliseconds(1500));
  program.Append("rlift", "status Loading");
  clock.Advance(Milliseconds(3016));
  // A second object writes this line and still gets the program's clock time: 120 000 + 1500 +
  // 3016 = 124 516.
  EventLog(file).Append("romscribe", "reboot cold requested by the flash library");
  SetProgramClock(nullptr);
  program.Append("rlift", "exit 0");
  // A line written by hand without a time field must still read back, as time -1.
  std::ofstream(file, std::ios::app) << "5 tool written without a time\n";
  const auto events = EventLog(file).ReadAll();
  ASSERT_EQ(events.size(), 5u) << ReadHostFile(file);
  EXPECT_GE(events[0].time_ms, 0);
  EXPECT_LT(events[0].time_ms, 120'000);
  EXPECT_EQ(events[1].time_ms, 121'500);
  EXPECT_EQ(events[2].time_ms, 124'516);
  EXPECT_EQ(events[2].source, "romscribe");
  EXPECT_EQ(events[2].text, "reboot cold requested by the flash library");
  EXPECT_GE(events[3].time_ms, events[0].time_ms);
  EXPECT_LT(events[3].time_ms, 120'000) << "the wall time again once the clock is gone";
  EXPECT_EQ(events[4].time_ms, -1);
  EXPECT_EQ(events[4].source, "tool");
  EXPECT_EQ(events[4].text, "written without a time");
  EXPECT_NE(ReadHostFile(file).find("\n2 121500 rlift status Loading\n"), std::string::npos)
      << ReadHostFile(file);
}

TEST(EventLogTest, ALogThatCannotBeOpenedGivesPositionZero) {
  TempFolder temp;
  // The folder does not exist, and Append returns 0 rather than making it.
  EventLog log(temp.path() / "missing-folder" / "events.log");
  EXPECT_EQ(log.Append("a", "b"), 0u);
}

}  // namespace
}  // namespace platform::device::terminal
