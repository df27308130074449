// The terminal's one panel, through the programs: the client's window system
// and the flash library (in another process here) draw into the same frame
// buffer, so the library's band lands under the client's last screen; and
// nothing beside the picture freezes it silently: damaged panel and order
// files, a writer that keeps the panel's lock, a screen.png that cannot be
// replaced.  Every run is rlift-f from a card with an image one size off
// (-904, its failure screen answered with ABORT), on the terminal's clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/device/hardware/tests/png_reader.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/tests/temp_folder.h"

namespace client::targets {
namespace {

namespace fs = std::filesystem;
namespace terminal = platform::device::terminal;
using platform::device::hardware::testing::Picture;
using platform::device::hardware::testing::ReadPng;

// The status layout on the default 240 x 320 panel: eight lines of 25 + 6
// pixels, then the buttons, 50 high; the library's band is the rows below
// 320 - 320 / 20 - 12 (columns 1 to 239), grey where its bar is not.
constexpr std::uint32_t kLineBand = (320 - 20) / 12 + (320 - 20) / 12 / 4;
constexpr std::uint32_t kBandTop = 320 - 320 / 20 - 12;
constexpr std::uint32_t kBandGreyRow = kBandTop + 2;  // above the bar

// True when row `y` is the band's grey (RGB565 0xBDF7) from column 1 on.
bool BandGrey(const Picture& picture, std::uint32_t y) {
  for (std::uint32_t x = 1; x < picture.width; ++x) {
    const std::size_t at = (std::size_t{y} * picture.width + x) * 3;
    if (picture.rgb[at] != 189 || picture.rgb[at + 1] != 190 || picture.rgb[at + 2] != 189)
      return false;
  }
  return true;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A panel file's header as the panel writes it, with the given picture
// numbers, and black pixels.
std::string PanelFile(std::uint64_t last, std::uint64_t shown) {
  std::string bytes(64 + 240 * 320 * 2, '\0');
  const std::uint32_t words[] = {240, 320, 0, 64};
  std::memcpy(bytes.data(), "RLPANEL1", 8);
  std::memcpy(bytes.data() + 8, words, sizeof words);
  std::memcpy(bytes.data() + 24, &last, 8);
  std::memcpy(bytes.data() + 32, &shown, 8);
  return bytes;
}

std::string Words(std::uint64_t first, std::uint64_t second) {
  std::string bytes(16, '\0');
  std::memcpy(bytes.data(), &first, 8);
  std::memcpy(bytes.data() + 8, &second, 8);
  return bytes;
}

class OnePanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = temp_.path() / "terminal";
    terminal::DeviceProfile profile = terminal::DeviceProfile::Default();
    profile.os_major = 7;
    std::string error;
    ASSERT_TRUE(terminal::Terminal::Create(folder_, profile, &error)) << error;
    device_ = terminal::Terminal::Open(folder_, &error);
    ASSERT_TRUE(device_) << error;
    ASSERT_TRUE(device_->files().CreateDirectory(L"\\Storage Card"));
    ASSERT_TRUE(device_->files().WriteFile(L"\\Storage Card\\x.bin", std::string(20, 'x')));
    ASSERT_TRUE(device_->files().WriteFile(L"\\Storage Card\\PKG.txt", "-t2 -fx.bin -s16\r\n"));
    const auto library = device_->files().Resolve(L"\\Windows\\RomScribe.dll");
    ASSERT_TRUE(library.has_value());
    fs::copy_file(ROMSCRIBE_DLL_PATH, *library, fs::copy_options::overwrite_existing);
  }

  // Runs `command` on the terminal to its end, its standard error kept;
  // the wait status.
  int Run(const std::string& command) {
    const std::string line = "ROMLIFT_TERMINAL='" + folder_.string() + "' timeout -k 5 60 " +
                             command + " >/dev/null 2>'" + (temp_.path() / "stderr").string() + "'";
    return std::system(line.c_str());
  }
  // True when the client ran to its own end (-904: 120 as a Linux exit
  // status; the full code is in the event log).
  bool RunClient() {
    const int status = Run(std::string("'") + RLIFT_F_PATH +
                           "' -l '-d\\Storage Card\\' '-r\\Storage Card\\PKG.txt' -y0");
    return WIFEXITED(status) && WEXITSTATUS(status) == (-904 & 0xFF);
  }
  std::string Stderr() const { return ReadText(temp_.path() / "stderr"); }

  std::string Log() const {
    std::string seen;
    for (const auto& event : device_->events().ReadAll())
      seen += event.source + " " + event.text + "\n";
    return seen;
  }
  bool Logged(const std::string& part) const { return Log().find(part) != std::string::npos; }
  int ExitCode() const {
    int code = 1;
    for (const auto& event : device_->events().ReadAll())
      if (event.source == "rlift" && event.text.starts_with("exit "))
        code = std::stoi(event.text.substr(5));
    return code;
  }

  fs::path Hardware() const { return folder_ / "hardware"; }

