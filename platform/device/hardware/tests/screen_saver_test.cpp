// screen.png as a person watching the terminal sees it: it follows every
// change soon after, a burst of changes makes a few pictures rather than one
// each, the last screen is in the file once the saver goes, and of two
// savers of one picture the later screen wins whichever writes last.
#include "platform/device/hardware/screen_saver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/device/hardware/frame_buffer.h"
#include "platform/device/hardware/tests/png_reader.h"
#include "platform/device/hardware/tests/temp_folder.h"

namespace platform::device::hardware {
namespace {

using namespace std::chrono_literals;
using testing::Picture;
using testing::ReadPng;

class TempFolder {
 public:
  TempFolder() : path_(testing_support::MakeTempFolder("screen-saver")) {}
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

constexpr std::uint32_t kWidth = 40;
constexpr std::uint32_t kHeight = 30;
constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kBlue{0, 0, 255};

// A drawing that paints the whole panel one colour.
std::function<void(FrameBuffer&)> PaintAll(Rgb colour) {
  return [colour](FrameBuffer& panel) { panel.FillRect(0, 0, kHeight, kWidth, colour); };
}

// The picture once it satisfies `ready`, or the last one seen after two
// seconds.
template <typename Ready>
std::optional<Picture> PictureOnce(const std::filesystem::path& png, Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  std::optional<Picture> picture;
  do {
    picture = ReadPng(png);
    if (picture && ready(*picture)) break;
    std::this_thread::sleep_for(2ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return picture;
}

bool Shows(const Picture& picture, const FrameBuffer& panel) {
  Picture expected{panel.width(), panel.height(), panel.ToRgb()};
  return picture == expected;
}

// A panel the library draws into through the bus: the picture follows the
// drawing while it goes on, without the drawing thread waiting for it.
TEST(ScreenSaverTest, APanelDrawnThroughTheBusIsFollowed) {
  TempFolder temp;
  const auto png = temp.path() / "screen.png";
  FrameBuffer panel(kWidth, kHeight, PixelLayout::kRgb565);
  panel.FillRect(0, 0, kHeight, kWidth, {255, 255, 255});
  auto saver = WatchPanel(panel, png);
  // A progress bar: red 565 words, a column at a time.
  auto draw_columns = [&panel](std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t x = from; x < to; ++x)
      for (std::uint32_t y = 10; y < 20; ++y) panel.Write(2 * (y * kWidth + x), 2, 0xF800);
  };
  std::thread first_half([&] { draw_columns(0, kWidth / 2); });
  first_half.join();
  auto half = PictureOnce(png, [](const Picture& p) { return p.InkInRows(0, kHeight) > 0; });
  ASSERT_TRUE(half);
  EXPECT_TRUE(Shows(*half, panel)) << "the half-drawn bar";
  EXPECT_EQ(half->InkInRows(10, 20), std::size_t{kWidth / 2} * 10);

  std::thread second_half([&] { draw_columns(kWidth / 2, kWidth); });
  auto whole = PictureOnce(
      png, [](const Picture& p) { return p.InkInRows(10, 20) == std::size_t{kWidth} * 10; });
  second_half.join();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->InkInRows(10, 20), std::size_t{kWidth} * 10);
  EXPECT_EQ(whole->InkInRows(0, 10) + whole->InkInRows(20, kHeight), 0u);
  panel.SetSaver(nullptr);
}

TEST(ScreenSaverTest, ABurstOfChangesMakesAFewPictures) {
  TempFolder temp;
  std::atomic<int> drawn{0};
  std::atomic<int> shade{0};
  ScreenSaver saver(
      temp.path() / "screen.png", kWidth, kHeight, PixelLayout::kRgb565, [&](FrameBuffer& panel) {
        ++drawn;
        panel.FillRect(0, 0, kHeight, kWidth, {static_cast<std::uint8_t>(shade.load()), 0, 0});
      });
  for (int i = 1; i <= 2000; ++i) {
    shade = i % 256;
    saver.Changed();
  }
  // The red the panel shows for the last shade (five bits of it).
  const int last_red = ((2000 % 256) & 0xF8) | ((2000 % 256) >> 5);
  auto last = PictureOnce(saver.png(), [&](const Picture& p) { return p.rgb[0] == last_red; });
  ASSERT_TRUE(last);
  EXPECT_EQ(last->rgb[0], last_red);
  EXPECT_GE(drawn.load(), 1);
  EXPECT_LT(drawn.load(), 50) << "one picture a change";
}

TEST(ScreenSaverTest, TheLastScreenIsSavedWhenTheSaverGoesAndNothingWhenNothingChanged) {
  TempFolder temp;
  const auto png = temp.path() / "screen.png";
  Rgb colour = kRed;
  {
    ScreenSaver saver(png, kWidth, kHeight, PixelLayout::kRgb565,
                      [&](FrameBuffer& panel) { panel.FillRect(0, 0, kHeight, kWidth, colour); });
    EXPECT_TRUE(saver.Flush());
    EXPECT_FALSE(std::filesystem::exists(png)) << "nothing changed, nothing saved";
    saver.Changed();  // and the program ends at once
  }
  auto picture = ReadPng(png);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->rgb[0], 255);
  EXPECT_EQ(picture->rgb[2], 0);
}

// The client's screens and the flash library's frame buffer each have a
// saver of screen.png.  A saver that wakes late with an earlier screen must
// leave the later one in the file; a change made after it wins again.
TEST(ScreenSaverTest, AnEarlierScreenNeverReplacesALaterOne) {
  TempFolder temp;
  const auto png = temp.path() / "screen.png";
  ScreenSaver client(png, kWidth, kHeight, PixelLayout::kRgb565, PaintAll(kRed));
  ScreenSaver library(png, kWidth, kHeight, PixelLayout::kRgb565, PaintAll(kBlue));
  client.Changed();
  std::this_thread::sleep_for(1ms);
  library.Changed();
  ASSERT_TRUE(library.Flush());
  ASSERT_TRUE(client.Flush());  // late, with the earlier screen
  auto picture = ReadPng(png);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->rgb[2], 255) << "the library's later screen stays";
  EXPECT_EQ(picture->rgb[0], 0);

