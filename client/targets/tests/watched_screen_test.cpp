// What a person watching a rehearsal sees while the client waits: screen.png
// follows the screens drawn by any thread (the battery dialog of the job
// thread, the failure screen's ABORT and RETRY shown by the watcher, each
// tick of the retry countdown, a message box over the status screen), a
// screen answered at once on the terminal's clock is still in a picture,
// and the event log stays quiet while a screen waits for a person who does
// not come (ROMLIFT_PERSON=none).
//
// A picture is told by the ink in each of the screen's eight text lines and
// in its button row: every screen of the client leaves a different print
// (the battery screen's fourth and eighth lines are single blanks, the
// countdown's second and sixth are empty, the status screen shows no
// buttons while the job runs).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "client/net/tests/net_test_support.h"
#include "platform/device/hardware/tests/png_reader.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/tests/temp_folder.h"
#include "platform/device/terminal/text.h"

extern char** environ;

namespace client::targets {
namespace {

namespace terminal = platform::device::terminal;
using platform::device::hardware::testing::Picture;
using platform::device::hardware::testing::ReadPng;
using namespace std::chrono_literals;

// The status layout on the default 240 x 320 panel: eight lines of 25 + 6
// pixels, then the buttons, 50 high.
constexpr std::uint32_t kLineBand = (320 - 20) / 12 + (320 - 20) / 12 / 4;
constexpr std::uint32_t kButtonsTop = 8 * kLineBand;
constexpr std::uint32_t kButtonsBottom = kButtonsTop + 2 * ((320 - 20) / 12);

struct Print {
  std::array<bool, 8> lines;
  bool buttons;
  bool operator==(const Print&) const = default;
};

Print PrintOf(const Picture& picture) {
  Print print{};
  for (std::uint32_t k = 0; k < 8; ++k)
    print.lines[k] = picture.InkInRows(k * kLineBand, (k + 1) * kLineBand) > 0;
  print.buttons = picture.InkInRows(kButtonsTop, kButtonsBottom) > 0;
  return print;
}

std::string Describe(const Print& print) {
  std::string text;
  for (bool line : print.lines) text += line ? '#' : '.';
  return text + (print.buttons ? " buttons" : " no buttons");
}

void PrintTo(const Print& print, std::ostream* out) { *out << Describe(print); }

const Print kBatteryScreen{{true, true, true, false, true, true, true, false}, true};
const Print kFailureScreen{{true, true, true, true, true, true, true, false}, true};
const Print kCountdownScreen{{true, false, true, true, true, false, true, true}, true};

// Rows of [y0, y1) with ink in them: a text line drawn whole has ink in
// every row of its glyphs, seven at the status screen's scale of two; a line
// its dialog cuts off keeps only the rows above the cut.
std::uint32_t RowsWithInk(const Picture& picture, std::uint32_t y0, std::uint32_t y1) {
  std::uint32_t rows = 0;
  for (std::uint32_t y = y0; y < y1; ++y) rows += picture.InkInRows(y, y + 1) > 0 ? 1 : 0;
  return rows;
}
constexpr std::uint32_t kGlyphRows = 7 * 2;

// The longest run of dark pixels in any row: a message box's caption bar
// spans most of the box, where the status screen's texts run a few pixels.
std::uint32_t LongestDarkRun(const Picture& picture) {
  std::uint32_t longest = 0;
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    std::uint32_t run = 0;
    for (std::uint32_t x = 0; x < picture.width; ++x) {
      const std::size_t at = (std::size_t{y} * picture.width + x) * 3;
      run = picture.rgb[at] < 64 && picture.rgb[at + 1] < 64 && picture.rgb[at + 2] < 64 ? run + 1
                                                                                         : 0;
      longest = std::max(longest, run);
    }
  }
  return longest;
}

class WatchedScreenTest : public ::testing::Test {
 protected:
  ~WatchedScreenTest() override { Stop(); }

