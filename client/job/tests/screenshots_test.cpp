// The three screens as a person sees them, drawn by a real job: the
// automatic-retry countdown after a load error (over the failure state of
// the status screen) and the battery screen of the retried run.  The PNGs
// go to <build>/client-screens; docs/client holds copies for the README.
#include <gtest/gtest.h>

#include "client/job/tests/job_fixture.h"
#include "platform/device/hardware/frame_buffer.h"

namespace client::core {
namespace {

namespace terminal = platform::device::terminal;
namespace hardware = platform::device::hardware;

class ScreenshotTest : public testing::JobFixture {
 protected:
  ScreenshotTest() : JobFixture(false) {}

  // Saves a screen and checks that it holds text: dark pixels in the title
  // line and white ones around.
  void Save(const std::string& name, ui::Window dialog) {
    auto folder = std::filesystem::path(std::getenv("ROMLIFT_BINARY_DIR")) / "client-screens";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(windows_.SavePng(folder / name, dialog));
    hardware::FrameBuffer fb(240, 320, hardware::PixelLayout::kRgb565);
    windows_.Render(fb, dialog);
    int dark = 0;
    for (std::uint32_t y = 0; y < 31; ++y) {
      for (std::uint32_t x = 0; x < 240; ++x) {
        dark += fb.Pixel(y, x) == hardware::Rgb{0, 0, 0} ? 1 : 0;
      }
    }
    EXPECT_GT(dark, 50) << name;
    EXPECT_LT(dark, 240 * 31 / 2) << name;
  }
};

TEST_F(ScreenshotTest, StatusRetryAndBatteryScreens) {
  AddImage("nk.bin", 0, Bytes(5000, 'o'));
  WriteFile(L"\\Storage Card\\nk.bin", std::string(6000, 'x'));
  Start("-y3 -z30");
  ASSERT_TRUE(Eventually([&] { return job_->retry_dialog() != ui::kNoWindow; }));
  ui::Window retry = job_->retry_dialog();
  EXPECT_EQ(windows_.ControlText(retry, 1054), L"3 more times");
  EXPECT_EQ(windows_.ControlText(retry, 1057), L"30 seconds");
  Save("retry.png", retry);
  EXPECT_EQ(StatusLine(kStatusLine1), L"ERROR LOADING");
  EXPECT_EQ(StatusLine(kStatusLine2), L"[-904]");
  Save("status.png", screens_->status_dialog());

  // One second of the countdown on the clock.
  clock_.Advance(terminal::Milliseconds(1000));
  ASSERT_TRUE(Eventually([&] { return windows_.ControlText(retry, 1057) == L"29 seconds"; }));

  // The person fixes the card and presses RETRY on the countdown; the battery
  // is low now.
  WriteFile(L"\\Storage Card\\nk.bin", Bytes(5000, 'o'));
  SetPower({0, 2, 40});
  ASSERT_TRUE(windows_.Tap(retry, kLeftButton));
  ASSERT_TRUE(Eventually([&] { return job_->battery_dialog() != ui::kNoWindow; }));
  Save("battery.png", job_->battery_dialog());
  SetPower({1, 2, 40});
  ASSERT_TRUE(windows_.Tap(job_->battery_dialog(), kLeftButton));
  // The 3-second wait after the agent's call, on the clock.
  while (!done_) {
    clock_.AdvanceToNextDeadline();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(WaitForEnd(), 0);
  EXPECT_EQ(job_->remainingRetries(), 3) << "the countdown's RETRY re-arms";
}

struct CountdownCase {
  const char* name;
  const char* options;
  const wchar_t* remaining;
  const wchar_t* countdown;
  bool cancel_shown;
};

class CountdownTest : public testing::JobFixture,
                      public ::testing::WithParamInterface<CountdownCase> {
 protected:
  CountdownTest() : JobFixture(false) {}
};

TEST_P(CountdownTest, OpeningTexts) {
  const CountdownCase& c = GetParam();
  AddImage("nk.bin", 0, Bytes(5000, 'o'));
  WriteFile(L"\\Storage Card\\nk.bin", std::string(6000, 'x'));
  Start(c.options);
  ASSERT_TRUE(Eventually([&] { return job_->retry_dialog() != ui::kNoWindow; }));
  ui::Window retry = job_->retry_dialog();
  EXPECT_EQ(state_.noAbort, !c.cancel_shown);
  EXPECT_EQ(windows_.ControlText(retry, 1054), c.remaining);
  EXPECT_EQ(windows_.ControlText(retry, 1057), c.countdown);
  EXPECT_EQ(windows_.IsVisible(windows_.Control(retry, kRightButton)), c.cancel_shown);
  if (c.cancel_shown) {
    ASSERT_TRUE(windows_.Tap(retry, kRightButton));  // CANCEL: no retry
  } else {
    ASSERT_FALSE(windows_.Tap(retry, kRightButton));
    windows_.EndDialog(retry, 0);  // stands for the countdown running out
  }
  ASSERT_TRUE(Eventually([&] { return job_->retry_dialog() == ui::kNoWindow; }));
  EXPECT_EQ(steps_.close_passes(), 1);
  if (!c.cancel_shown) {
    // With -1 ABORT stays disabled: only RETRY ends the failure.
    EXPECT_FALSE(windows_.Tap(screens_->status_dialog(), kLeftButton));
    WriteFile(L"\\Storage Card\\nk.bin", Bytes(5000, 'o'));
    ASSERT_TRUE(windows_.Tap(screens_->status_dialog(), kRightButton));
    while (!done_) {
      clock_.AdvanceToNextDeadline();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(WaitForEnd(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Options, CountdownTest,
                         ::testing::Values(CountdownCase{"OneRetryZeroDelay", "-y1 -z0",
                                                         L"1 more time", L"1 second", true},
                                           CountdownCase{"EndlessRetries", "-y-1 -z5", L"",
                                                         L"5 seconds", true},
                                           CountdownCase{"NoAbortWithEndlessRetries", "-y-1 -z3 -1",
                                                         L"", L"3 seconds", false}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace client::core
