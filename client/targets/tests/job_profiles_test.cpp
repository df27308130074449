// The update job of each build on the simulated terminal: where the builds'
// jobs differ (battery check after a power-micro image, boots, archives,
// waits, dialog placement), the same package run through each profile.
#include <gtest/gtest.h>

#include <algorithm>

#include "client/job/tests/job_fixture.h"
#include "client/targets/reference_profile.h"
#include "client/targets/rlift_b/profile.h"
#include "client/targets/rlift_e/profile.h"
#include "platform/device/hardware/frame_buffer.h"

namespace client::core {
namespace {

namespace terminal = platform::device::terminal;
namespace targets = client::targets;

constexpr PowerStatus kHalfBattery{0, 1, 50};
constexpr PowerStatus kOnAc{1, 1, 100};

std::string Name(const targets::Profile& profile) {
  std::string name(profile.name.value);
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// A power-micro image (type 3), then an operating-system image, on half a
// battery: the person answers each battery screen with RETRY after putting
// the terminal in its cradle.  The reference stops checking after the
// power micro was rewritten; rlift-b and rlift-e check again.
struct BatteryCase {
  const targets::Profile* profile;
  int battery_screens;
  ui::Rect battery_rect;
};

class BatteryTest : public testing::JobFixture,
                    public ::testing::WithParamInterface<BatteryCase> {};

TEST_P(BatteryTest, BatteryScreensBeforeThePartitions) {
  const BatteryCase& c = GetParam();
  profile_ = c.profile;
  AddImage("micro.bin", 3, Bytes(300, 'm'));
  AddImage("nk.bin", 0, Bytes(5000, 'o'));
  SetPowerReadings({kHalfBattery, kOnAc, kHalfBattery, kOnAc});
  Start();
  int screens = 0;
  ui::Window last = ui::kNoWindow;
  ASSERT_TRUE(Eventually([&] {
    ui::Window battery = job_->battery_dialog();
    if (battery != ui::kNoWindow && battery != last) {
      last = battery;
      ++screens;
      EXPECT_EQ(windows_.Position(battery), c.battery_rect);
      EXPECT_EQ(windows_.Position(screens_->status_dialog()), (ui::Rect{0, 0, 240, 320}))
          << "the status screen covers the screen from its first layout on";
      windows_.Tap(battery, kLeftButton);
    }
    return done_.load();
  })) << trace_.Joined();
  EXPECT_EQ(WaitForEnd(), 0) << trace_.Joined();
  EXPECT_EQ(screens, c.battery_screens);
  EXPECT_EQ(back_end_->updates().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Builds, BatteryTest,
                         ::testing::Values(BatteryCase{&targets::kReference, 1, {0, 0, 240, 320}},
                                           BatteryCase{&targets::kRliftB,
                                                       2,
                                                       {0, 0, targets::kTemplateWidth,
                                                        targets::kTemplateHeight}},
                                           BatteryCase{&targets::kRliftE, 2, {0, 0, 240, 320}}),
                         [](const auto& test_case) { return Name(*test_case.param.profile); });

// The post-update action of an operating-system image, with or without an
// archive first: the boots the driver receives.
struct BootCase {
  const char* name;
  const targets::Profile* profile;
  bool archive_first;
  std::int32_t action;
  std::vector<std::uint32_t> reboots;
  bool restores;  // the saved configuration goes back before the boot
};

class BootTest : public testing::JobFixture, public ::testing::WithParamInterface<BootCase> {};

TEST_P(BootTest, TheDriverGetsTheBuildsBoots) {
  const BootCase& c = GetParam();
  profile_ = c.profile;
  if (c.archive_first) {
    AddImage("apps.gar", 5, Bytes(400, 'g'));
  }
  AddImage("nk.bin", 0, Bytes(5000, 'o'));
  script_.action_by_mask[1] = c.action;
  Start();
  EXPECT_EQ(WaitForEnd(), 0) << trace_.Joined();
  std::vector<std::uint32_t> reboots;
  for (const auto& reboot : back_end_->reboots()) {
    reboots.push_back(reboot.how);
  }
  EXPECT_EQ(reboots, c.reboots) << trace_.Joined();
  EXPECT_TRUE(job_->rebooted());
  auto calls = steps_.calls();
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "restore") != calls.end(), c.restores)
      << "the saved configuration goes back before a warm boot, or the cold boot that stands for "
         "one";
}

constexpr std::uint32_t kWarm = terminal::kRebootWarm;
constexpr std::uint32_t kWarm2 = terminal::kRebootWarmCe7;
constexpr std::uint32_t kCold = terminal::kRebootCold;

INSTANTIATE_TEST_SUITE_P(
    Builds, BootTest,
    ::testing::Values(
        BootCase{"f_WarmNow", &targets::kReference, false, 1, {kWarm}, true},
        BootCase{"b_WarmNow", &targets::kRliftB, false, 1, {kWarm2}, true},
        BootCase{"e_WarmNowIsCold", &targets::kRliftE, false, 1, {kCold}, true},
        BootCase{"f_WarmAtEnd", &targets::kReference, false, 2, {kWarm}, true},
        BootCase{"b_WarmAtEnd", &targets::kRliftB, false, 2, {kWarm2}, true},
        BootCase{"e_WarmAtEndIsCold", &targets::kRliftE, false, 2, {kCold}, true},
        BootCase{"b_ColdNowStillOne", &targets::kRliftB, false, 3, {kCold}, false},
        BootCase{"f_ArchiveThenWarmAtEnd", &targets::kReference, true, 2, {kWarm}, true},
        BootCase{"e_ArchiveThenWarmAtEndEndsCold", &targets::kRliftE, true, 2, {kCold}, false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A package of one archive: the reference ends its job without a boot;
// rlift-e cold-boots right after the install, the applications folder
// cleared only once the archive is known to be readable, a minute before
// the install.
struct ArchiveOnlyCase {
  const targets::Profile* profile;
  std::vector<std::uint32_t> reboots;
  terminal::Milliseconds at_least;
};

class ArchiveOnlyTest : public testing::JobFixture,
                        public ::testing::WithParamInterface<ArchiveOnlyCase> {};

TEST_P(ArchiveOnlyTest, ColdBootRightAfterTheInstallOrNone) {
  const ArchiveOnlyCase& c = GetParam();
  profile_ = c.profile;
  AddImage("apps.gar", 5, Bytes(400, 'g'));
  Start();
  EXPECT_EQ(WaitForEnd(), 0) << trace_.Joined();
  std::vector<std::uint32_t> reboots;
  for (const auto& reboot : back_end_->reboots()) {
    reboots.push_back(reboot.how);
  }
  EXPECT_EQ(reboots, c.reboots);
  EXPECT_TRUE(back_end_->updates().empty());
  auto calls = steps_.calls();
  auto at = [&](const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) - calls.begin();
  };
  EXPECT_LT(at("checkgar \\Storage Card\\apps.gar"), at("clear \\Application"));
  EXPECT_LT(at("clear \\Application"), at("installgar \\Storage Card\\apps.gar \\Storage Card\\"));
  EXPECT_GE(clock_.Now(), c.at_least);
}

INSTANTIATE_TEST_SUITE_P(
    Builds, ArchiveOnlyTest,
    ::testing::Values(ArchiveOnlyCase{&targets::kReference, {}, terminal::Milliseconds(0)},
                      ArchiveOnlyCase{&targets::kRliftE, {kCold}, terminal::Milliseconds(60000)}),
    [](const auto& test_case) { return Name(*test_case.param.profile); });

// rlift-e waits 30 seconds once closing applications has ended; -c, which
// skips the closing, skips the wait too.  The clock stands still here: the
// test steps it to the job's first wait and reads how long that is (the
// 3 seconds after the job-completion call, when no other wait comes first).
struct ClosingCase {
  const char* name;
  const targets::Profile* profile;
  const char* options;
  terminal::Milliseconds first_wait;
};

class ClosingWaitTest : public testing::JobFixture,
                        public ::testing::WithParamInterface<ClosingCase> {
 protected:
  ClosingWaitTest() : JobFixture(false) {}
};

TEST_P(ClosingWaitTest, FirstWaitOfTheJob) {
  const ClosingCase& c = GetParam();
  profile_ = c.profile;
  oem_text_ = L"BREVONIX KT3950";  // no soft-key focus timer on the screens
  AddImage("nk.bin", 0, Bytes(500, 'o'));
  // A keep-awake period far beyond the job, so its waits never come first.
  Start(std::string("-e100000 ") + c.options);
  // The status screen's message loop, the keep-awake thread and the job.
  clock_.WaitForSleepers(3);
  const terminal::Milliseconds start = clock_.Now();
  ASSERT_TRUE(clock_.AdvanceToNextDeadline());
  EXPECT_EQ(clock_.Now() - start, c.first_wait);
  ASSERT_TRUE(Eventually([&] {
    clock_.AdvanceToNextDeadline();
    return done_.load();
  }));
  EXPECT_EQ(WaitForEnd(), 0) << trace_.Joined();
}

INSTANTIATE_TEST_SUITE_P(
    Builds, ClosingWaitTest,
    ::testing::Values(ClosingCase{"f", &targets::kReference, "", terminal::Milliseconds(3000)},
                      ClosingCase{"e", &targets::kRliftE, "", terminal::Milliseconds(30000)},
                      ClosingCase{"e_WithMinusC", &targets::kRliftE, "-c",
                                  terminal::Milliseconds(3000)},
                      ClosingCase{"b", &targets::kRliftB, "", terminal::Milliseconds(3000)}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// rlift-b's screens in placement group O: the status screen covers the
// screen, the battery screen keeps its template's size in the top-left
// corner over it.  The PNGs go to <build>/client-screens.
class PlacementScreenshotTest : public testing::JobFixture {};

TEST_F(PlacementScreenshotTest, RliftBStatusAndBatteryScreens) {
  profile_ = &targets::kRliftB;
  AddImage("nk.bin", 0, Bytes(500, 'o'));
  SetPower(kHalfBattery);
  Start();
  ASSERT_TRUE(Eventually([&] { return job_->battery_dialog() != ui::kNoWindow; }));
  const ui::Window battery = job_->battery_dialog();
  const ui::Window status = screens_->status_dialog();
  EXPECT_EQ(windows_.Position(battery),
            (ui::Rect{0, 0, targets::kTemplateWidth, targets::kTemplateHeight}));
  EXPECT_EQ(windows_.Position(status), (ui::Rect{0, 0, 240, 320}));
  EXPECT_EQ(windows_.ControlText(status, kFirstLine), L"RLIFT v 0.92");

  auto folder = std::filesystem::path(std::getenv("ROMLIFT_BINARY_DIR")) / "client-screens";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(windows_.SavePng(folder / "rlift-b-status.png", status));
  ASSERT_TRUE(windows_.SavePng(folder / "rlift-b-battery.png"));
  // The whole screen: the battery screen's first line in the top-left
  // corner.
  platform::device::hardware::FrameBuffer fb(240, 320,
                                             platform::device::hardware::PixelLayout::kRgb565);
  windows_.Render(fb);
  int dark_inside = 0;
  for (std::uint32_t y = 0; y < 25; ++y) {
    for (std::uint32_t x = 0; x < static_cast<std::uint32_t>(targets::kTemplateWidth); ++x) {
      dark_inside += fb.Pixel(y, x) == platform::device::hardware::Rgb{0, 0, 0} ? 1 : 0;
    }
  }
  EXPECT_GT(dark_inside, 50) << "INSUFFICIENT";

  windows_.Tap(battery, kRightButton);
  EXPECT_EQ(AbortAfterFailure(), kErrBattery);
}

}  // namespace
}  // namespace client::core