  // A terminal whose card holds x.bin (`bytes` long) listed as `listed`.
  void MakeTerminal(std::uint32_t ac, std::uint32_t battery_percent, std::size_t bytes,
                    std::size_t listed, std::uint32_t os_major = 6, std::uint32_t os_minor = 0) {
    folder_ = temp_.path() / "terminal";
    terminal::DeviceProfile profile = terminal::DeviceProfile::Default();
    profile.os_major = os_major;
    profile.os_minor = os_minor;
    profile.ac_line_status = ac;
    profile.battery_percent = battery_percent;
    std::string error;
    ASSERT_TRUE(terminal::Terminal::Create(folder_, profile, &error)) << error;
    device_ = terminal::Terminal::Open(folder_, &error);
    ASSERT_TRUE(device_) << error;
    ASSERT_TRUE(device_->files().CreateDirectory(L"\\Storage Card"));
    ASSERT_TRUE(device_->files().WriteFile(L"\\Storage Card\\x.bin", std::string(bytes, 'x')));
    ASSERT_TRUE(device_->files().WriteFile(L"\\Storage Card\\PKG.txt",
                                           "-t2 -fx.bin -s" + std::to_string(listed) + "\r\n"));
  }

  // A terminal of the system a build runs on, whose agent names a server
  // on 127.0.0.1 where nothing listens.
  void MakeServerTerminalFor(const char* program) {
    const std::string path = program;
    const bool five_one = path == RLIFT_A_PATH;
    const bool seven = path == RLIFT_B_PATH || path == RLIFT_C_PATH;
    MakeTerminal(/*ac=*/1, /*battery_percent=*/100, 20, 16,
                 seven      ? 7
                 : five_one ? 5
                            : 6,
                 five_one ? 1 : 0);
    const std::wstring key = L"HKLM\\SOFTWARE\\VELTRAK";
    auto& registry = device_->registry();
    ASSERT_TRUE(registry.SetString(key, L"SERVERIP", L"127.0.0.1"));
    ASSERT_TRUE(registry.SetString(key, L"PACKAGEDIR", L"/packages"));
    ASSERT_TRUE(registry.SetString(key, L"FTPUSER", L"term"));
    ASSERT_TRUE(registry.SetString(key, L"FTPPASSWORD", L"pw"));
    ASSERT_TRUE(registry.SetString(key, L"FTPPORT", std::to_wstring(refusing_.port())));
    ASSERT_TRUE(device_->files().WriteFile(L"\\windows\\PKG.txt", "-t4 -fp.bin -s100\r\n"));
    // The library builds take their buffer from the flash library.
    const auto library = device_->files().Resolve(L"\\Windows\\RomScribe.dll");
    ASSERT_TRUE(library.has_value());
    std::filesystem::copy_file(ROMSCRIBE_DLL_PATH, *library,
                               std::filesystem::copy_options::overwrite_existing);
  }

  // Starts rlift-f on the terminal in local mode, nobody in front of it.
  void Start(const std::string& options, const std::string& clock = "") {
    StartProgram(RLIFT_F_PATH, options,
                 "ROMLIFT_PERSON=none " + (clock.empty() ? "" : "ROMLIFT_CLOCK=" + clock));
  }

  // Starts a build on the terminal in local mode with the environment's
  // settings (NAME=value ...).
  void StartProgram(const std::string& program, const std::string& options,
                    const std::string& settings) {
    StartLaunchLine(program, "-l '-d\\Storage Card\\' '-r\\Storage Card\\PKG.txt' " + options,
                    settings);
  }

