#include "flashlib/progress_display.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/device/hardware/machine.h"

namespace flashlib {
namespace {

using platform::device::hardware::BusFault;
using platform::device::hardware::HardwareProfile;
using platform::device::hardware::kFrameBufferPhysical;
using platform::device::hardware::Machine;
using platform::device::hardware::PixelLayout;

constexpr std::uint16_t kBackground = 0xBDF7, kFill = 0x086D, kDark = 0, kLight = 0xFFFF;

HardwareProfile Screen(std::uint32_t w, std::uint32_t h, PixelLayout layout) {
  HardwareProfile profile;
  profile.flash_banks.clear();
  profile.screen_width = w;
  profile.screen_height = h;
  profile.pixel_layout = layout;
  return profile;
}

// Where a person can look at the screens a test drew.
std::filesystem::path ScreenDump(const std::string& name) {
  const char* binary = std::getenv("ROMLIFT_BINARY_DIR");
  const std::filesystem::path folder =
      std::filesystem::path(binary ? binary : ::testing::TempDir()) / "screens" / "flashlib";
  std::filesystem::create_directories(folder);
  return folder / (name + ".png");
}

class ProgressDisplay240x320 : public ::testing::Test {
 protected:
  ProgressDisplay240x320() {
    EXPECT_TRUE(display_.Initialize({240, 320, 16}, kFrameBufferPhysical));
  }
  std::uint32_t At(std::uint32_t y, std::uint32_t x) {
    return machine_.frame_buffer().RawPixel(y, x);
  }

