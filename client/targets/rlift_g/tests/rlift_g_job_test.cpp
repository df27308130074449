// rlift-g's update job with its executables step, on a simulated terminal
// whose updater programs end after a time on its clock: where the job runs
// the step (before a type-3 partition is flashed and not again at the end,
// or after the last partition before the boot, never after a failure), and
// what the person sees of each updater.
#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "client/job/tests/job_fixture.h"
#include "client/targets/rlift_g/executables_step.h"
#include "client/targets/rlift_g/profile.h"
#include "client/targets/rlift_g/updaters.h"
#include "platform/device/terminal/applications.h"

namespace client::core {
namespace {

namespace terminal = platform::device::terminal;
namespace targets = client::targets;
namespace rlift_g = client::targets::rlift_g;

// Each run of the step: how many partitions the driver had written and how
// many boots it had been asked for by then, and the status lines it showed
// ("line1 | line2"; how long each stays up is the step's own test's).
struct StepRun {
  // These are the sizes of the back end's update and reboot lists when the step starts. They place
  // the run between flashed partitions and requested boots.
  std::size_t updates_before = 0;
  std::size_t reboots_before = 0;
  std::vector<std::string> screens;
};

// The recorder wraps the real step. It snapshots the back-end counters, copies every status line
// into its record while still passing it to the job's own status, and stores the record under a
// mutex so runs() can be read from the test's thread.
class RecordingStep final : public targets::ExecutablesStep {
 public:
  // back_end is held as a reference to the fixture's unique_ptr and is only dereferenced when the
  // step runs. The back end may therefore be created after this constructor.
  RecordingStep(targets::ExecutablesStep& inner,
                const std::unique_ptr<terminal::RecordingFlashBackEnd>& back_end)
      : inner_(inner), back_end_(back_end) {}

  void PerformExecutables(const targets::ExecutablesContext& context) override {
    StepRun run;
    run.updates_before = back_end_->updates().size();
    run.reboots_before = back_end_->reboots().size();
    targets::ExecutablesContext recorded = context;
    // The lambda captures run and context by reference. That holds because
    // inner_.PerformExecutables returns before run is moved into runs_.
    recorded.status = [&](std::wstring_view line1, std::wstring_view line2) {
      run.screens.push_back(terminal::ToUtf8(line1) + " | " + terminal::ToUtf8(line2));
      context.status(line1, line2);
    };
    inner_.PerformExecutables(recorded);
    std::lock_guard lock(mutex_);
    runs_.push_back(std::move(run));
  }

  std::vector<StepRun> runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }

 private:
  targets::ExecutablesStep& inner_;
  const std::unique_ptr<terminal::RecordingFlashBackEnd>& back_end_;
  mutable std::mutex mutex_;
  std::vector<StepRun> runs_;
};

struct Image {
  const char* name;
  std::int32_t type;
};

// flash_status and action become the script's defaults for every flash call. result is the job's
// expected end code, and a non-zero result switches the test to AbortAfterFailure.
struct StepCase {
  const char* name;
  std::vector<Image> images = {};
  std::string options = {};  // beyond the local-mode package
  PowerStatus power = {};
  std::uint32_t updater_exit = 0;
  std::int32_t flash_status = 0;
  std::int32_t action = 0;
  int result = 0;
  std::vector<StepRun> runs = {};
  std::vector<std::string> starts = {};  // "application | command line"
};

void PrintTo(const StepCase& c, std::ostream* out) { *out << c.name; }

class RliftGJobTest : public testing::JobFixture, public ::testing::WithParamInterface<StepCase> {
 protected:
  // The programs run on the fixture's clock_, so the 30000 ms and 5000 ms below pass in simulated
  // time.
  terminal::DeviceApplications applications_{nullptr, clock_};
  rlift_g::ApplicationPrograms programs_{applications_};
  rlift_g::UpdaterNames names_;
  // This is built in the test body because Updaters needs device_->files(), which only exists once
  // the fixture has made the terminal.
  std::unique_ptr<rlift_g::Updaters> updaters_;  // once the terminal is there
  std::unique_ptr<RecordingStep> step_;
};

// The first field is the AC line status, 1 on AC and 0 on battery. It is the only difference
// between the two presets.
constexpr PowerStatus kOnAc{1, 1, 100};
constexpr PowerStatus kFullBattery{0, 1, 100};

TEST_P(RliftGJobTest, WhereTheStepRunsAndWhatItShows) {
  const StepCase& c = GetParam();
  profile_ = &targets::kRliftG;
  SetPower(c.power);
  for (const Image& image : c.images) {
    AddImage(image.name, image.type, Bytes(700, 'i'));
  }
  // Both groups are applied before Updaters is built from names_, so the step knows both updaters
  // from the start.
  ASSERT_EQ(rlift_g::ApplyUpdaterGroup(3, L"cradle.exe", L"cradle.txt", names_), 0);
  ASSERT_EQ(rlift_g::ApplyUpdaterGroup(4, L"scanner.exe", L"scanner.txt", names_), 0);
  WriteFile(L"\\Storage Card\\cradle.exe", "updater");
  WriteFile(L"\\Storage Card\\cradle.txt", "-port 3");
  WriteFile(L"\\Storage Card\\scanner.exe", "updater");
  WriteFile(L"\\Storage Card\\scanner.txt", "-fw scan.bin");
  // The cradle's exit code comes from the case, so a non-zero value brings the "Exit Code" screen.
  // The scanner always ends with 0.
  applications_.AddProgram({L"\\Storage Card\\cradle.exe",
                            c.updater_exit,
                            terminal::Milliseconds(30000),
                            false,
                            L"",
                            {}});
  applications_.AddProgram(
      {L"\\Storage Card\\scanner.exe", 0, terminal::Milliseconds(5000), false, L"", {}});
  script_.default_status = c.flash_status;
  script_.default_action = c.action;
  updaters_ = std::make_unique<rlift_g::Updaters>(
      device_->files(), programs_, clock_, std::function<void(const std::string&)>{}, names_);
  step_ = std::make_unique<RecordingStep>(*updaters_, back_end_);
  // The job gets the recorder as its step, not a factory, so every run goes through RecordingStep.
  strategies_.executables = step_.get();
  // The -q folder ends in a backslash because local mode appends the names as they stand, which
  // gives "\Storage Card\cradle.exe".
  Start("-q\"\\Storage Card\\\" " + c.options);
  // A failing case is aborted once the failure is seen, and its code is compared the same way as a
  // normal end.
  const int result = c.result == 0 ? WaitForEnd() : AbortAfterFailure();
  EXPECT_EQ(result, c.result) << trace_.Joined();
  const auto runs = step_->runs();
  // Comparing counts proves where the step runs and also that it runs no second time, as after a
  // type-3 partition.
  ASSERT_EQ(runs.size(), c.runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].updates_before, c.runs[i].updates_before) << "run " << i;
    EXPECT_EQ(runs[i].reboots_before, c.runs[i].reboots_before) << "run " << i;
    EXPECT_EQ(runs[i].screens, c.runs[i].screens) << "run " << i;
  }
  std::vector<std::string> starts;
  for (const auto& start : applications_.Starts()) {
    starts.push_back(terminal::ToUtf8(start.application) + " | " +
                     terminal::ToUtf8(start.command_line));
  }
  EXPECT_EQ(starts, c.starts);
}

