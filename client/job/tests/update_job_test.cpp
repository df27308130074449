// The update job on a simulated terminal in local mode: what reaches the
// RSX1: stand-in, where the agent's job completion falls, the failure
// screens and their codes, retries that resume, and the threads' rules.
#include <gtest/gtest.h>

#include <cstring>

#include "client/job/tests/job_fixture.h"

namespace client::core {
namespace {

namespace terminal = platform::device::terminal;
using testing::JobFixture;

std::string Sha256(const std::string& bytes) {
  std::string copy = bytes;
  common::LARGE_BUFFER_ENTRY table[2] = {{copy.data(), static_cast<std::uint32_t>(copy.size())},
                                         {nullptr, 0}};
  common::LARGE_BUFFER_INFO info{static_cast<std::uint32_t>(copy.size()), table};
  common::FLASH_UPDATE_REQUEST request{0, 0, 0, &info};
  return terminal::HashRequestImage(request).value_or("");
}

class UpdateJobTest : public JobFixture {};

// Partition types 0, 2 and 3 reach the driver as region masks 1, 4 and 8, in package order, each
// with its exact size and digest.
TEST_F(UpdateJobTest, LocalPackageReachesTheDriverAndCompletesTheJobBeforeTheLastPartition) {
  const std::string os = Bytes(70000, 'o');
  const std::string splash = Bytes(1234, 's');
  const std::string micro = Bytes(999, 'm');
  AddImage("nk.bin", 0, os);
  AddImage("logo.hex", 2, splash);
  AddImage("micro.bin", 3, micro);
  Start();
  EXPECT_EQ(WaitForEnd(), 0) << trace_.Joined();

  const auto& updates = back_end_->updates();
  ASSERT_EQ(updates.size(), 3u);
  struct Expected {
    std::uint32_t mask;
    std::uint32_t types;
    const std::string* bytes;
  } expected[] = {{1, 5, &os}, {4, 2, &splash}, {8, 1, &micro}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(updates[i].region_mask, expected[i].mask) << i;
    EXPECT_EQ(updates[i].download_types, expected[i].types) << i;
    EXPECT_EQ(updates[i].size, expected[i].bytes->size()) << i;
    EXPECT_EQ(updates[i].sha256, Sha256(*expected[i].bytes)) << i;
  }
  // The agent's job completion falls between the second and the last partition; with no reboot
  // action nothing reboots, and nextEntry ends past all three entries.
  auto completions = agent_->CompletionPositions();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_GT(completions[0], updates[1].position);
  EXPECT_LT(completions[0], updates[2].position);
  EXPECT_TRUE(back_end_->reboots().empty());
  EXPECT_EQ(job_->nextEntry(), 3u);
  EXPECT_GE(clock_.Now(), terminal::Milliseconds(3000))
      << "the job waits 3 s after the agent's call";
}

// The warm-boot-at-end action on the first partition is deferred: one warm reboot, after the last
// partition's update, with the configuration restored first.
TEST_F(UpdateJobTest, DeferredWarmBootHappensOnceAfterTheLastPartition) {
  AddImage("nk.bin", 0, Bytes(5000, 'o'));
  AddImage("logo.hex", 2, Bytes(100, 's'));
  script_.action_by_mask[1] = common::kActionWarmBootAtEnd;
  Start();
  EXPECT_EQ(WaitForEnd(), 0);
  ASSERT_EQ(back_end_->updates().size(), 2u);
  ASSERT_EQ(back_end_->reboots().size(), 1u);
  EXPECT_EQ(back_end_->reboots()[0].how, terminal::kRebootWarm);
  EXPECT_GT(back_end_->reboots()[0].position, back_end_->updates()[1].position);
  auto calls = steps_.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "restore"), calls.end())
      << "configuration restored before a warm boot";
}

