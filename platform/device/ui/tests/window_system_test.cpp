// The window-system model: modal loops on their own thread, timers on the
// terminal's clock, input that respects shown and enabled state, drawing.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/device/hardware/frame_buffer.h"
#include "platform/device/ui/bitmap_font.h"
#include "platform/device/ui/window_system.h"

namespace platform::device::ui {
namespace {

using terminal::Milliseconds;

class WindowSystemTest : public ::testing::Test {
 protected:
  terminal::VirtualClock clock_{true};
  WindowSystem windows_{clock_, 240, 320};
};

TEST_F(WindowSystemTest, TimerTicksOnTheVirtualClockInsideTheModalLoop) {
  Window dialog = windows_.CreateDialog(kNoWindow);
  int ticks = 0;
  windows_.SetTimer(dialog, 1, Milliseconds(1000));
  int result = windows_.RunModal(dialog, [&](const Message& message) {
    if (message.code == MessageCode::kTimer && ++ticks == 60) {
      windows_.EndDialog(dialog, 7);
    }
  });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(ticks, 60);
  EXPECT_EQ(clock_.Now(), Milliseconds(60000));
  EXPECT_FALSE(windows_.Exists(dialog));
}

TEST_F(WindowSystemTest, MessagesPostedFromAnotherThreadRunOnTheOwningThread) {
  Window dialog = windows_.CreateDialog(kNoWindow);
  auto owner = std::this_thread::get_id();
  std::thread::id ran_on;
  std::thread poster([&] { windows_.Post(dialog, MessageCode::kCommand, 1058); });
  int result = windows_.RunModal(dialog, [&](const Message& message) {
    if (message.code == MessageCode::kCommand) {
      ran_on = std::this_thread::get_id();
      windows_.EndDialog(dialog, static_cast<int>(message.param));
    }
  });
  poster.join();
  EXPECT_EQ(result, 1058);
  EXPECT_EQ(ran_on, owner);
}

TEST_F(WindowSystemTest, TapsReachOnlyShownEnabledButtons) {
  Window dialog = windows_.CreateDialog(kNoWindow);
  Window button = windows_.AddControl(dialog, 1059, ControlKind::kButton, L"RETRY", 0);
  windows_.AddControl(dialog, 1050, ControlKind::kStatic, L"text", 0);
  windows_.Enable(button, false);
  EXPECT_FALSE(windows_.Tap(dialog, 1059));
  windows_.Enable(button, true);
  windows_.Show(button, false);
  EXPECT_FALSE(windows_.Tap(dialog, 1059));
  windows_.Show(button, true);
  EXPECT_FALSE(windows_.Tap(dialog, 1050)) << "a static is no button";
  EXPECT_TRUE(windows_.Tap(dialog, 1059));
}

TEST_F(WindowSystemTest, KeyGoesToTheFocusedControlsHookFirst) {
  Window dialog = windows_.CreateDialog(kNoWindow);
  Window button = windows_.AddControl(dialog, 1058, ControlKind::kButton, L"ABORT", 0);
  windows_.SetKeyHook(button, [&](Window, std::uint32_t key) {
    if (key == 123) {
      windows_.Post(dialog, MessageCode::kCommand, 1058);
      return true;
    }
    return false;
  });
  windows_.SetFocus(button);
  windows_.PressKey(65);
  windows_.PressKey(123);
  std::vector<std::uint32_t> unhandled_keys;
  int result = windows_.RunModal(dialog, [&](const Message& message) {
    if (message.code == MessageCode::kKeyDown) {
      unhandled_keys.push_back(message.param);
    } else if (message.code == MessageCode::kCommand) {
      windows_.EndDialog(dialog, static_cast<int>(message.param));
    }
  });
  EXPECT_EQ(result, 1058);
  EXPECT_EQ(unhandled_keys, std::vector<std::uint32_t>{65});
}

TEST_F(WindowSystemTest, MessageBoxesAreAnsweredByThePolicyAndKept) {
  std::vector<std::string> events;
  windows_.SetEventSink([&](const std::string& event) { events.push_back(event); });
  windows_.SetMessageBoxPolicy([](const MessageBoxRecord&) { return 6; });
  EXPECT_EQ(windows_.MessageBox({kNoWindow, L"Config error [-911]", L"RLIFT v0.93", true}), 6);
  ASSERT_EQ(windows_.MessageBoxes().size(), 1u);
  EXPECT_EQ(windows_.MessageBoxes()[0].text, L"Config error [-911]");
  EXPECT_EQ(events, std::vector<std::string>{"messagebox \"RLIFT v0.93\" \"Config error [-911]\""});
}

TEST_F(WindowSystemTest, HungWindowGivesNoTitleAfterTheLimitAndStubbornOnesStay) {
  Window hung = windows_.AddForeignWindow({kNoWindow, L"Frozen", true, true, false});
  Window calm = windows_.AddForeignWindow({kNoWindow, L"Calm", true, false, true});
  EXPECT_EQ(windows_.ReadTitle(calm, Milliseconds(1000)), L"Calm");
  auto before = clock_.Now();
  EXPECT_EQ(windows_.ReadTitle(hung, Milliseconds(1000)), std::nullopt);
  EXPECT_EQ(clock_.Now() - before, Milliseconds(1000));
  windows_.RequestClose(hung);
  windows_.RequestClose(calm);
  auto left = windows_.ForeignWindows();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].title, L"Frozen");
}

