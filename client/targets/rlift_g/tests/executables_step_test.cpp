// rlift-g's executables step from the terminal's side: which updater starts
// with which command line, what the status lines say and for how long,
// against updaters that end with a code after a time, on AC or battery
// power, in network and local mode.
#include "client/targets/rlift_g/executables_step.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/device/terminal/text.h"

namespace client::targets::rlift_g {
namespace {

namespace terminal = platform::device::terminal;
using terminal::Milliseconds;

// path is the device path of the updater. exit_code and run_ms tell the simulated process table
// how the program ends and after how many clock milliseconds.
struct Program {
  const wchar_t* path;
  std::uint32_t exit_code;
  std::int64_t run_ms;
  bool startable = true;  // false: the file is there but does not start
};

struct StepCase {
  const char* name;
  bool network;
  // This value goes out as the AC line status, so 0 means battery and 1 means AC.
  std::uint32_t ac_line;  // 255: the power call fails
  UpdaterNames names;
  std::vector<Program> programs;
  // Each listed file is written before the step runs, typically the argument file whose bytes
  // become the updater's command line.
  std::vector<std::pair<const wchar_t*, std::string>> files;  // device path, bytes
  // "time: line 1 | line 2" for every status change.
  std::vector<std::string> screen;
  // "time: program | command line" for every start.
  std::vector<std::string> starts;
};

// Each case drives PerformExecutables once on a simulated clock. It then compares every status
// change and every program start, both stamped with the clock time, against the expected lists.
class ExecutablesStepTest : public ::testing::TestWithParam<StepCase> {
 protected:
  void SetUp() override {
    main_.Bind();
    // The pid in the folder name keeps parallel test processes apart. Removing the folder first
    // clears what an aborted earlier run may have left.
    root_ = std::filesystem::path(::testing::TempDir()) / ("rlift_g_" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    // The \Temp folder is where the network-mode cases keep the cradle updater. \Application\fw is
    // the archive folder given in the settings.
    for (const char* folder : {"Temp", "Application/fw"}) {
      std::filesystem::create_directories(root_ / folder);
    }
    files_ = std::make_unique<terminal::FileSystem>(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Both status and trace are recorded in the fixture. An ac_line of 255 makes the power query
  // return nullopt, which stands for a failed call rather than a status.
  ExecutablesEnvironment Environment(std::uint32_t ac_line) {
    ExecutablesEnvironment env{*files_, programs_, clock_, {}, {}, {}};
    // Each status line is stamped with the clock time when it is shown. How long a screen stays up
    // is therefore the difference between two neighbouring stamps, for example 34000 - 4000 =
    // 30000 ms for a 30 s updater.
    env.status = [this](std::wstring_view line1, std::wstring_view line2) {
      screen_.push_back(std::to_string(clock_.Now().count()) + ": " + terminal::ToUtf8(line1) +
                        " | " + terminal::ToUtf8(line2));
    };
    env.ac_line_status = [ac_line]() -> std::optional<std::uint32_t> {
      if (ac_line == 255) {
        return std::nullopt;
      }
      return ac_line;
    };
    env.trace = [this](const std::string& line) { trace_.push_back(line); };
    return env;
  }

  // Starts are rendered as "time: application | command line" to match StepCase::starts.
  std::vector<std::string> Starts() const {
    std::vector<std::string> starts;
    for (const auto& start : processes_.Starts()) {
      starts.push_back(std::to_string(start.at_ms) + ": " + terminal::ToUtf8(start.application) +
                       " | " + terminal::ToUtf8(start.command_line));
    }
    return starts;
  }

  // The expected times are read from this clock, which starts at 0 and only moves as the code
  // under test waits on it. That keeps every stamp in the cases exact.
  terminal::SimulatedClock clock_{terminal::SimulatedClock::WallTime::kStands};
  terminal::ClockThread main_{clock_};
  // processes_ must be declared before programs_, which is built from it. It records each start
  // that Starts() renders.
  terminal::DeviceApplications processes_{nullptr, clock_};
  ApplicationPrograms programs_{processes_};
  std::filesystem::path root_;
  std::unique_ptr<terminal::FileSystem> files_;
  std::vector<std::string> screen_;
  std::vector<std::string> trace_;
};

TEST_P(ExecutablesStepTest, StartsTheUpdatersAndShowsEachStepForItsTime) {
  const StepCase& c = GetParam();
  for (const Program& program : c.programs) {
    // The file is written even for an unstartable program, so the step finds it on disk. Only
    // startable programs are registered with processes_, so the others exist but fail when
    // started.
    ASSERT_TRUE(files_->WriteFile(program.path, "updater"));
    if (program.startable) {
      processes_.AddProgram(
          {program.path, program.exit_code, Milliseconds(program.run_ms), false, L"", {}});
    }
  }
  for (const auto& [path, bytes] : c.files) {
    ASSERT_TRUE(files_->WriteFile(path, bytes));
  }
  ExecutablesEnvironment env = Environment(c.ac_line);
  // The archive folder is passed without a trailing separator. In network mode the scanner is
  // looked up in it and the cradle in \Temp. In local mode the names are appended to it directly.
  PerformExecutables(env, ExecutablesSettings{c.network, L"\\Application\\fw", c.names});
  EXPECT_EQ(screen_, c.screen);
  EXPECT_EQ(Starts(), c.starts);
  // Every handle the step opened on a started program must be closed again by the time it returns.
  EXPECT_EQ(processes_.OpenHandles(), 0u);
  ASSERT_FALSE(trace_.empty());
  // The first trace line is fixed, CRLF included, and marks entry into the step.
  EXPECT_EQ(trace_.front(), "In PerformExecutables\r\n");
}

// An empty program name means that updater is not named, so kCradle leaves the scanner out and
// kScanner leaves the cradle out.
const UpdaterNames kCradle{L"cradle.exe", L"cradle.txt", L"", L""};
const UpdaterNames kScanner{L"", L"", L"scanner.exe", L"scanner.txt"};
const UpdaterNames kBoth{L"cradle.exe", L"cradle.txt", L"scanner.exe", L"scanner.txt"};

// The cases show the timing the step keeps. Most screens stay 2000 ms. An updater's "Updating"
// screen stays until the program ends, for example 4000 + 30000 = 34000. A non-zero exit code
// follows "Completed" by 2000 ms and stays 4000 ms (7000 to 11000). A failed start or a failed
// argument read stays 10000 ms. An argument file of 515 bytes is taken whole, while 516 bytes or
// more gives an empty command line. A cradle on battery, or with a failed power call, is skipped
// without its screens.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExecutablesStepTest,
    ::testing::Values(
        StepCase{"cradle_on_ac_in_network_mode",
                 true,
                 1,
                 kCradle,
                 {{L"\\Temp\\cradle.exe", 0, 30000}},
                 {{L"\\Temp\\cradle.txt", "-port COM3 -baud 115200"}},
                 {"0: Performing | Executables", "2000: Executing  | cradle.exe",
                  "4000: Updating Cradle | Please wait", "34000: Completed | cradle.exe",
                  "36000: Executing  | ", "38000: Performing Executables | "},
                 {"4000: \\Temp\\cradle.exe | -port COM3 -baud 115200"}},
        StepCase{"cradle_skipped_on_battery_without_a_word",
                 true,
                 0,
                 kCradle,
                 {{L"\\Temp\\cradle.exe", 0, 30000}},
                 {{L"\\Temp\\cradle.txt", "-x"}},
                 {"0: Performing | Executables", "2000: Executing  | ",
                  "4000: Performing Executables | "},
                 {}},
        StepCase{"cradle_skipped_when_the_power_call_fails",
                 true,
                 255,
                 kCradle,
                 {{L"\\Temp\\cradle.exe", 0, 30000}},
                 {},
                 {"0: Performing | Executables", "2000: Executing  | ",
                  "4000: Performing Executables | "},
                 {}},
        StepCase{"no_updaters_named",
                 true,
                 1,
                 UpdaterNames{},
                 {},
                 {},
                 {"0: Executing  | ", "2000: Performing Executables | "},
                 {}},
        StepCase{
            "exit_code_5_shown_for_4_seconds",
            true,
            1,
            kCradle,
            {{L"\\Temp\\cradle.exe", 5, 1000}},
            {{L"\\Temp\\cradle.txt", "a"}},
            {"0: Performing | Executables", "2000: Executing  | cradle.exe",
             "4000: Updating Cradle | Please wait", "5000: Completed | cradle.exe",
             "7000: Exit Code | 5", "11000: Executing  | ", "13000: Performing Executables | "},
            {"4000: \\Temp\\cradle.exe | a"}},
        StepCase{"scanner_in_network_mode_lies_in_the_archive_folder",
                 true,
                 0,
                 kScanner,
                 {{L"\\Application\\fw\\scanner.exe", 4294967295u, 500}},
                 {{L"\\Application\\fw\\scanner.txt", "/update"}},
                 {"0: Performing | Executables", "2000: Executing  | scanner.exe",
                  "4000: Updating Scanner | Please wait", "4500: Completed | scanner.exe",
                  "6500: Exit Code  | -1", "10500: Performing Executables | "},
                 {"4000: \\Application\\fw\\scanner.exe | /update"}},
        // Local mode puts no separator between the -Q folder and the names.
        StepCase{
            "local_mode_joins_folder_and_names_as_they_stand",
            false,
            1,
            kBoth,
            {{L"\\Application\\fwcradle.exe", 0, 100}, {L"\\Application\\fwscanner.exe", 0, 100}},
            {{L"\\Application\\fwcradle.txt", "c"}, {L"\\Application\\fwscanner.txt", "s"}},
            {"0: Performing | Executables", "2000: Executing  | cradle.exe",
             "4000: Updating Cradle | Please wait", "4100: Completed | cradle.exe",
             "6100: Executing  | scanner.exe", "8100: Updating Scanner | Please wait",
             "8200: Completed | scanner.exe", "10200: Performing Executables | "},
            {"4000: \\Application\\fwcradle.exe | c", "8100: \\Application\\fwscanner.exe | s"}},
        StepCase{"missing_programs_are_skipped_without_a_word",
                 true,
                 1,
                 kBoth,
                 {},
                 {},
                 {"0: Performing | Executables", "2000: Executing  | cradle.exe",
                  "4000: Executing  | scanner.exe", "6000: Performing Executables | "},
                 {}},
        StepCase{"a_program_that_does_not_start",
                 true,
                 1,
                 kBoth,
                 {{L"\\Temp\\cradle.exe", 0, 0, false},
                  {L"\\Application\\fw\\scanner.exe", 0, 0, false}},
                 {{L"\\Temp\\cradle.txt", "c"}, {L"\\Application\\fw\\scanner.txt", "s"}},
                 {"0: Performing | Executables", "2000: Executing  | cradle.exe",
                  "4000: Updating Cradle | Please wait", "4000: Failed Executing  | cradle.exe",
                  "14000: Executing  | scanner.exe", "16000: Updating Scanner | Please wait",
                  "16000: Failed Executing | scanner.exe", "26000: Performing Executables | "},
                 {}},
        StepCase{"an_argument_file_that_is_missing",
                 true,
                 1,
                 kCradle,
                 {{L"\\Temp\\cradle.exe", 0, 0}},
                 {},
                 {"0: Performing | Executables", "2000: Executing  | cradle.exe",
                  "4000: Failed Reading | \\Temp\\cradle.txt",
                  "14000: Updating Cradle | Please wait", "14000: Completed | cradle.exe",
                  "16000: Executing  | ", "18000: Performing Executables | "},
                 {"14000: \\Temp\\cradle.exe | "}},
        StepCase{"an_argument_file_of_515_bytes_is_taken_whole",
                 true,
                 1,
                 kCradle,
                 {{L"\\Temp\\cradle.exe", 0, 0}},
                 {{L"\\Temp\\cradle.txt", std::string(515, 'a')}},
                 {"0: Performing | Executables", "2000: Executing  | cradle.exe",
                  "4000: Updating Cradle | Please wait", "4000: Completed | cradle.exe",
                  "6000: Executing  | ", "8000: Performing Executables | "},
                 {"4000: \\Temp\\cradle.exe | " + std::string(515, 'a')}},
        // One byte more than the argument text holds: refused, never cut.
        StepCase{"an_argument_file_of_516_bytes_is_refused",
                 true,
                 1,
                 kCradle,
                 {{L"\\Temp\\cradle.exe", 0, 0}},
                 {{L"\\Temp\\cradle.txt", std::string(516, 'a')}},
                 {"0: Performing | Executables", "2000: Executing  | cradle.exe",
                  "4000: Failed Reading | \\Temp\\cradle.txt",
                  "14000: Updating Cradle | Please wait", "14000: Completed | cradle.exe",
                  "16000: Executing  | ", "18000: Performing Executables | "},
                 {"14000: \\Temp\\cradle.exe | "}},
        StepCase{"an_argument_file_beyond_one_read_is_refused",
                 true,
                 1,
                 kCradle,
                 {{L"\\Temp\\cradle.exe", 0, 0}},
                 {{L"\\Temp\\cradle.txt", std::string(3000, 'b')}},
                 {"0: Performing | Executables", "2000: Executing  | cradle.exe",
                  "4000: Failed Reading | \\Temp\\cradle.txt",
                  "14000: Updating Cradle | Please wait", "14000: Completed | cradle.exe",
                  "16000: Executing  | ", "18000: Performing Executables | "},
                 {"14000: \\Temp\\cradle.exe | "}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Ten bytes become exactly ten characters, with 0xE9 widened to U+00E9 on its own. The lookup
// through "ARGS.TXT" finds the lower-case file. The clock stays at 0, so reading waits no
// simulated time.
TEST(ArgumentFileTest, TenBytesGiveExactlyThoseTenCharacters) {
  terminal::SimulatedClock clock(terminal::SimulatedClock::WallTime::kStands);
  terminal::ClockThread main(clock);
  main.Bind();
  const auto root = std::filesystem::path(::testing::TempDir()) /
                    ("rlift_g_ten_bytes_" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "Temp");
  terminal::FileSystem files(root);
  terminal::DeviceApplications processes(nullptr, clock);
  ApplicationPrograms programs(processes);
  // The explicit length 10 keeps the string literal to its ten bytes.
  ASSERT_TRUE(files.WriteFile(L"\\Temp\\args.txt", std::string("-a \"b c\"\xE9!", 10)));
  ExecutablesEnvironment env{files, programs, clock, {}, {}, {}};
  EXPECT_EQ(ReadArgumentFile(env, L"\\Temp\\ARGS.TXT"), L"-a \"b c\"\u00e9!");
  EXPECT_EQ(clock.Now().count(), 0);
  std::filesystem::remove_all(root);
}

// The two lengths are the sizes of the program and argument words. result is what
// ApplyUpdaterGroup must return, and the two flags say which pair of names it must replace.
struct GroupCase {
  const char* name;
  std::int32_t number;
  std::size_t program_length;
  std::size_t argument_length;
  int result;
  bool cradle_set;
  bool scanner_set;
};

class UpdaterGroupTest : public ::testing::TestWithParam<GroupCase> {};

TEST_P(UpdaterGroupTest, NamesTheUpdaterOrRefusesTheGroup) {
  const GroupCase& c = GetParam();
  // Starting from "old" names shows which pair a group replaces. It also shows that a refused
  // group leaves all four names untouched.
  UpdaterNames names{L"old.exe", L"old.txt", L"old.exe", L"old.txt"};
  const std::wstring program(c.program_length, L'p');
  const std::wstring arguments(c.argument_length, L'a');
  EXPECT_EQ(ApplyUpdaterGroup(c.number, program, arguments, names), c.result);
  EXPECT_EQ(names.cradleUpdater, c.cradle_set ? program : L"old.exe");
  EXPECT_EQ(names.cradleArgFile, c.cradle_set ? arguments : L"old.txt");
  EXPECT_EQ(names.scannerUpdater, c.scanner_set ? program : L"old.exe");
  EXPECT_EQ(names.scannerArgFile, c.scanner_set ? arguments : L"old.txt");
}

// 63 characters is the longest word accepted for either name, and 64 is refused. Only 3 and 4 are
// group numbers.
INSTANTIATE_TEST_SUITE_P(
    Groups, UpdaterGroupTest,
    ::testing::Values(GroupCase{"three_names_the_cradle_updater", 3, 10, 10, 0, true, false},
                      GroupCase{"four_names_the_scanner_updater", 4, 63, 63, 0, false, true},
                      GroupCase{"two_is_refused", 2, 10, 10, kErrSyntax, false, false},
                      GroupCase{"five_is_refused", 5, 10, 10, kErrSyntax, false, false},
                      GroupCase{"program_word_of_64", 3, 64, 10, kErrSyntax, false, false},
                      GroupCase{"argument_word_of_64", 4, 10, 64, kErrSyntax, false, false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace client::targets::rlift_g