// -v ends a successful job with one cold reboot and marks the job rebooted.
TEST_F(UpdateJobTest, ColdBootOptionRebootsColdAtTheEnd) {
  AddImage("nk.bin", 0, Bytes(5000, 'o'));
  Start("-v");
  EXPECT_EQ(WaitForEnd(), 0);
  ASSERT_EQ(back_end_->reboots().size(), 1u);
  EXPECT_EQ(back_end_->reboots()[0].how, terminal::kRebootCold);
  EXPECT_TRUE(job_->rebooted());
}

// A job that fails before it writes anything is aborted as it stands: -V
// neither cold-boots the terminal nor drops the package's descriptor.
TEST_F(UpdateJobTest, ColdBootOptionWaitsForAnAppliedPartition) {
  // The 6000-byte local file exceeds the 5000-byte image, so loading fails with -904 before any
  // partition is written.
  AddImage("nk.bin", 0, Bytes(5000, 'o'));
  WriteFile(L"\\Storage Card\\nk.bin", std::string(6000, 'x'));  // -904 before the first partition
  WriteFile(L"\\application\\veltrak\\pkg\\PKG.apd", "descriptor");
  Start("-v");
  EXPECT_EQ(AbortAfterFailure(), kErrLocalTooLarge);
  EXPECT_TRUE(back_end_->reboots().empty());
  EXPECT_FALSE(job_->rebooted());
  EXPECT_TRUE(device_->files().Exists(L"\\application\\veltrak\\pkg\\PKG.apd"));
}

// A success with warnings reboots at once; a boot that does not happen lets
// the job go on with the next partition.
struct WarningCase {
  const char* name;
  std::int32_t status;
  std::int32_t action;
  bool reboot_refused;
  std::uint32_t reboot;
  std::size_t updates;
};

class WarningTest : public JobFixture, public ::testing::WithParamInterface<WarningCase> {};

// The first reboot always follows the first partition's update; when it is not refused the job
// writes nothing more.
TEST_P(WarningTest, RebootsAtOnce) {
  const WarningCase& c = GetParam();
  AddImage("nk.bin", 0, Bytes(5000, 'o'));
  AddImage("logo.hex", 2, Bytes(100, 's'));
  script_.status_by_mask[1] = c.status;
  script_.action_by_mask[1] = c.action;
  script_.reboot_fails = c.reboot_refused;
  Start();
  EXPECT_EQ(WaitForEnd(), 0);
  ASSERT_GE(back_end_->reboots().size(), 1u);
  EXPECT_EQ(back_end_->reboots()[0].how, c.reboot);
  EXPECT_GT(back_end_->reboots()[0].position, back_end_->updates()[0].position);
  EXPECT_EQ(back_end_->updates().size(), c.updates);
}