  terminal::testing::TempFolder temp_;
  fs::path folder_;
  std::unique_ptr<terminal::Terminal> device_;
};

// The client ends on its failure screen; then the flash library, in a
// process of its own, is handed an image it refuses: its band is drawn
// under the client's screen, whose white and title line stay above it.
TEST_F(OnePanelTest, TheLibrarysBandIsDrawnUnderTheClientsScreen) {
  ASSERT_TRUE(RunClient()) << Log();
  EXPECT_EQ(ExitCode(), -904);
  const auto client = ReadPng(folder_ / "screen.png");
  ASSERT_TRUE(client);
  ASSERT_GT(client->InkInRows(0, kLineBand), 0u) << "no client screen";
  ASSERT_FALSE(BandGrey(*client, kBandGreyRow));

  std::string junk(4096, '\0');
  std::uint32_t state = 56;
  for (char& byte : junk) byte = static_cast<char>((state = state * 1103515245 + 12345) >> 16);
  std::ofstream(temp_.path() / "junk.bin", std::ios::binary) << junk;
  Run(std::string("'") + ROMSCRIBE_FLASH_PATH + "' '" + (temp_.path() / "junk.bin").string() +
      "' 0");
  ASSERT_TRUE(Logged("romscribe")) << "the library did not run\n" << Log();
  const auto picture = ReadPng(folder_ / "screen.png");
  ASSERT_TRUE(picture);
  EXPECT_TRUE(picture->RowsEqual(*client, 0, kBandTop + 1))
      << "the client's screen above the band is gone\n"
      << Log();
  EXPECT_TRUE(BandGrey(*picture, kBandGreyRow)) << "no band under it";
}

// Damaged files beside the picture: the panel's own file and the order file
// an older version kept, each as 16 bytes of 0xFF, as text and with the
// shown picture above the last one taken.  The picture is not frozen (a
// stale screen.png is replaced by the run's failure screen) and the panel
// file's damage is in the event log and on standard error.
TEST_F(OnePanelTest, DamagedSideFilesNeitherFreezeThePictureNorGoUntold) {
  struct Case {
    const char* what;
    std::string panel;
    std::string order;
  } cases[] = {
      {"16 bytes of 0xFF", std::string(16, '\xFF'), std::string(16, '\xFF')},
      {"text", "latest 3\nshown 2\n", "latest 3\nshown 2\n"},
      {"shown above latest", PanelFile(5, 1'000'000), Words(5, 1'000'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(Hardware());
    std::ofstream(Hardware() / "panel.bin", std::ios::binary) << c.panel;
    std::ofstream(folder_ / ".screen.png.order", std::ios::binary) << c.order;
    std::ofstream(folder_ / "screen.png", std::ios::binary) << "a stale picture";
    ASSERT_TRUE(RunClient()) << Log();
    EXPECT_EQ(ExitCode(), -904);
    const auto picture = ReadPng(folder_ / "screen.png");
    ASSERT_TRUE(picture) << "the picture froze\n" << Log();
    EXPECT_GT(picture->InkInRows(0, kLineBand), 0u);
    EXPECT_TRUE(Logged((Hardware() / "panel.bin").string())) << Log();
    EXPECT_NE(Stderr().find((Hardware() / "panel.bin").string()), std::string::npos) << Stderr();
  }
}

// Another writer keeps the panel's lock (and the old order file's) for the
// whole run: the client waits the bound for each picture, says so, and
// ends as it would.
TEST_F(OnePanelTest, AHeldLockHoldsTheClientUpForTheBoundOnly) {
  ASSERT_TRUE(RunClient()) << Log();  // makes the panel's file
  std::vector<int> held;
  for (const fs::path& file : {Hardware() / "panel.bin", folder_ / ".screen.png.order"}) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    held.push_back(fd);
  }
  fs::remove(folder_ / "screen.png");
  const auto start = std::chrono::steady_clock::now();
  const bool ended = RunClient();
  const auto took = std::chrono::steady_clock::now() - start;
  for (const int fd : held) ::close(fd);
  ASSERT_TRUE(ended) << "the client was ended\n" << Log();
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(ExitCode(), -904);
  EXPECT_TRUE(Logged("held the panel's lock for over 500 ms")) << Log();
  EXPECT_NE(Stderr().find("held the panel's lock"), std::string::npos) << Stderr();
  const auto picture = ReadPng(folder_ / "screen.png");
  ASSERT_TRUE(picture) << "no picture without the lock";
  EXPECT_GT(picture->InkInRows(0, kLineBand), 0u);
}

// screen.png cannot be replaced (a folder holds its name): the run ends as
// it would, and the event log and standard error say the picture is not
// being written.
TEST_F(OnePanelTest, AScreenPngThatCannotBeWrittenIsTold) {
  fs::create_directories(folder_ / "screen.png" / "inside");
  ASSERT_TRUE(RunClient()) << Log();
  EXPECT_EQ(ExitCode(), -904);
  EXPECT_TRUE(Logged("screen.png cannot be written")) << Log();
  EXPECT_NE(Stderr().find("screen.png cannot be written"), std::string::npos) << Stderr();
}

}  // namespace
}  // namespace client::targets