// What the step shows when both updaters run and end well, on AC power.
const std::vector<std::string> kBothUpdaters = {
    "Performing | Executables", "Executing  | cradle.exe",  "Updating Cradle | Please wait",
    "Completed | cradle.exe",   "Executing  | scanner.exe", "Updating Scanner | Please wait",
    "Completed | scanner.exe",  "Performing Executables | "};
// This is the order both starts must appear in: the cradle first, then the scanner.
const std::vector<std::string> kBothStarts = {"\\Storage Card\\cradle.exe | -port 3",
                                              "\\Storage Card\\scanner.exe | -fw scan.bin"};

// With a type-3 image second, the step runs after one partition and before agent.bin, and not
// again at the end. Without one and with action 2, it runs after both partitions and before any
// boot. A flash status of -1 ends the job with -915 and no run. A cradle exit code of 5 is shown
// but leaves the job result at 0.
INSTANTIATE_TEST_SUITE_P(
    Packages, RliftGJobTest,
    ::testing::Values(StepCase{.name = "TypeThreeRunsItBeforeItIsFlashedNotAtTheEnd",
                               .images = {{"plat.bin", 4}, {"agent.bin", 3}, {"nk.bin", 0}},
                               .power = kOnAc,
                               .runs = {{1, 0, kBothUpdaters}},
                               .starts = kBothStarts},
                      StepCase{.name = "WithoutTypeThreeAfterTheLastPartitionBeforeTheBoot",
                               .images = {{"plat.bin", 4}, {"nk.bin", 0}},
                               .power = kOnAc,
                               .action = 2,
                               .runs = {{2, 0, kBothUpdaters}},
                               .starts = kBothStarts},
                      StepCase{.name = "AFailedJobDoesNotRunIt",
                               .images = {{"nk.bin", 0}},
                               .power = kOnAc,
                               .flash_status = -1,
                               .result = -915},
                      StepCase{.name = "OnBatteryTheCradleIsSkippedWithoutAWord",
                               .images = {{"nk.bin", 0}},
                               .power = kFullBattery,
                               .runs = {{1,
                                         0,
                                         {"Performing | Executables", "Executing  | scanner.exe",
                                          "Updating Scanner | Please wait",
                                          "Completed | scanner.exe", "Performing Executables | "}}},
                               .starts = {"\\Storage Card\\scanner.exe | -fw scan.bin"}},
                      StepCase{.name = "ExitCodeFiveShownForFourSecondsJobResultStays",
                               .images = {{"nk.bin", 0}},
                               .power = kOnAc,
                               .updater_exit = 5,
                               .runs = {{1,
                                         0,
                                         {"Performing | Executables", "Executing  | cradle.exe",
                                          "Updating Cradle | Please wait", "Completed | cradle.exe",
                                          "Exit Code | 5", "Executing  | scanner.exe",
                                          "Updating Scanner | Please wait",
                                          "Completed | scanner.exe", "Performing Executables | "}}},
                               .starts = kBothStarts}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace client::core