// Each warning status reboots right after the first partition, cold only for the -104 case with
// action 4; a refused boot lets the second partition be written.
INSTANTIATE_TEST_SUITE_P(
    Statuses, WarningTest,
    ::testing::Values(WarningCase{"Minus101NoAction", -101, 0, false, terminal::kRebootWarm, 1},
                      WarningCase{"Minus102WarmAtEnd", -102, 2, false, terminal::kRebootWarm, 1},
                      WarningCase{"Minus103RefusedBootGoesOn", -103, 0, true, terminal::kRebootWarm,
                                  2},
                      WarningCase{"Minus104ColdAtEnd", -104, 4, false, terminal::kRebootCold, 1}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Each failure: the screen, the code ABORT exits with, and where a retry
// would resume.
struct FailureCase {
  const char* name;
  std::function<void(const terminal::FileSystem&, terminal::DriverScript&)> arrange;
  int code;
  const wchar_t* line1;
  const wchar_t* line2;
  std::size_t next_entry;
};

class FailureTest : public JobFixture, public ::testing::WithParamInterface<FailureCase> {};

// Waits for the failure screen, checks its texts and the resume point, then taps the left button,
// ABORT, and expects the case's exit code with no reboot.
TEST_P(FailureTest, ShowsItsScreenAndAbortExitsWithItsCode) {
  const FailureCase& c = GetParam();
  AddImage("nk.bin", 0, Bytes(5000, 'o'));
  AddImage("logo.hex", 2, Bytes(100, 's'));
  c.arrange(device_->files(), script_);
  Start();
  ASSERT_TRUE(Eventually([&] { return WaitsForAPerson(); })) << trace_.Joined();
  EXPECT_EQ(StatusLine(kStatusLine1), c.line1);
  EXPECT_EQ(StatusLine(kStatusLine2), c.line2);
  EXPECT_EQ(job_->nextEntry(), c.next_entry);
  windows_.Tap(screens_->status_dialog(), kLeftButton);
  EXPECT_EQ(WaitForEnd(), c.code);
  EXPECT_TRUE(back_end_->reboots().empty());
}

// Failures on the second image resume at entry 1, the first one already written; a flash status of
// 1 counts as failure, and allocation failures show the image's 5000 bytes.
INSTANTIATE_TEST_SUITE_P(
    Faults, FailureTest,
    ::testing::Values(FailureCase{"WrongSize",
                                  [](const terminal::FileSystem& files, terminal::DriverScript&) {
                                    files.WriteFile(L"\\Storage Card\\logo.hex",
                                                    std::string(99, 'x'));
                                  },
                                  kErrActualSize, L"INVALID ACTUAL SIZE", L"[-907]", 1},
                      FailureCase{"FileLargerThanBuffer",
                                  [](const terminal::FileSystem& files, terminal::DriverScript&) {
                                    files.WriteFile(L"\\Storage Card\\nk.bin",
                                                    std::string(5001, 'x'));
                                  },
                                  kErrLocalTooLarge, L"ERROR LOADING", L"[-904]", 0},
                      FailureCase{"FileMissing",
                                  [](const terminal::FileSystem& files, terminal::DriverScript&) {
                                    files.DeleteFile(L"\\Storage Card\\logo.hex");
                                  },
                                  kErrFileAccess, L"FILE ACCESS ERROR", L"logo.hex", 0},
                      FailureCase{"HiddenPackageFile",
                                  [](const terminal::FileSystem& files, terminal::DriverScript&) {
                                    files.SetAttributes(L"\\Storage Card\\logo.hex",
                                                        terminal::kAttributeHidden);
                                  },
                                  kErrFileAccess, L"FILE ACCESS ERROR", L"logo.hex", 0},
                      FailureCase{"FlashStatusFailure",
                                  [](const terminal::FileSystem&, terminal::DriverScript& script) {
                                    script.status_by_mask[4] = -100;
                                  },
                                  kErrUpdating, L"ERROR UPDATING", L"", 1},
                      FailureCase{"FlashStatusOneIsNoSuccess",
                                  [](const terminal::FileSystem&, terminal::DriverScript& script) {
                                    script.status_by_mask[1] = 1;
                                  },
                                  kErrUpdating, L"ERROR UPDATING", L"", 0},
                      FailureCase{"DriverMissing",
                                  [](const terminal::FileSystem&, terminal::DriverScript& script) {
                                    script.activate_fails = true;
                                  },
                                  kErrAllocation, L"ERR ALLOCATING", L"5000 bytes", 0},
                      FailureCase{"DeviceDoesNotOpen",
                                  [](const terminal::FileSystem&, terminal::DriverScript& script) {
                                    script.open_fails = true;
                                  },
                                  kErrAllocation, L"ERR ALLOCATING", L"5000 bytes", 0},
                      FailureCase{"UpdateCallFails",
                                  [](const terminal::FileSystem&, terminal::DriverScript& script) {
                                    script.update_call_fails = true;
                                  },
                                  kErrUpdating, L"ERROR UPDATING", L"", 0}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// On battery at 75 percent the check fails; the right button on the battery screen is ABORT, which
// leads to the LOW BATTERY failure with no partition written.
TEST_F(UpdateJobTest, LowBatteryAbortGivesItsCode) {
  AddImage("nk.bin", 0, Bytes(5000, 'o'));
  SetPower({0, 1, 75});  // no AC, 75 percent: not enough
  Start();
  ASSERT_TRUE(Eventually([&] { return job_->battery_dialog() != ui::kNoWindow; }));
  ui::Window battery = job_->battery_dialog();
  EXPECT_EQ(windows_.ControlText(battery, 1050), L"INSUFFICIENT");
  EXPECT_EQ(windows_.ControlText(battery, 1056), L"PLACE IN CRADLE");
  // Tap is retried until it succeeds, since the dialog may not yet take input.
  ASSERT_TRUE(Eventually([&] { return windows_.Tap(battery, kRightButton); }));  // ABORT
  ASSERT_TRUE(Eventually([&] { return WaitsForAPerson(); }));
  EXPECT_EQ(StatusLine(kStatusLine1), L"LOW BATTERY");
  EXPECT_EQ(StatusLine(kStatusLine2), L"[-902]");
  EXPECT_TRUE(back_end_->updates().empty());
  windows_.Tap(screens_->status_dialog(), kLeftButton);
  EXPECT_EQ(WaitForEnd(), kErrBattery);
}

// RETRY while still on battery closes the battery screen and opens a new one; with AC on, 10
// percent is enough and the one partition is written.
TEST_F(UpdateJobTest, LowBatteryRetryAfterAcOnGoesOn) {
  AddImage("nk.bin", 0, Bytes(5000, 'o'));
  SetPower({0, 2, 30});
  Start();
  ASSERT_TRUE(Eventually([&] { return job_->battery_dialog() != ui::kNoWindow; }));
  ui::Window battery = job_->battery_dialog();
  // RETRY while still on battery: the dialog comes back.
  ASSERT_TRUE(Eventually([&] { return windows_.Tap(battery, kLeftButton); }));
  ASSERT_TRUE(Eventually([&] {
    return job_->battery_dialog() != ui::kNoWindow && job_->battery_dialog() != battery;
  }));
  SetPower({1, 2, 10});  // AC on at 10 percent passes
  ASSERT_TRUE(Eventually([&] { return windows_.Tap(job_->battery_dialog(), kLeftButton); }));
  EXPECT_EQ(WaitForEnd(), 0);
  EXPECT_EQ(back_end_->updates().size(), 1u);
}

// The power micro is written first; once nextEntry passes it, even critical power does not stop
// the second partition.
TEST_F(UpdateJobTest, NoBatteryCheckAfterThePowerMicro) {
  AddImage("micro.bin", 3, Bytes(100, 'm'));
  AddImage("logo.hex", 2, Bytes(100, 's'));
  Start();
  ASSERT_TRUE(Eventually([&] { return job_->nextEntry() >= 1; }));
  SetPower({0, 4, 5});  // critical, after the power micro was written
  EXPECT_EQ(WaitForEnd(), 0);
  EXPECT_EQ(back_end_->updates().size(), 2u);
}

struct PowerCase {
  const char* name;
  PowerStatus power;
  bool enough;
};

class PowerTest : public ::testing::TestWithParam<PowerCase> {};

// By the table, AC at 1 is enough even at 10 percent; on battery 76 percent passes and 75 does
// not; an unknown life of 255 fails; AC of 255 with flag 1 and 90 percent passes; flag 2 fails
// even at 100 percent.
TEST_P(PowerTest, EnoughPowerRule) {
  EXPECT_EQ(HasEnoughPower(GetParam().power), GetParam().enough);
}

INSTANTIATE_TEST_SUITE_P(Rules, PowerTest,
                         ::testing::Values(PowerCase{"AcAtTenPercent", {1, 2, 10}, true},
                                           PowerCase{"BatteryAt75", {0, 1, 75}, false},
                                           PowerCase{"BatteryAt76", {0, 1, 76}, true},
                                           PowerCase{"HighFlagUnknownLife", {0, 1, 255}, false},
                                           PowerCase{"AcUnknownWithBit0", {255, 1, 90}, true},
                                           PowerCase{"LowFlagFullLife", {0, 2, 100}, false},
                                           PowerCase{"EverythingUnknown", {255, 255, 255}, false}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// The third image is a byte short, so the job stops at entry 2; after the file is fixed, RETRY
// writes only the type-6 partition, mask 64, and closing and deletion run again.
TEST_F(UpdateJobTest, RetryResumesAtTheFirstEntryNotYetApplied) {
  AddImage("nk.bin", 0, Bytes(5000, 'o'));
  AddImage("logo.hex", 2, Bytes(100, 's'));
  AddImage("data.bin", 6, Bytes(300, 'd'));
  state_.deleteList.clear();
  WriteFile(L"\\Storage Card\\data.bin", std::string(299, 'x'));  // wrong size for now
  Start("-9\\Temp\\*.log");
  ASSERT_TRUE(Eventually([&] { return WaitsForAPerson(); }));
  EXPECT_EQ(StatusLine(kStatusLine1), L"INVALID ACTUAL SIZE");
  EXPECT_EQ(job_->nextEntry(), 2u);
  WriteFile(L"\\Storage Card\\data.bin", Bytes(300, 'd'));
  ASSERT_TRUE(windows_.Tap(screens_->status_dialog(), kRightButton));
  EXPECT_EQ(WaitForEnd(), 0);
  const auto& updates = back_end_->updates();
  ASSERT_EQ(updates.size(), 3u) << "no partition is written twice";
  EXPECT_EQ(updates[2].region_mask, 64u);
  EXPECT_EQ(updates[2].sha256, Sha256(Bytes(300, 'd')));
  // Preparation runs again on the retry.
  auto calls = steps_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "close"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "delete \\Temp\\*.log"), 2);
  EXPECT_EQ(agent_->CompletionPositions().size(), 1u)
      << "the failed run never reached the last entry";
}

// What the console adds to a failure belongs to the run that failed: a
// retry that fails on something else names no missing file.
TEST_F(UpdateJobTest, TheMissingFileIsTheLastRunsOnly) {
  // The first failure records the missing file; the retry fails on the short file instead, and its
  // result carries no file name.
  AddImage("nk.bin", 0, Bytes(5000, 'o'));
  AddImage("logo.hex", 2, Bytes(100, 's'));
  ASSERT_TRUE(device_->files().DeleteFile(L"\\Storage Card\\logo.hex"));
  Start();
  ASSERT_TRUE(Eventually([&] { return WaitsForAPerson(); }));
  EXPECT_EQ(job_->result().code, kErrFileAccess);
  EXPECT_EQ(job_->result().missing_file, L"\\Storage Card\\logo.hex");
  WriteFile(L"\\Storage Card\\logo.hex", std::string(99, 's'));  // there, but short
  ASSERT_TRUE(windows_.Tap(screens_->status_dialog(), kRightButton));
  ASSERT_TRUE(Eventually([&] { return WaitsForAPerson() && job_->jobResult() != kErrFileAccess; }));
  EXPECT_EQ(job_->result().code, kErrActualSize);
  EXPECT_EQ(job_->result().missing_file, L"");
  windows_.Tap(screens_->status_dialog(), kLeftButton);
  EXPECT_EQ(WaitForEnd(), kErrActualSize);
}

// The second RETRY, posted while the retried run holds in its first step, is ignored, as is the
// ABORT; only one retry runs, so two close passes and one update in all.
TEST_F(UpdateJobTest, DoubleRetryStartsOneJob) {
  AddImage("nk.bin", 0, Bytes(5000, 'o'));
  WriteFile(L"\\Storage Card\\nk.bin", std::string(10, 'x'));
  Start();
  ASSERT_TRUE(Eventually([&] { return WaitsForAPerson(); }));
  WriteFile(L"\\Storage Card\\nk.bin", Bytes(5000, 'o'));
  steps_.HoldClose(true);  // the second run waits in its first step
  windows_.Post(screens_->status_dialog(), ui::MessageCode::kCommand, kRightButton);
  windows_.Post(screens_->status_dialog(), ui::MessageCode::kCommand, kRightButton);
  ASSERT_TRUE(
      Eventually([&] { return trace_.Joined().find("RETRY ignored") != std::string::npos; }));
  // ABORT by soft key while the job runs is ignored too.
  windows_.Post(screens_->status_dialog(), ui::MessageCode::kCommand, kLeftButton);
  ASSERT_TRUE(Eventually([&] { return steps_.close_passes() == 2; }));
  steps_.HoldClose(false);
  EXPECT_EQ(WaitForEnd(), 0);
  EXPECT_EQ(steps_.close_passes(), 2);
  EXPECT_EQ(back_end_->updates().size(), 1u);
}

// Close results 2, 1, 0 are used and 5 never is: the third pass closed nothing and ends the loop.
// The clock reaches at least 9 s, three 3 s periods.
TEST_F(UpdateJobTest, ClosingApplicationsStopsAtAPassThatClosedNothing) {
  AddImage("nk.bin", 0, Bytes(100, 'o'));
  steps_.SetCloseResults({2, 1, 0, 5});
  Start();
  EXPECT_EQ(WaitForEnd(), 0);
  EXPECT_EQ(steps_.close_passes(), 3);
  EXPECT_GE(clock_.Now(), terminal::Milliseconds(2 * 3000 + 3000));
}

// -y2 -z60 gives two automatic retries, each after a 60 s countdown; the third run's failure stays
// on screen and ABORT exits with -904.
TEST_F(UpdateJobTest, AutomaticRetriesAfterLoadErrorsThenTheFailureScreen) {
  AddImage("nk.bin", 0, Bytes(5000, 'o'));
  WriteFile(L"\\Storage Card\\nk.bin", std::string(6000, 'x'));  // -904, a load error
  Start("-y2 -z60");
  // The third run's failure, not the second one's still on the screen while
  // the third run starts: a tap then would reach a running job.
  ASSERT_TRUE(Eventually([&] {
    return steps_.close_passes() == 3 && WaitsForAPerson() && job_->retry_dialog() == 0;
  }));
  EXPECT_EQ(job_->remainingRetries(), 2) << "re-armed once the automatic retries are used up";
  EXPECT_GE(clock_.Now(), terminal::Milliseconds(2 * 60000))
      << "two countdowns of 60 s on the virtual clock";
  windows_.Tap(screens_->status_dialog(), kLeftButton);
  EXPECT_EQ(WaitForEnd(), kErrLocalTooLarge);
  EXPECT_EQ(steps_.close_passes(), 3);
}

// A person (or the agent's answer policy) taps ABORT the moment RETRY is
// enabled on the status screen, before the countdown screen is up: the
// countdown owns the screen from that moment, so the retry still runs.
class RetryRaceTest : public JobFixture {
 protected:
  // In this fixture the clock moves only when the test advances it.
  RetryRaceTest() : JobFixture(false) {}
};

TEST_F(RetryRaceTest, AbortBetweenTheFailureAndTheCountdownDoesNotSkipTheRetry) {
  AddImage("nk.bin", 0, Bytes(5000, 'o'));
  WriteFile(L"\\Storage Card\\nk.bin", std::string(6000, 'x'));  // -904, a load error
  Start("-y1 -z5");
  // The clock stands still, so the countdown cannot run out under the tap.
  ASSERT_TRUE(Eventually([&] { return FailureShown(); })) << trace_.Joined();
  // ABORT is enabled at this point, so the tap is taken; the job ignores it because the countdown
  // already owns the screen.
  ASSERT_TRUE(windows_.Tap(screens_->status_dialog(), kLeftButton));
  // The tap waits in the status dialog's queue until its thread takes it:
  // the clock moves only once it was taken, or a busy host could let the
  // countdown run out first and the tap reach a screen nobody owns.
  ASSERT_TRUE(Eventually([&] {
    return trace_.Joined().find("rlift ABORT ignored") != std::string::npos || done_;
  })) << trace_.Joined();
  ASSERT_TRUE(Eventually([&] { return job_->retry_dialog() != ui::kNoWindow || done_; }));
  EXPECT_FALSE(job_->WaitsForPerson()) << "the countdown screen is up";
  WriteFile(L"\\Storage Card\\nk.bin", Bytes(5000, 'o'));
  while (!done_) {
    clock_.AdvanceToNextDeadline();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(WaitForEnd(), 0) << trace_.Joined();
  // The single automatic retry was spent and is not re-armed after success.
  EXPECT_EQ(job_->remainingRetries(), 0) << "the one automatic retry ran";
  EXPECT_EQ(back_end_->updates().size(), 1u);
}

// Status -1 is an update error, not a load error, so -y3 starts no retry and only one close pass
// runs.
TEST_F(UpdateJobTest, NoRetriesWithoutALoadError) {
  AddImage("nk.bin", 0, Bytes(5000, 'o'));
  script_.status_by_mask[1] = -1;
  Start("-y3");
  EXPECT_EQ(AbortAfterFailure(), kErrUpdating);
  EXPECT_EQ(steps_.close_passes(), 1);
}

// An entry of type 99 is never flashed; as the last entry it still gets the agent's completion
// call, after the only partition.
TEST_F(UpdateJobTest, LastEntryOfTypeNinetyNineGetsTheAgentCallButIsNotFlashed) {
  AddImage("nk.bin", 0, Bytes(5000, 'o'));
  AddImage("extra.dat", 99, Bytes(77, 'e'));
  Start();
  EXPECT_EQ(WaitForEnd(), 0);
  ASSERT_EQ(back_end_->updates().size(), 1u);
  ASSERT_EQ(agent_->CompletionPositions().size(), 1u);
  EXPECT_GT(agent_->CompletionPositions()[0], back_end_->updates()[0].position);
}

TEST_F(UpdateJobTest, MissingAgentStillWaitsAndGoesOn) {
  AddImage("nk.bin", 0, Bytes(5000, 'o'));
  ASSERT_TRUE(terminal::AgentStandIn::Install(device_->files(), false, false));
  Start();
  EXPECT_EQ(WaitForEnd(), 0);
  EXPECT_TRUE(agent_->CompletionPositions().empty());
  EXPECT_EQ(back_end_->updates().size(), 1u);
  EXPECT_GE(clock_.Now(), terminal::Milliseconds(3000));
}

// The archive is checked, \Application cleared and the archive installed in that order, ahead of
// any partition; the agent call comes before the last partition.
TEST_F(UpdateJobTest, GarArchiveFirstThenThePartitions) {
  AddImage("apps.gar", 5, Bytes(400, 'g'));
  AddImage("nk.bin", 0, Bytes(5000, 'o'));
  AddImage("logo.hex", 2, Bytes(100, 's'));
  Start();
  EXPECT_EQ(WaitForEnd(), 0) << trace_.Joined();
  auto calls = steps_.calls();
  auto at = [&](const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) - calls.begin();
  };
  EXPECT_LT(at("checkgar \\Storage Card\\apps.gar"), at("clear \\Application"));
  EXPECT_LT(at("clear \\Application"), at("installgar \\Storage Card\\apps.gar \\Storage Card\\"));
  ASSERT_EQ(back_end_->updates().size(), 2u);
  ASSERT_EQ(agent_->CompletionPositions().size(), 1u);
  EXPECT_LT(agent_->CompletionPositions()[0], back_end_->updates()[1].position);
  EXPECT_TRUE(device_->files().Exists(L"\\Storage Card\\apps.gar"))
      << "local mode keeps the archive";
}

// An archive alone gets no agent call, no partition update and no buffer allocation.
TEST_F(UpdateJobTest, OnlyAGarArchiveMakesNoAgentCallAndNoBuffer) {
  AddImage("apps.gar", 5, Bytes(400, 'g'));
  Start();
  EXPECT_EQ(WaitForEnd(), 0) << trace_.Joined();
  EXPECT_TRUE(agent_->CompletionPositions().empty());
  EXPECT_TRUE(back_end_->updates().empty());
  EXPECT_EQ(trace_.Joined().find("USL_AllocateBuffer"), std::string::npos);
}

// A failing archive check stops the job with -923 before \Application is cleared; ABORT then exits
// with kErrUpdating.
TEST_F(UpdateJobTest, UnreadableArchiveLeavesTheApplicationsFolderAlone) {
  AddImage("apps.gar", 5, Bytes(400, 'g'));
  AddImage("nk.bin", 0, Bytes(100, 'o'));
  steps_.check_gar_result_ = -2;
  Start();
  ASSERT_TRUE(Eventually([&] { return WaitsForAPerson(); }));
  EXPECT_EQ(StatusLine(kStatusLine1), L"ERROR UPDATING");
  EXPECT_EQ(StatusLine(kStatusLine2), L"[-923]");
  auto calls = steps_.calls();
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "clear \\Application"), calls.end());
  windows_.Tap(screens_->status_dialog(), kLeftButton);
  EXPECT_EQ(WaitForEnd(), kErrUpdating);
}

// Builds its own job on a manual clock with -e30; the environment's reset callback counts
// keep-awake resets while the run is held in its first close pass.
TEST_F(UpdateJobTest, KeepAwakeResetsTheIdleTimerEachPeriodOfEveryRun) {
  terminal::VirtualClock manual(false);
  ui::WindowSystem windows(manual, 240, 320);
  AddImage("nk.bin", 0, Bytes(100, 'o'));
  WriteFile(L"\\Storage Card\\PKG.txt", response_);
  ASSERT_EQ(Load(L"-l -d\"\\Storage Card\" -r\"\\Storage Card\\PKG.txt\" -e30"), kOk);
  terminal::RecordingFlashBackEnd back_end(script_, &device_->events());
  terminal::Rsx1StreamDevices devices(device_->registry(), device_->files(), script_, back_end);
  FlashBackEndLayer layer(devices, &trace_, targets::kReference);
  terminal::AgentStandIn agent(device_->files(), device_->events());
  Screens::Settings settings;
  settings.layout = targets::kReference.screens;
  Screens screens(windows, settings);
  std::atomic<int> resets{0};
  JobEnvironment environment{
      device_->files(),  layer, agent, manual, screens, steps_, nullptr, &trace_, {},
      [&] { ++resets; }, {},    {},    {}};
  UpdateJob job(state_, environment, targets::kReference);
  steps_.HoldClose(true);
  std::thread run([&] { job.ProcessImage(); });
  ASSERT_TRUE(Eventually([&] { return steps_.close_passes() == 1; }));
  manual.WaitForSleepers(1);  // the keep-awake thread
  for (int period = 1; period <= 3; ++period) {
    // 29999 ms is one short of the 30 s period, so no new reset may arrive until the last
    // millisecond.
    manual.Advance(terminal::Milliseconds(29999));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(resets, period - 1);
    manual.Advance(terminal::Milliseconds(1));
    EXPECT_TRUE(Eventually([&] { return resets == period; }));
    manual.WaitForSleepers(1);
  }
  steps_.HoldClose(false);
  // The job's own 3 s wait before the last partition.
  while (!Eventually([&] { return manual.sleepers() >= 2 || job.nextEntry() == 1; })) {
  }
  // Jumps the clock from deadline to deadline until the first partition is done or nothing is left
  // waiting.
  while (job.nextEntry() != 1 && manual.AdvanceToNextDeadline()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  run.join();
  EXPECT_EQ(job.nextEntry(), 1u);
}

}  // namespace
}  // namespace client::core