  client.Changed();
  ASSERT_TRUE(client.Flush());
  picture = ReadPng(png);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->rgb[0], 255) << "the client's change came after";
}

// A burst of the client's changes that began before the library drew, and
// went on after it, ends on the client's screen: the panel shows what was
// drawn last, whichever saver writes its picture first.
TEST(ScreenSaverTest, ABurstThatGoesOnPastAnotherWritersChangeWins) {
  for (const bool library_saves_first : {true, false}) {
    SCOPED_TRACE(library_saves_first ? "library saves first" : "client saves first");
    TempFolder temp;
    const auto png = temp.path() / "screen.png";
    ScreenSaver client(png, kWidth, kHeight, PixelLayout::kRgb565, PaintAll(kRed));
    ScreenSaver library(png, kWidth, kHeight, PixelLayout::kRgb565, PaintAll(kBlue));
    client.Changed();   // the status line
    library.Changed();  // the library's progress frame
    library.Changed();
    client.Changed();  // the failure screen, within the client's burst
    if (library_saves_first) {
      ASSERT_TRUE(library.Flush());
      ASSERT_TRUE(client.Flush());
    } else {
      ASSERT_TRUE(client.Flush());
      ASSERT_TRUE(library.Flush());
    }
    auto picture = ReadPng(png);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->rgb[0], 255) << "the client's screen came last";
    EXPECT_EQ(picture->rgb[2], 0);
  }
}

// The order outlives the savers: a saver of a later program run (a new
// process, a new mapping of the order) never loses to a frame of an earlier
// run, and a forced picture (the last frame before a reset) is the latest.
TEST(ScreenSaverTest, TheOrderHoldsAcrossRunsAndAForcedPictureIsTheLatest) {
  TempFolder temp;
  const auto png = temp.path() / "screen.png";
  {
    ScreenSaver earlier(png, kWidth, kHeight, PixelLayout::kRgb565, PaintAll(kBlue));
    for (int i = 0; i < 3; ++i) earlier.Changed();
  }
  ScreenSaver later(png, kWidth, kHeight, PixelLayout::kRgb565, PaintAll(kRed));
  later.Changed();
  ASSERT_TRUE(later.Flush());
  auto picture = ReadPng(png);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->rgb[0], 255) << "the later run's screen";

  ScreenSaver library(png, kWidth, kHeight, PixelLayout::kRgb565, PaintAll(kBlue));
  ASSERT_TRUE(library.SaveNow());
  picture = ReadPng(png);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->rgb[2], 255) << "the forced picture";
}

}  // namespace
}  // namespace platform::device::hardware