TEST_F(WindowSystemTest, TopmostDialogIsDrawnWithItsTexts) {
  Window back = windows_.CreateDialog(kNoWindow);
  windows_.AddControl(back, 1, ControlKind::kStatic, L"BEHIND", kStyleCentre);
  Window front = windows_.CreateDialog(kNoWindow);
  windows_.SetStyle(front, kStyleTopmost);
  windows_.BringToFront(back);
  EXPECT_EQ(windows_.Frontmost(), front) << "topmost beats a later z-order";
  Window line = windows_.AddControl(front, 1050, ControlKind::kStatic, L"I", kStyleCentre);
  windows_.Move(line, {0, 0, 240, 30});
  windows_.SetFontHeight(line, 25);
  hardware::FrameBuffer fb(240, 320, hardware::PixelLayout::kRgb565);
  windows_.Render(fb);
  // "I" at scale 2, centred: its stem is the middle column of the glyph.
  int scale = ScaleForHeight(25);
  int x0 = (240 - kCellWidth * scale) / 2;
  int y0 = (30 - kGlyphHeight * scale) / 2;
  EXPECT_EQ(fb.Pixel(static_cast<std::uint32_t>(y0 + 3 * scale), static_cast<std::uint32_t>(x0 + 2 * scale)),
            (hardware::Rgb{0, 0, 0}));
  EXPECT_EQ(fb.Pixel(static_cast<std::uint32_t>(y0 + 3 * scale), static_cast<std::uint32_t>(x0)),
            (hardware::Rgb{255, 255, 255}));
  EXPECT_EQ(fb.Pixel(200, 120), (hardware::Rgb{255, 255, 255}));
}

// A person takes a while to acknowledge a box: the caller is held that long
// on the clock, and the answer is told with its time.
TEST_F(WindowSystemTest, ABoxWithADelayHoldsItsCallerThatLongBeforeThePolicyAnswers) {
  std::vector<std::string> told;
  windows_.SetEventSink([&](const std::string& event) { told.push_back(event); });
  windows_.SetMessageBoxPolicy([](const MessageBoxRecord& box) { return box.caption == L"Update Error" ? 2 : kIdOk; });
  windows_.SetMessageBoxDelay([](const MessageBoxRecord& box) {
    return box.caption == L"Update Error" ? Milliseconds(4200) : Milliseconds(0);
  });
  EXPECT_EQ(windows_.MessageBox({kNoWindow, L"Acknowledge LED Error", L"Update Error", true}), 2);
  EXPECT_EQ(clock_.Now(), Milliseconds(4200));
  EXPECT_EQ(windows_.MessageBox({kNoWindow, L"Config error [-909]", L"", true}), kIdOk);
  EXPECT_EQ(clock_.Now(), Milliseconds(4200));
  EXPECT_EQ(told, (std::vector<std::string>{"messagebox \"Update Error\" \"Acknowledge LED Error\"",
                                            "messagebox answered 2 \"Update Error\" at 4200 ms",
                                            "messagebox \"\" \"Config error [-909]\"",
                                            "messagebox answered 1 \"\" at 4200 ms"}));
}

}  // namespace
}  // namespace platform::device::ui