  Machine machine_{{}, Screen(240, 320, PixelLayout::kRgb565)};
  ProgressDisplay display_{machine_.bus()};
};

TEST_F(ProgressDisplay240x320, EmptyBarSitsInAGreyBandAtTheBottom) {
  EXPECT_EQ(display_.bar_height(), 16u);
  EXPECT_EQ(At(292, 100), 0u) << "above the band";
  EXPECT_EQ(At(293, 1), kBackground);
  EXPECT_EQ(At(319, 239), kBackground);
  EXPECT_EQ(At(293, 0), 0u) << "column 0 stays untouched";
  // Bar row 0 is screen row 299: a dark frame, a second dark frame inside.
  EXPECT_EQ(At(299, 100), kDark);
  EXPECT_EQ(At(300, 100), kDark);
  EXPECT_EQ(At(301, 100), kBackground);
  // Light bevel on the bar's last two rows and its columns W-2 and W-3.
  EXPECT_EQ(At(315, 100), kLight);
  EXPECT_EQ(At(314, 100), kLight);
  EXPECT_EQ(At(305, 238), kLight);
  EXPECT_EQ(At(305, 237), kLight);
  EXPECT_EQ(At(305, 5), kBackground) << "0 % fills nothing";
  machine_.frame_buffer().DumpPng(ScreenDump("progress-0"));
}

TEST_F(ProgressDisplay240x320, HalfFillsColumns5To114OnRows5To11) {
  display_.SetProgress(50);
  for (std::uint32_t row = 304; row <= 310; ++row) {
    EXPECT_EQ(At(row, 5), kFill);
    EXPECT_EQ(At(row, 114), kFill);
    EXPECT_EQ(At(row, 115), kBackground);
    EXPECT_EQ(At(row, 4), kBackground);
  }
  EXPECT_EQ(At(303, 50), kBackground);
  EXPECT_EQ(At(311, 50), kBackground);
  machine_.frame_buffer().DumpPng(ScreenDump("progress-50"));
}

TEST_F(ProgressDisplay240x320, FullFillsToColumn229AndNoFurther) {
  display_.SetProgress(100);
  EXPECT_EQ(At(307, 229), kFill);
  EXPECT_EQ(At(307, 230), kBackground);
  display_.SetProgress(250);  // never past the bar
  EXPECT_EQ(At(307, 230), kBackground);
  EXPECT_EQ(display_.last_percent(), 100u);
  machine_.frame_buffer().DumpPng(ScreenDump("progress-100"));
}

TEST_F(ProgressDisplay240x320, GoingBackClearsTheBarFirst) {
  display_.SetProgress(80);
  display_.SetProgress(20);
  EXPECT_EQ(At(307, 45), kFill);
  EXPECT_EQ(At(307, 46), kBackground);
  EXPECT_EQ(At(307, 180), kBackground);
}

TEST_F(ProgressDisplay240x320, ErrorScreenIsBlackWithARedBar) {
  display_.SetProgress(60);
  display_.ShowErrorScreen();
  EXPECT_EQ(At(100, 100), 0u);
  EXPECT_EQ(At(293, 1), 0u) << "the band is painted over";
  EXPECT_EQ(At(300, 1), 0xF800u);
  EXPECT_EQ(At(314, 238), 0xF800u);
  EXPECT_EQ(At(315, 100), 0u) << "the bar's own last row is not its interior";
  machine_.frame_buffer().DumpPng(ScreenDump("error-screen"));
}

TEST_F(ProgressDisplay240x320, ReleaseUnmapsTheFrameBufferOnce) {
  EXPECT_EQ(machine_.bus().LiveMappings(), 1u);
  EXPECT_TRUE(display_.Release());
  EXPECT_EQ(machine_.bus().LiveMappings(), 0u);
  display_.SetProgress(50);  // nothing mapped: nothing drawn, no fault
  EXPECT_EQ(At(307, 50), kBackground);
}

TEST(ProgressDisplayNibbles, FourBitPanelGetsTheBarInItsOwnLayout) {
  Machine machine({}, Screen(240, 320, PixelLayout::kNibbleColumnsReversed));
  ProgressDisplay display(machine.bus());
  ASSERT_TRUE(display.Initialize({240, 320, 0}, kFrameBufferPhysical));
  display.SetProgress(50);
  // Bar base is (16 - 11) / 2 = 2 bytes in; pixel (y, x) of the bar is in
  // byte 2 + x * 160 + (16 - y) / 2.
  const auto& bytes = machine.frame_buffer().bytes();
  EXPECT_EQ(bytes[2 + 50 * 160 + (16 - 7) / 2] >> 4, 2) << "bar fill, high nibble as 16 - 7 is odd";
  EXPECT_EQ(bytes[2 + 200 * 160 + (16 - 8) / 2] & 0x0F, 10) << "background past the fill";
  machine.frame_buffer().DumpPng(ScreenDump("progress-50-4bpp"));
}

struct ScreenSize {
  const char* name;
  std::uint32_t width, height, bpp;
};

class ProgressDisplayAnySize : public ::testing::TestWithParam<ScreenSize> {};

// The frame buffer window is exactly the panel's memory; a pixel outside it
// would be a data abort.
TEST_P(ProgressDisplayAnySize, NeverDrawsOutsideTheFrameBuffer) {
  const ScreenSize& s = GetParam();
  Machine machine({},
                  Screen(s.width, s.height,
                         s.bpp == 16 ? PixelLayout::kRgb565 : PixelLayout::kNibbleColumnsReversed));
  ProgressDisplay display(machine.bus());
  ASSERT_TRUE(display.Initialize({s.width, s.height, s.bpp}, kFrameBufferPhysical));
  EXPECT_NO_THROW({
    for (std::uint32_t p : {0u, 37u, 100u, 3u, 100000u}) display.SetProgress(p);
    display.ShowErrorScreen();
  });
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ProgressDisplayAnySize,
    ::testing::Values(ScreenSize{"OnePixel16", 1, 1, 16}, ScreenSize{"OnePixel4", 1, 1, 4},
                      ScreenSize{"Short16", 240, 19, 16}, ScreenSize{"Short4", 240, 19, 0},
                      ScreenSize{"Low4", 240, 100, 0}, ScreenSize{"Narrow16", 3, 320, 16},
                      ScreenSize{"Narrow4", 3, 320, 0}, ScreenSize{"Landscape16", 320, 240, 16},
                      ScreenSize{"Odd4", 17, 33, 8}, ScreenSize{"Tall16", 1, 4000, 16}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ProgressDisplayGeometry, SizesTheHardwareCannotBackLeaveTheDisplayUnavailable) {
  Machine machine({}, Screen(240, 320, PixelLayout::kRgb565));
  ProgressDisplay display(machine.bus());
  EXPECT_FALSE(display.Initialize({480, 640, 16}, kFrameBufferPhysical));
  EXPECT_FALSE(display.Initialize({0, 320, 16}, kFrameBufferPhysical));
  EXPECT_FALSE(display.Initialize({0xFFFFFFFF, 0xFFFFFFFF, 16}, kFrameBufferPhysical));
  EXPECT_FALSE(display.available());
  display.SetProgress(50);
  display.ShowErrorScreen();
  EXPECT_EQ(machine.frame_buffer().RawPixel(310, 100), 0u);
}

// ---------------------------------------------------------------------------
// The boards with a second bar (the older and newer ones; the newer one also
// at 8 bpp), every depth and many screen sizes.

struct Layout {
  const char* name;
  DisplayOptions options;
};
const Layout kLayouts[] = {
    {"OneBar", {}},
    {"TwoBars", {.two_bars = true}},
    {"TwoBarsByteColumns", {.two_bars = true, .byte_columns_at_8bpp = true, .size_by_depth = true}},
};

PixelLayout PanelFor(std::uint32_t bpp, const DisplayOptions& options) {
  if (bpp == 16) return PixelLayout::kRgb565;
  if (bpp == 8 && options.byte_columns_at_8bpp) return PixelLayout::kByteColumns;
  return PixelLayout::kNibbleColumnsReversed;
}

class TwoBarLayouts : public ::testing::TestWithParam<std::tuple<Layout, ScreenSize>> {};

TEST_P(TwoBarLayouts, NeverDrawOutsideTheFrameBuffer) {
  const auto& [layout, s] = GetParam();
  Machine machine({}, Screen(s.width, s.height, PanelFor(s.bpp, layout.options)));
  ProgressDisplay display(machine.bus());
  ASSERT_TRUE(display.Initialize({s.width, s.height, s.bpp}, kFrameBufferPhysical, layout.options));
  EXPECT_NO_THROW({
    for (std::uint32_t p : {0u, 37u, 100u, 3u, 100000u}) {
      display.SetProgress(p);
      display.SetSubProgress(p);
    }
    display.ShowErrorScreen();
  });
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, TwoBarLayouts,
    ::testing::Combine(
        ::testing::ValuesIn(kLayouts),
        ::testing::Values(ScreenSize{"OnePixel16", 1, 1, 16}, ScreenSize{"OnePixel8", 1, 1, 8},
                          ScreenSize{"OnePixel4", 1, 1, 4}, ScreenSize{"Short16", 240, 19, 16},
                          ScreenSize{"Short8", 240, 19, 8}, ScreenSize{"Short4", 240, 19, 0},
                          ScreenSize{"Narrow8", 3, 320, 8}, ScreenSize{"Odd8", 17, 33, 8},
                          ScreenSize{"Landscape8", 320, 240, 8}, ScreenSize{"Tall16", 1, 4000, 16},
                          ScreenSize{"Tall8", 1, 4000, 8})),
    [](const auto& case_info) {
      return std::string(std::get<0>(case_info.param).name) + std::get<1>(case_info.param).name;
    });

struct Depth {
  const char* name;
  std::uint32_t bpp;
};

class TwoBarScreens : public ::testing::TestWithParam<Depth> {};

// A 240 x 320 screen with both bars: the band starts at row 276, the second
// bar's row 0 is screen row 281 and the main bar's row 299.
TEST_P(TwoBarScreens, SecondBarSitsAboveTheMainOne) {
  const std::uint32_t bpp = GetParam().bpp;
  const DisplayOptions options{
      .two_bars = true, .byte_columns_at_8bpp = true, .size_by_depth = true};
  Machine machine({}, Screen(240, 320, PanelFor(bpp, options)));
  ProgressDisplay display(machine.bus());
  ASSERT_TRUE(display.Initialize({240, 320, bpp}, kFrameBufferPhysical, options));
  auto at = [&](std::uint32_t y, std::uint32_t x) { return machine.frame_buffer().RawPixel(y, x); };
  const std::uint32_t dark = bpp == 16 ? kDark : 2, band = bpp == 16 ? kBackground : 160;
  const std::uint32_t background = bpp == 16 ? kBackground : 4, fill = bpp == 16 ? kFill : 255;
  EXPECT_EQ(at(275, 100), 0u) << "above the band";
  EXPECT_EQ(at(277, 1), band);
  EXPECT_EQ(at(281, 100), dark) << "the second bar's frame";
  EXPECT_EQ(at(299, 100), dark) << "the main bar's frame";
  display.SetSubProgress(50);
  display.SetProgress(20);
  EXPECT_EQ(at(288, 114), fill);
  EXPECT_EQ(at(288, 115), background);
  EXPECT_EQ(at(306, 45), fill);
  EXPECT_EQ(at(306, 46), background);
  machine.frame_buffer().DumpPng(ScreenDump(std::string("two-bars-") + GetParam().name));
  display.ShowErrorScreen();
  EXPECT_EQ(at(100, 100), 0u);
  machine.frame_buffer().DumpPng(ScreenDump(std::string("two-bars-error-") + GetParam().name));
}

INSTANTIATE_TEST_SUITE_P(Depths, TwoBarScreens,
                         ::testing::Values(Depth{"16bpp", 16}, Depth{"8bpp", 8}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(TwoBarScreens4bpp, DrawsBothBarsOnTheNibblePanel) {
  const DisplayOptions options{.two_bars = true};
  Machine machine({}, Screen(240, 320, PixelLayout::kNibbleColumnsReversed));
  ProgressDisplay display(machine.bus());
  ASSERT_TRUE(display.Initialize({240, 320, 4}, kFrameBufferPhysical, options));
  const auto before = machine.frame_buffer().bytes();
  display.SetSubProgress(50);
  EXPECT_NE(machine.frame_buffer().bytes(), before) << "the second bar fills";
  const auto after_sub = machine.frame_buffer().bytes();
  display.SetProgress(50);
  EXPECT_NE(machine.frame_buffer().bytes(), after_sub) << "the main bar fills elsewhere";
  machine.frame_buffer().DumpPng(ScreenDump("two-bars-4bpp"));
}

// On the byte-column panel the clearing colour (15) differs from the bar's
// background (4): a bar set back shows the clearing colour across its whole
// interior past the fill, the first time and every time after.
TEST(BarSetBack, ClearingColourFillsTheInteriorPastTheFill) {
  const DisplayOptions options{
      .two_bars = true, .byte_columns_at_8bpp = true, .size_by_depth = true};
  Machine machine({}, Screen(240, 320, PanelFor(8, options)));
  ProgressDisplay display(machine.bus());
  ASSERT_TRUE(display.Initialize({240, 320, 8}, kFrameBufferPhysical, options));
  constexpr std::uint32_t kFillColour = 255, kClearing = 15, kBackground8 = 4;
  // Interior rows of the second bar (screen rows 286 to 292) and of the main
  // one (304 to 310); interior columns 5 to 235; the fill of p % reaches
  // column p * 230 / 100 - 1.
  auto expect_bar = [&](std::uint32_t first_row, std::uint32_t fill_end, std::uint32_t rest,
                        const char* step) {
    for (std::uint32_t row = first_row; row < first_row + 7; ++row)
      for (std::uint32_t x = 5; x <= 235; ++x)
        ASSERT_EQ(machine.frame_buffer().RawPixel(row, x), x < fill_end ? kFillColour : rest)
            << step << ": row " << row << ", column " << x;
  };
  struct Step {
    const char* name;
    bool sub;
    std::uint32_t percent;
    std::uint32_t fill_end;
    std::uint32_t rest;
  };
  const Step steps[] = {
      {"second bar to 80", true, 80, 184, kBackground8},
      {"second bar back to 20", true, 20, 46, kClearing},
      {"second bar to 60", true, 60, 138, kClearing},
      {"second bar back to 10", true, 10, 23, kClearing},
      {"second bar back to 0", true, 0, 0, kClearing},
      {"main bar to 100", false, 100, 230, kBackground8},
      {"main bar back to 99", false, 99, 227, kClearing},
  };
  for (const Step& step : steps) {
    step.sub ? display.SetSubProgress(step.percent) : display.SetProgress(step.percent);
    expect_bar(step.sub ? 286 : 304, step.fill_end, step.rest, step.name);
  }
  // Painted for an error, then set back: the clearing colour again covers
  // all of the red.
  display.ShowErrorScreen();
  display.SetSubProgress(50);
  display.SetSubProgress(30);
  expect_bar(286, 69, kClearing, "second bar back to 30 after the error screen");
}

// Both bars set at random on panels of several sizes and depths: after each
// step every interior pixel of the bar just set (rows and columns 5 to its
// size - 5) shows the fill up to its percent and the background or, once it
// went back, the clearing colour past it, and no pixel anywhere else changed.
class BarsOnAnyPanel : public ::testing::TestWithParam<ScreenSize> {};

TEST_P(BarsOnAnyPanel, DrawExactlyTheirInteriors) {
  const ScreenSize& panel = GetParam();
  const DisplayOptions options{
      .two_bars = true, .byte_columns_at_8bpp = true, .size_by_depth = true};
  Machine machine({}, Screen(panel.width, panel.height, PanelFor(panel.bpp, options)));
  ProgressDisplay display(machine.bus());
  ASSERT_TRUE(
      display.Initialize({panel.width, panel.height, panel.bpp}, kFrameBufferPhysical, options));
  const bool deep = panel.bpp == 16;
  const std::uint32_t fill = deep ? kFill : 255, background = deep ? kBackground : 4,
                      clearing = deep ? kBackground : 15;
  const std::int64_t w = panel.width, h = panel.height, bar_h = h / 20;
  // Screen row of each bar's row 0: the main bar's, then the second one's.
  const std::int64_t top[2] = {h - bar_h - 5, h - 2 * bar_h - 7};
  std::vector<std::uint32_t> expected(panel.width * panel.height);
  for (std::uint32_t y = 0; y < panel.height; ++y)
    for (std::uint32_t x = 0; x < panel.width; ++x)
      expected[y * panel.width + x] = machine.frame_buffer().RawPixel(y, x);
  bool went_back[2] = {false, false};
  std::uint32_t last[2] = {0, 0};
  std::mt19937 random(panel.width * 7 + panel.bpp);
  for (int step = 0; step < 60; ++step) {
    const int bar = static_cast<int>(random() % 2);
    const std::uint32_t percent = random() % 4 == 0 ? random() % 101 : random() % 120;
    bar == 0 ? display.SetProgress(percent) : display.SetSubProgress(percent);
    const std::uint32_t shown = std::min<std::uint32_t>(percent, 100);
    if (shown < last[bar]) went_back[bar] = true;
    last[bar] = shown;
    const std::int64_t end = std::int64_t{shown} * (w - 10) / 100;
    for (std::int64_t y = 5; y <= bar_h - 5; ++y) {
      const std::int64_t row = top[bar] + y;
      if (row < 0 || row >= h) continue;
      for (std::int64_t x = 5; x <= w - 5; ++x)
        expected[row * w + x] = x < end ? fill : went_back[bar] ? clearing : background;
    }
    for (std::uint32_t y = 0; y < panel.height; ++y)
      for (std::uint32_t x = 0; x < panel.width; ++x)
        ASSERT_EQ(machine.frame_buffer().RawPixel(y, x), expected[y * panel.width + x])
            << "step " << step << " (" << (bar == 0 ? "main" : "second") << " bar at " << percent
            << "): row " << y << ", column " << x;
  }
}

INSTANTIATE_TEST_SUITE_P(Panels, BarsOnAnyPanel,
                         ::testing::Values(ScreenSize{"Portrait16", 240, 320, 16},
                                           ScreenSize{"Portrait8", 240, 320, 8},
                                           ScreenSize{"Landscape16", 320, 240, 16},
                                           ScreenSize{"Landscape8", 320, 240, 8},
                                           ScreenSize{"Small16", 64, 220, 16},
                                           ScreenSize{"Small8", 64, 220, 8}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// Bars set over and over, as a library sets the second one for every record:
// after each step the screen is what a display that draws each bar's whole
// fill from the start shows.  A bar never set lower than before holds its
// background with the fill up to its percent; one set lower at some point
// holds the clearing colour with the fill up to the largest percent since.
class BarsSetOverAndOver : public ::testing::TestWithParam<Depth> {};

TEST_P(BarsSetOverAndOver, ShowWhatDrawingTheWholeFillShows) {
  const std::uint32_t bpp = GetParam().bpp;
  const DisplayOptions options{
      .two_bars = true, .byte_columns_at_8bpp = true, .size_by_depth = true};
  Machine machine({}, Screen(240, 320, PanelFor(bpp, options)));
  ProgressDisplay display(machine.bus());
  ASSERT_TRUE(display.Initialize({240, 320, bpp}, kFrameBufferPhysical, options));
  struct Bar {
    std::uint32_t last = 0;
    std::uint32_t largest_since_clear = 0;
    bool cleared = false;
    void Set(std::uint32_t percent) {
      if (percent < last) {
        cleared = true;
        largest_since_clear = 0;
      }
      last = percent;
      largest_since_clear = std::max(largest_since_clear, percent);
    }
  };
  // Draws one bar of the model from nothing: a clear (100, then lower) when
  // it was ever cleared, then the one fill.
  auto draw = [](ProgressDisplay& model, const Bar& bar, bool sub) {
    auto set = [&](std::uint32_t percent) {
      sub ? model.SetSubProgress(percent) : model.SetProgress(percent);
    };
    if (bar.cleared) {
      set(100);
      set(bar.largest_since_clear == 100 ? 0 : bar.largest_since_clear);
    }
    set(bar.largest_since_clear);
  };
  std::mt19937 random(GetParam().bpp);
  Bar main_bar, sub_bar;
  for (int step = 0; step < 300; ++step) {
    const bool sub = random() % 2 == 0;
    // Mostly small steps up, as records and blocks go, and now and then back.
    Bar& bar = sub ? sub_bar : main_bar;
    const std::uint32_t percent =
        random() % 8 == 0 ? random() % 101 : std::min<std::uint32_t>(100, bar.last + random() % 3);
    sub ? display.SetSubProgress(percent) : display.SetProgress(percent);
    bar.Set(percent);
    Machine model_machine({}, Screen(240, 320, PanelFor(bpp, options)));
    ProgressDisplay model(model_machine.bus());
    ASSERT_TRUE(model.Initialize({240, 320, bpp}, kFrameBufferPhysical, options));
    draw(model, main_bar, false);
    draw(model, sub_bar, true);
    ASSERT_EQ(machine.frame_buffer().bytes(), model_machine.frame_buffer().bytes())
        << "step " << step << ": " << (sub ? "second" : "main") << " bar set to " << percent;
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, BarsSetOverAndOver,
                         ::testing::Values(Depth{"16bpp", 16}, Depth{"8bpp", 8}, Depth{"4bpp", 4}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace flashlib