  void StartLaunchLine(const std::string& program, const std::string& line,
                       const std::string& settings) {
    const std::string command = "ROMLIFT_TERMINAL='" + folder_.string() + "' " + settings +
                                " exec '" + program + "' " + line + " >/dev/null 2>&1";
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    ASSERT_EQ(
        posix_spawn(&pid_, "/bin/sh", nullptr, &attributes, const_cast<char**>(argv), environ), 0);
    posix_spawnattr_destroy(&attributes);
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // Ends the program and removes its terminal, for a test that goes on
  // with another.
  void ForgetTerminal() {
    Stop();
    device_.reset();
    std::filesystem::remove_all(folder_);
  }

  // True when the program ended within `limit`.
  bool Ended(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  // The picture once it shows `print` (and satisfies `also`), within ten
  // seconds; the last one seen otherwise.
  template <typename Also>
  std::optional<Picture> PictureShowing(const Print& print, Also also) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::optional<Picture> picture;
    do {
      picture = ReadPng(folder_ / "screen.png");
      if (picture && PrintOf(*picture) == print && also(*picture)) break;
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return picture;
  }
  std::optional<Picture> PictureShowing(const Print& print) {
    return PictureShowing(print, [](const Picture&) { return true; });
  }

  std::size_t LogLines() const {
    std::ifstream log(folder_ / "events.log");
    std::size_t lines = 0;
    for (std::string line; std::getline(log, line);) ++lines;
    return lines;
  }

  std::string Log() const {
    std::string seen;
    for (const auto& event : device_->events().ReadAll())
      seen += event.source + " " + event.text + "\n";
    return seen;
  }

  bool Logged(const std::string& text) const {
    for (const auto& event : device_->events().ReadAll())
      if (event.text.starts_with(text)) return true;
    return false;
  }

  // Lines the log gains in `pause` of wall time.
  std::size_t LinesGainedIn(std::chrono::milliseconds pause) const {
    const std::size_t before = LogLines();
    std::this_thread::sleep_for(pause);
    return LogLines() - before;
  }

  terminal::testing::TempFolder temp_;
  std::filesystem::path folder_;
  std::unique_ptr<terminal::Terminal> device_;
  pid_t pid_ = -1;
  // The agent's server port in network mode: nothing listens there.
  const client::core::testing::RefusingPort refusing_;
};

// Battery at 5 percent without AC: the job thread's battery screen is in
// the picture while it waits, and waiting costs the log nothing but the
// keep-awake line once a second (-e1).
TEST_F(WatchedScreenTest, TheBatteryScreenIsInThePictureAndItsWaitIsQuiet) {
  MakeTerminal(/*ac=*/0, /*battery_percent=*/5, 16, 16);
  Start("-e1");
  auto picture = PictureShowing(kBatteryScreen);
  ASSERT_TRUE(picture) << "no screen.png";
  EXPECT_EQ(PrintOf(*picture), kBatteryScreen) << Describe(PrintOf(*picture));
  EXPECT_TRUE(Logged("battery dialog at "));
  EXPECT_FALSE(Logged("status LOW BATTERY")) << "the screen still waits";
  EXPECT_LE(LinesGainedIn(1000ms), 3u) << "a keep-awake line a second at most";
}

// An image one size off, no automatic retry: the watcher shows ABORT and
// RETRY after the job thread drew the failure's status lines; the picture
// has both, and the wait for a person is quiet.
TEST_F(WatchedScreenTest, TheFailureButtonsAreInThePictureAndTheirWaitIsQuiet) {
  MakeTerminal(/*ac=*/1, /*battery_percent=*/100, 20, 20);
  ASSERT_TRUE(device_->files().WriteFile(L"\\Storage Card\\PKG.txt", "-t2 -fx.bin -s16\r\n"));
  Start("-e1 -y0");
  auto picture = PictureShowing(kFailureScreen);
  ASSERT_TRUE(picture) << "no screen.png";
  EXPECT_EQ(PrintOf(*picture), kFailureScreen) << Describe(PrintOf(*picture));
  EXPECT_TRUE(Logged("status ERROR LOADING") || Logged("status INVALID ACTUAL SIZE"));
  EXPECT_LE(LinesGainedIn(1000ms), 3u) << "a keep-awake line a second at most";
}

// A read that fails with retries left: the watcher's countdown screen, on
// the wall clock so that its ticks can be watched; the next tick's picture
// differs from the last in the countdown line only.
TEST_F(WatchedScreenTest, EachCountdownTickIsInThePicture) {
  MakeTerminal(/*ac=*/1, /*battery_percent=*/100, 20, 16);
  Start("-y1 -z3", "wall");
  auto first = PictureShowing(kCountdownScreen);
  ASSERT_TRUE(first) << "no screen.png";
  ASSERT_EQ(PrintOf(*first), kCountdownScreen) << Describe(PrintOf(*first));
  auto next = PictureShowing(kCountdownScreen, [&](const Picture& p) {
    return !p.RowsEqual(*first, 7 * kLineBand, 8 * kLineBand);
  });
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->RowsEqual(*first, 7 * kLineBand, 8 * kLineBand))
      << "the countdown line moved on";
  EXPECT_TRUE(next->RowsEqual(*first, 0, 7 * kLineBand)) << "the rest of the screen stays";
  EXPECT_TRUE(next->RowsEqual(*first, kButtonsTop, kButtonsBottom));
}

// The default person (ABORT) answers the failure screen at once on the
// terminal's clock; the picture still shows it, before the answer and after
// the program ended: the last screen the client showed stays.
TEST_F(WatchedScreenTest, AFailedRunOnTheTerminalsClockLeavesItsFailureScreenInThePicture) {
  MakeTerminal(/*ac=*/1, /*battery_percent=*/100, 20, 20);
  ASSERT_TRUE(device_->files().WriteFile(L"\\Storage Card\\PKG.txt", "-t2 -fx.bin -s16\r\n"));
  StartProgram(RLIFT_F_PATH, "-y0", "");
  ASSERT_TRUE(Ended(20s)) << "rlift-f did not end on its own";
  EXPECT_TRUE(Logged("exit -904"));
  auto picture = ReadPng(folder_ / "screen.png");
  ASSERT_TRUE(picture) << "no screen.png";
  EXPECT_EQ(PrintOf(*picture), kFailureScreen) << Describe(PrintOf(*picture));
}

// rlift-c's LED error box: while nobody answers it (ROMLIFT_PERSON=none) it
// is drawn over the status screen in the picture, from before the event log
// tells of it, and stays; once the person answers it (the default), the run
// ends on the status screen without it.
TEST_F(WatchedScreenTest, AMessageBoxIsInThePictureWhileItWaits) {
  // An image shorter than listed: -907, an LED error (rlift-c runs on CE 7
  // and later).
  MakeTerminal(/*ac=*/1, /*battery_percent=*/100, 16, 20, /*os_major=*/7);
  const std::string box = "messagebox \"Update Error\" \"Acknowledge LED Error\"";
  StartProgram(RLIFT_C_PATH, "", "ROMLIFT_PERSON=none");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!Logged(box) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(Logged(box)) << "no LED error box";
  auto up = ReadPng(folder_ / "screen.png");
  ASSERT_TRUE(up) << "no picture of the box";
  EXPECT_GT(LongestDarkRun(*up), 100u) << "no box in the picture";
  std::this_thread::sleep_for(500ms);
  auto still = ReadPng(folder_ / "screen.png");
  ASSERT_TRUE(still);
  EXPECT_GT(LongestDarkRun(*still), 100u) << "the box went though nobody answered";
  EXPECT_FALSE(Logged("messagebox answered")) << "nobody is there to answer";
  ForgetTerminal();

  MakeTerminal(/*ac=*/1, /*battery_percent=*/100, 16, 20, /*os_major=*/7);
  StartProgram(RLIFT_C_PATH, "", "");
  ASSERT_TRUE(Ended(20s)) << "rlift-c did not end on its own";
  EXPECT_TRUE(Logged("messagebox answered 1 \"Update Error\""));
  auto after = ReadPng(folder_ / "screen.png");
  ASSERT_TRUE(after);
  EXPECT_LT(LongestDarkRun(*after), 100u) << "the answered box is still in the picture";
  EXPECT_FALSE(*after == *up);
  EXPECT_TRUE(after->RowsEqual(*up, 0, 100))
      << "the status screen's head is the same under the box";
}

// Every text the screens are given is drawn whole: the retry countdown of
// the builds whose dialog keeps its template's size shows "Next retry in"
// and the seconds left (lines 7 and 8), and rlift-c's status screen, which
// keeps its template's size for good, shows both status lines of its
// failure.
TEST_F(WatchedScreenTest, TheTextsOfAScreenThatKeepsItsTemplateSizeAreWhole) {
  for (const char* program :
       {RLIFT_A_PATH, RLIFT_B_PATH, RLIFT_J_PATH, RLIFT_L_PATH, RLIFT_M_PATH}) {
    SCOPED_TRACE(program);
    MakeServerTerminalFor(program);
    StartLaunchLine(program, "-pPKG -y1 -z3", "ROMLIFT_PERSON=none ROMLIFT_CLOCK=wall");
    auto countdown = PictureShowing(kCountdownScreen, [](const Picture& p) {
      return RowsWithInk(p, 6 * kLineBand, 8 * kLineBand) >= 2 * kGlyphRows;
    });
    ASSERT_TRUE(countdown) << "no screen.png";
    EXPECT_TRUE(Logged("retry dialog at ")) << "no countdown\n" << Log();
    EXPECT_EQ(RowsWithInk(*countdown, 6 * kLineBand, 7 * kLineBand), kGlyphRows)
        << "\"Next retry in\" " << Describe(PrintOf(*countdown));
    EXPECT_EQ(RowsWithInk(*countdown, 7 * kLineBand, 8 * kLineBand), kGlyphRows)
        << "the seconds left";
    ForgetTerminal();
  }

  // An image shorter than listed: -907, "INVALID ACTUAL SIZE" and "[-907]".
  MakeTerminal(/*ac=*/1, /*battery_percent=*/100, 16, 20, /*os_major=*/7);
  StartProgram(RLIFT_C_PATH, "", "");
  ASSERT_TRUE(Ended(20s)) << "rlift-c did not end on its own";
  EXPECT_TRUE(Logged("status INVALID ACTUAL SIZE | [-907]"));
  auto status = ReadPng(folder_ / "screen.png");
  ASSERT_TRUE(status) << "no screen.png";
  EXPECT_EQ(RowsWithInk(*status, 5 * kLineBand, 6 * kLineBand), kGlyphRows) << "status line 1";
  EXPECT_EQ(RowsWithInk(*status, 6 * kLineBand, 7 * kLineBand), kGlyphRows) << "status line 2";
}

// The LED builds' error box waits for a person over a screen the flash
// library drew on a moment before (random bytes as the OS image, which the
// library refuses): on the wall clock the box stays in the picture for as
// long as it waits, and no older frame of the library covers it.
TEST_F(WatchedScreenTest, TheLedErrorBoxStaysInThePictureOverTheLibrarysFrame) {
  for (const char* program : {RLIFT_C_PATH, RLIFT_I_PATH}) {
    SCOPED_TRACE(program);
    MakeTerminal(/*ac=*/1, /*battery_percent=*/100, 16, 16,
                 std::string(program) == RLIFT_C_PATH ? 7 : 6);
    std::string junk(4096, '\0');
    std::uint32_t state = 49;
    for (char& byte : junk) byte = static_cast<char>((state = state * 1103515245 + 12345) >> 16);
    ASSERT_TRUE(device_->files().WriteFile(L"\\Storage Card\\nk.bin", junk));
    ASSERT_TRUE(device_->files().WriteFile(L"\\Storage Card\\PKG.txt", "-t0 -fnk.bin -s4096\r\n"));
    const auto library = device_->files().Resolve(L"\\Windows\\RomScribe.dll");
    ASSERT_TRUE(library.has_value());
    std::filesystem::copy_file(ROMSCRIBE_DLL_PATH, *library,
                               std::filesystem::copy_options::overwrite_existing);
    StartProgram(program, "", "ROMLIFT_PERSON=none ROMLIFT_CLOCK=wall");
    const std::string box = "messagebox \"Update Error\" \"Acknowledge LED Error\"";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!Logged(box) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(Logged(box)) << "no LED error box\n" << Log();
    // Every picture over the next second and a half, from a settle time
    // after the box showed on, has the box.
    std::this_thread::sleep_for(300ms);
    const auto watched_until = std::chrono::steady_clock::now() + 1500ms;
    int pictures = 0;
    while (std::chrono::steady_clock::now() < watched_until) {
      auto picture = ReadPng(folder_ / "screen.png");
      if (picture) {
        ++pictures;
        ASSERT_GT(LongestDarkRun(*picture), 100u) << "the box is not in the picture\n" << Log();
        ASSERT_EQ(picture->InkInRows(300, 320), 0u) << "the library's frame is in the picture";
      }
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GT(pictures, 0);
    ForgetTerminal();
  }
}

}  // namespace
}  // namespace client::targets
