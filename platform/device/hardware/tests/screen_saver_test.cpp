// screen.png as a person watching the terminal sees it: it follows every
// change soon after, a burst of changes makes a few pictures rather than one
// each, the last screen is in the file once the saver goes, the flash
// library's band lands over the client's screen on the one panel, and no
// damaged file, held lock or unwritable picture freezes it silently.
#include "platform/device/hardware/screen_saver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/whole_file.h"
#include "platform/device/hardware/frame_buffer.h"
#include "platform/device/hardware/shared_panel.h"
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
  SharedPanel shared(temp.path() / "panel.bin", kWidth, kHeight, PixelLayout::kRgb565);
  FrameBuffer& panel = shared.frame();
  panel.FillRect(0, 0, kHeight, kWidth, {255, 255, 255});
  auto saver = WatchPanel(shared, png);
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
  Unwatch(shared);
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

// The client's window system and the flash library draw into one panel:
// the library's band lands over the client's screen, the client draws
// nothing while the library holds the display, and its screen goes on the
// panel once the library gives the display back.
TEST(ScreenSaverTest, TheLibrarysBandIsDrawnOverTheClientsScreen) {
  TempFolder temp;
  const auto png = temp.path() / "screen.png";
  const auto file = temp.path() / "panel.bin";
  SharedPanel client_panel(file, kWidth, kHeight, PixelLayout::kRgb565);
  SharedPanel library_panel(file, kWidth, kHeight, PixelLayout::kRgb565);
  ASSERT_TRUE(client_panel.shared() && library_panel.shared());
  Rgb client_colour = kRed;
  ScreenSaver client(png, client_panel, [&](FrameBuffer& layer) {
    layer.FillRect(0, 0, kHeight, kWidth, client_colour);
  });
  auto library = WatchPanel(library_panel, png);
  client.Changed();
  ASSERT_TRUE(client.Flush());
  // The band: blue 565 words over the last ten rows, through the bus.
  for (std::uint32_t y = kHeight - 10; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x)
      library_panel.frame().Write(2 * (y * kWidth + x), 2, 0x001F);
  ASSERT_TRUE(library->Flush());
  auto picture = ReadPng(png);
  ASSERT_TRUE(picture);
  auto pixel = [&](std::uint32_t y) {
    const std::size_t at = 3 * std::size_t{y} * kWidth;
    return Rgb{picture->rgb[at], picture->rgb[at + 1], picture->rgb[at + 2]};
  };
  EXPECT_EQ(pixel(0), kRed) << "the client's screen above the band";
  EXPECT_EQ(pixel(kHeight - 1), kBlue) << "the library's band";

  // The client's screen changes while the library holds the display: not
  // drawn, and drawn once the library gives the display back.
  client_colour = {0, 255, 0};
  client.Changed();
  ASSERT_TRUE(client.Flush());
  picture = ReadPng(png);
  ASSERT_TRUE(picture);
  EXPECT_EQ(pixel(0), kRed) << "drawn while the library holds the display";
  EXPECT_EQ(pixel(kHeight - 1), kBlue);
  library_panel.Release();
  picture = PictureOnce(png, [&](const Picture& p) { return p.rgb[1] == 255; });
  ASSERT_TRUE(picture);
  EXPECT_EQ(pixel(0), (Rgb{0, 255, 0})) << "the client's screen after the library";
  EXPECT_EQ(pixel(kHeight - 1), (Rgb{0, 255, 0}));
  Unwatch(library_panel);
}

// The picture numbers outlive the savers: a saver of a later program run
// (a new process, a new mapping of the panel) is never held back by the
// pictures of an earlier run, and a forced picture is written.
TEST(ScreenSaverTest, PicturesOfALaterRunAreWritten) {
  TempFolder temp;
  const auto png = temp.path() / "screen.png";
  const auto file = temp.path() / "panel.bin";
  {
    SharedPanel panel(file, kWidth, kHeight, PixelLayout::kRgb565);
    ScreenSaver earlier(png, panel, PaintAll(kBlue));
    for (int i = 0; i < 3; ++i) {
      earlier.Changed();
      ASSERT_TRUE(earlier.Flush());
    }
  }
  SharedPanel panel(file, kWidth, kHeight, PixelLayout::kRgb565);
  EXPECT_GE(panel.LastPicture(), 3u);
  ScreenSaver later(png, panel, PaintAll(kRed));
  later.Changed();
  ASSERT_TRUE(later.Flush());
  auto picture = ReadPng(png);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->rgb[0], 255) << "the later run's screen";

  SharedPanel library_panel(file, kWidth, kHeight, PixelLayout::kRgb565);
  library_panel.frame().FillRect(0, 0, kHeight, kWidth, kBlue);
  ScreenSaver library(png, library_panel);
  ASSERT_TRUE(library.SaveNow());
  picture = ReadPng(png);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->rgb[2], 255) << "the forced picture";
}

