// The window-system model: modal loops on their own thread, timers on the
// terminal's clock, input that respects shown and enabled state, drawing.
#include "platform/device/ui/window_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/device/hardware/frame_buffer.h"
#include "platform/device/hardware/screen_saver.h"
#include "platform/device/hardware/tests/png_reader.h"
#include "platform/device/terminal/tests/temp_folder.h"
#include "platform/device/ui/bitmap_font.h"

namespace platform::device::ui {
namespace {

using terminal::Milliseconds;

// One panel-sized window system on a virtual clock for each test. The timer test shows that the
// clock starts at 0.
class WindowSystemTest : public ::testing::Test {
 protected:
  terminal::VirtualClock clock_{true};
  WindowSystem windows_{clock_, 240, 320};
};

// A 1000 ms timer ends the dialog on its 60th tick. The modal loop's waits move the virtual clock,
// so the clock stands at exactly 60000 ms and the ended dialog has been removed.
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

// The poster may run before or after RunModal starts. The message waits in the dialog's thread
// queue either way and is handled on the thread that created the dialog.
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

// Each tap is refused in turn: while the button is disabled, while it is hidden, and when the id
// belongs to a static. Only the shown, enabled button accepts the tap.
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

// Both keys are queued to the focused button before the loop runs. Key 65 is passed on by the hook
// and reaches the procedure. Key 123 is taken by the hook, which posts command 1058 instead, so
// the procedure never sees 123.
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

// With no delay set, the policy answers at once, so the only event is the box being shown, and
// there is no "answered" event.
TEST_F(WindowSystemTest, MessageBoxesAreAnsweredByThePolicyAndKept) {
  std::vector<std::string> events;
  windows_.SetEventSink([&](const std::string& event) { events.push_back(event); });
  windows_.SetMessageBoxPolicy([](const MessageBoxRecord&) { return 6; });
  EXPECT_EQ(windows_.MessageBox({kNoWindow, L"Config error [-911]", L"RLIFT v0.93", true}), 6);
  ASSERT_EQ(windows_.MessageBoxes().size(), 1u);
  EXPECT_EQ(windows_.MessageBoxes()[0].text, L"Config error [-911]");
  EXPECT_EQ(events, std::vector<std::string>{"messagebox \"RLIFT v0.93\" \"Config error [-911]\""});
}

// The hung window yields no title and costs exactly its 1000 ms limit on the clock. A close
// request to it is ignored because it does not close on request, while the calm one is removed.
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

// Bringing the back dialog forward gives it the higher z-order, but the front dialog's topmost
// style still wins.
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
  EXPECT_EQ(fb.Pixel(static_cast<std::uint32_t>(y0 + 3 * scale),
                     static_cast<std::uint32_t>(x0 + 2 * scale)),
            (hardware::Rgb{0, 0, 0}));
  EXPECT_EQ(fb.Pixel(static_cast<std::uint32_t>(y0 + 3 * scale), static_cast<std::uint32_t>(x0)),
            (hardware::Rgb{255, 255, 255}));
  // A point well below the 30-pixel line, which nothing draws on, stays white.
  EXPECT_EQ(fb.Pixel(200, 120), (hardware::Rgb{255, 255, 255}));
}

// A person takes a while to acknowledge a box: the caller is held that long
// on the clock, and the answer is told with its time.
TEST_F(WindowSystemTest, ABoxWithADelayHoldsItsCallerThatLongBeforeThePolicyAnswers) {
  // The first box is held 4200 ms before the policy answers 2. The second box has a delay of 0, so
  // the clock does not move, yet it still gets an "answered" event because a delay function is
  // set.
  std::vector<std::string> told;
  windows_.SetEventSink([&](const std::string& event) { told.push_back(event); });
  windows_.SetMessageBoxPolicy(
      [](const MessageBoxRecord& box) { return box.caption == L"Update Error" ? 2 : kIdOk; });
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

// The rectangle of pixels where two panels differ; nothing when alike.
std::optional<Rect> Difference(const hardware::FrameBuffer& a, const hardware::FrameBuffer& b) {
  // Starts beyond any pixel, so a single differing pixel at x=3, y=5 gives Rect{3,5,1,1}.
  int x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
  for (std::uint32_t y = 0; y < a.height(); ++y)
    for (std::uint32_t x = 0; x < a.width(); ++x)
      if (a.RawPixel(y, x) != b.RawPixel(y, x)) {
        x0 = std::min(x0, static_cast<int>(x));
        y0 = std::min(y0, static_cast<int>(y));
        x1 = std::max(x1, static_cast<int>(x));
        y1 = std::max(y1, static_cast<int>(y));
      }
  // x1 still at -1 means no pixel differed.
  if (x1 < 0) return std::nullopt;
  return Rect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// A message box is on the panel from the moment it shows until it is
// answered: drawn over the status screen, centred and inside the panel, its
// caption as a dark bar where it has one; once answered, the screen below
// is back as it was.  On panels of both sizes, for short and long texts.
TEST(MessageBoxDrawing, ABoxIsDrawnCentredOverTheScreenWhileItWaitsForItsAnswer) {
  // Each case gets a fresh clock and window system so that panels of both sizes start from the
  // same state.
  struct Case {
    const char* what;
    int width;
    int height;
    std::wstring text;
    std::wstring caption;
  };
  // The 80-letter word is wider than the panel and must be cut into pieces. On a 240-pixel panel a
  // line holds (240-8-8)/6 = 37 cells, so the word becomes lines of 37, 37 and 6.
  const Case cases[] = {
      {"LED error", 240, 320, L"Acknowledge LED Error", L"Update Error"},
      {"start message", 240, 320, L"RomLift will now begin.", L"RomLift"},
      {"no caption", 240, 320, L"FTP_LS_ERR 6", L""},
      {"long text, wrapped", 240, 320,
       L"INVALID ACTUAL SIZE [-907] the image on the server differs from its response file size",
       L"RLIFT v0.93"},
      {"one word wider than the panel", 240, 320, std::wstring(80, L'W'), L"x"},
      {"large panel", 480, 640, L"Acknowledge LED Error", L"Update Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    terminal::VirtualClock clock(true);
    WindowSystem windows(clock, c.width, c.height);
    const auto w = static_cast<std::uint32_t>(c.width);
    const auto h = static_cast<std::uint32_t>(c.height);
    Window status = windows.CreateDialog(kNoWindow);
    windows.Move(status, {0, 0, c.width, c.height});
    // Eight static lines, each a tenth of the panel high, cover most of the status screen, so the
    // box is drawn over text.
    for (int line = 0; line < 8; ++line) {
      Window text = windows.AddControl(status, 1050 + line, ControlKind::kStatic,
                                       L"Loading nk.bin 1234KB", 0);
      windows.Move(text, {0, line * c.height / 10, c.width, c.height / 10});
    }
    hardware::FrameBuffer before(w, h, hardware::PixelLayout::kRgb565);
    windows.Render(before);
    hardware::FrameBuffer up(w, h, hardware::PixelLayout::kRgb565);
    // The policy runs while the box is still open, so the render inside it captures the panel with
    // the box on it.
    windows.SetMessageBoxPolicy([&](const MessageBoxRecord&) {
      windows.Render(up);
      return kIdOk;
    });
    EXPECT_EQ(windows.MessageBox({kNoWindow, c.text, c.caption, true}), kIdOk);
    const auto box = Difference(before, up);
    ASSERT_TRUE(box) << "the box is not on the panel";
    EXPECT_GE(box->x, 0);
    EXPECT_LE(box->x + box->width, c.width);
    EXPECT_LE(std::abs((box->x + box->width / 2) - c.width / 2), 1) << "centred across";
    EXPECT_LE(std::abs((box->y + box->height / 2) - c.height / 2), 1) << "centred down";
    // For a 320-pixel panel the box must be taller than 32 pixels, which one line could not be.
    EXPECT_GT(box->height, c.height / 10) << "caption, text and button";
    // Its frame's corner is ink; inside the caption bar too, where it has one.
    EXPECT_EQ(up.Pixel(static_cast<std::uint32_t>(box->y), static_cast<std::uint32_t>(box->x)),
              (hardware::Rgb{0, 0, 0}));
    // Two pixels in from the top-right corner lies inside the 1-pixel frame. It is black within a
    // caption bar and white when there is no caption.
    const hardware::Rgb under_caption =
        up.Pixel(static_cast<std::uint32_t>(box->y + 2),
                 static_cast<std::uint32_t>(box->x + box->width - 2));
    EXPECT_EQ(under_caption,
              (c.caption.empty() ? hardware::Rgb{255, 255, 255} : hardware::Rgb{0, 0, 0}));
    // The box was closed when MessageBox returned, so the panel must match the first render
    // exactly.
    hardware::FrameBuffer after(w, h, hardware::PixelLayout::kRgb565);
    windows.Render(after);
    EXPECT_FALSE(Difference(before, after)) << "the answered box is gone";
  }
}

// The picture of the screen shows a box before its answer takes it away,
// however soon the answer comes.
TEST(MessageBoxDrawing, ThePictureShowsTheBoxBeforeItIsAnswered) {
  // Compares the saved picture file before the box, while it is up, and after it has been
  // answered.
  terminal::testing::TempFolder temp;
  terminal::VirtualClock clock(true);
  WindowSystem windows(clock, 240, 320);
  Window status = windows.CreateDialog(kNoWindow);
  windows.Move(status, {0, 0, 240, 320});
  windows.AddControl(status, 1050, ControlKind::kStatic, L"Loading", 0);
  hardware::ScreenSaver saver(temp.path() / "screen.png", 240, 320, hardware::PixelLayout::kRgb565,
                              [&windows](hardware::FrameBuffer& panel) { windows.Render(panel); });
  windows.SetScreenSaver(&saver);
  ASSERT_TRUE(saver.SaveNow());
  const auto before = hardware::testing::ReadPng(temp.path() / "screen.png");
  ASSERT_TRUE(before);
  std::optional<hardware::testing::Picture> while_up;
  // Reads the file from inside the policy, when the box is already flushed to the picture but not
  // yet answered.
  windows.SetMessageBoxPolicy([&](const MessageBoxRecord&) {
    while_up = hardware::testing::ReadPng(temp.path() / "screen.png");
    return kIdOk;
  });
  windows.MessageBox({kNoWindow, L"RomLift will now begin.", L"RomLift", true});
  ASSERT_TRUE(while_up);
  EXPECT_FALSE(while_up->RowsEqual(*before, 0, 320))
      << "the picture still shows the screen without the box";
  // The box is centred on a 320-row panel and stays clear of the top 40 rows, so those rows must
  // be unchanged.
  EXPECT_TRUE(while_up->RowsEqual(*before, 0, 40))
      << "the box leaves the top of the screen as it was";
  // Answering marks the screen changed, and Flush writes the picture without the box.
  ASSERT_TRUE(saver.Flush());
  const auto after = hardware::testing::ReadPng(temp.path() / "screen.png");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before) << "the answered box is still in the picture";
  // The saver is destroyed before the window system, so this detaches it first and leaves no
  // pointer to a destroyed saver.
  windows.SetScreenSaver(nullptr);
}

}  // namespace
}  // namespace platform::device::ui