// A panel file that is damaged or says what cannot be is repaired and told,
// and the picture follows the next change; an old order file beside the
// picture (16 bytes of 0xFF) is nothing the picture waits for.
TEST(ScreenSaverTest, ADamagedPanelFileIsRepairedToldAndNeverFreezesThePicture) {
  auto header = [](std::uint64_t last, std::uint64_t shown) {
    std::string bytes(SharedPanel::kHeaderSize + std::size_t{kWidth} * kHeight * 2, '\0');
    const std::uint32_t words[] = {kWidth, kHeight, 0, SharedPanel::kHeaderSize};
    std::memcpy(bytes.data(), "RLPANEL1", 8);
    std::memcpy(bytes.data() + 8, words, sizeof words);
    std::memcpy(bytes.data() + 24, &last, 8);
    std::memcpy(bytes.data() + 32, &shown, 8);
    return bytes;
  };
  struct Case {
    const char* what;
    std::string bytes;
    const char* told;
  } cases[] = {
      {"16 bytes of 0xFF", std::string(16, '\xFF'), "made anew"},
      {"text", "last 3\nshown 2\n", "made anew"},
      {"a whole panel's size of 0xFF", std::string(header(0, 0).size(), '\xFF'), "made anew"},
      {"the shown picture above the last", header(5, 1'000'000), "above the last one taken"},
      {"a count at its end", header(~std::uint64_t{0}, ~std::uint64_t{0}), "cannot be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder temp;
    const auto png = temp.path() / "screen.png";
    const auto file = temp.path() / "panel.bin";
    std::ofstream(file, std::ios::binary) << c.bytes;
    std::ofstream(temp.path() / ".screen.png.order", std::ios::binary) << std::string(16, '\xFF');
    std::vector<std::string> told;
    std::mutex told_mutex;
    SharedPanel panel(file, kWidth, kHeight, PixelLayout::kRgb565, [&](const std::string& line) {
      std::lock_guard lock(told_mutex);
      told.push_back(line);
    });
    EXPECT_TRUE(panel.shared());
    for (const Rgb colour : {kRed, kBlue}) {
      ScreenSaver saver(png, panel, PaintAll(colour));
      saver.Changed();
      ASSERT_TRUE(saver.Flush());
      const auto picture = ReadPng(png);
      ASSERT_TRUE(picture);
      EXPECT_EQ(picture->rgb[0], colour.r) << "the picture follows the panel";
      EXPECT_EQ(picture->rgb[2], colour.b);
    }
    std::lock_guard lock(told_mutex);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find(file.string()), std::string::npos) << told[0];
    EXPECT_NE(told[0].find(c.told), std::string::npos) << told[0];
  }
}

// Another writer that keeps the panel's lock holds a saver up for the bound
// only: the picture is written without the lock, and that is told.
TEST(ScreenSaverTest, AHeldLockHoldsAWriterUpForTheBoundOnly) {
  TempFolder temp;
  const auto png = temp.path() / "screen.png";
  const auto file = temp.path() / "panel.bin";
  SharedPanel stuck(file, kWidth, kHeight, PixelLayout::kRgb565);
  ASSERT_TRUE(stuck.Lock());
  std::vector<std::string> told;
  std::mutex told_mutex;
  SharedPanel panel(file, kWidth, kHeight, PixelLayout::kRgb565, [&](const std::string& line) {
    std::lock_guard lock(told_mutex);
    told.push_back(line);
  });
  {
    std::lock_guard lock(told_mutex);
    ASSERT_EQ(told.size(), 1u) << "opening waited for the lock";
  }
  ScreenSaver saver(png, panel, PaintAll(kRed));
  const auto start = std::chrono::steady_clock::now();
  saver.Changed();
  EXPECT_TRUE(saver.Flush());
  const auto waited = std::chrono::steady_clock::now() - start;
  // The screen is put on the panel at once and again with the picture:
  // two waits at most.
  EXPECT_LT(waited, 2 * SharedPanel::kLockWait + 1s);
  const auto picture = ReadPng(png);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->rgb[0], 255);
  std::lock_guard lock(told_mutex);
  ASSERT_GE(told.size(), 2u);
  for (std::size_t i = 1; i < told.size(); ++i)
    EXPECT_NE(told[i].find("held the panel's lock"), std::string::npos) << told[i];
  stuck.Unlock();
}

// A screen.png that cannot be replaced (here a folder in its place) is
// told once, not every picture; once it can be written again the picture
// follows.
TEST(ScreenSaverTest, APictureThatCannotBeWrittenIsTold) {
  TempFolder temp;
  const auto png = temp.path() / "screen.png";
  std::filesystem::create_directories(png / "inside");
  std::vector<std::string> told;
  std::mutex told_mutex;
  SharedPanel panel(temp.path() / "panel.bin", kWidth, kHeight, PixelLayout::kRgb565,
                    [&](const std::string& line) {
                      std::lock_guard lock(told_mutex);
                      told.push_back(line);
                    });
  ScreenSaver saver(png, panel, PaintAll(kRed));
  for (int i = 0; i < 3; ++i) {
    saver.Changed();
    EXPECT_FALSE(saver.Flush());
  }
  {
    std::lock_guard lock(told_mutex);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("screen.png cannot be written"), std::string::npos) << told[0];
  }
  std::filesystem::remove_all(png);
  saver.Changed();
  EXPECT_TRUE(saver.Flush());
  const auto picture = ReadPng(png);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->rgb[0], 255);
  for (const auto& entry : std::filesystem::directory_iterator(temp.path()))
    EXPECT_FALSE(common::IsWholeFileTemporaryName(entry.path().filename().string()))
        << "a picture written aside was left";
}

}  // namespace
}  // namespace platform::device::hardware
