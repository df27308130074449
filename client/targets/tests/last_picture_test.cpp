// screen.png against the panel as it stands, for every build on both clocks.
// The panel has two writers in one process: the client's screens and the
// flash library, which draws its progress straight into the frame buffer.
// Whoever drew last is what a person sees:
// - a run that fails after the library drew (an image refused, or the next
//   entry's size wrong) ends on the client's screen, which it changed after
//   the library's last frame: the picture is the client's, not the frame
//   the library left in the frame buffer;
// - a run the library reboots ends on the library's last frame: the picture
//   equals the frame buffer the terminal kept, pixel for pixel, and shows
//   the client's screen above the library's band (one panel, as on the
//   device, not a black screen with a band).
// Each case runs the build from a card with the builder's sample package
// (as made, with the OS image listed longer, with the OS image refused), the
// real flash library (RomScribe-b) where the build flashes through it, and
// the default person who answers a failure with ABORT.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/device/hardware/machine.h"
#include "platform/device/hardware/tests/png_reader.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/tests/temp_folder.h"
#include "platform/device/terminal/text.h"

namespace client::targets {
namespace {

namespace fs = std::filesystem;
namespace terminal = platform::device::terminal;
using platform::device::hardware::testing::Picture;
using platform::device::hardware::testing::ReadPng;

// The status layout on the default 240 x 320 panel: eight lines of 25 + 6
// pixels, then the buttons, 50 high; the layout leaves the last 20 rows.
constexpr std::uint32_t kLineBand = (320 - 20) / 12 + (320 - 20) / 12 / 4;
constexpr std::uint32_t kButtonsTop = 8 * kLineBand;
constexpr std::uint32_t kButtonsBottom = kButtonsTop + 2 * ((320 - 20) / 12);

struct Build {
  const char* name;
  int os_major;
  int os_minor;
  bool flashes_through_library;   // the stream driver's or its own
  bool shows_buttons_on_failure;  // the LED builds have no failure screen
};

const Build kBuilds[] = {
    {"rlift-a", 5, 1, false, true}, {"rlift-b", 7, 0, true, true}, {"rlift-c", 7, 0, true, false},
    {"rlift-d", 5, 1, false, true}, {"rlift-e", 7, 0, true, true}, {"rlift-f", 7, 0, true, true},
    {"rlift-g", 7, 0, true, true},  {"rlift-h", 7, 0, true, true}, {"rlift-i", 7, 0, true, false},
    {"rlift-j", 7, 0, true, true},  {"rlift-k", 7, 0, true, true}, {"rlift-l", 7, 0, true, true},
    {"rlift-m", 7, 0, true, true},  {"rlift-n", 7, 0, true, true},
};

std::string Env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? value : "";
}

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

struct Scenario {
  const char* what;
  std::string response;                                    // the response file
  std::vector<std::pair<std::string, std::string>> files;  // the card's files
  bool fails;
};

// The builder's sample package (a splash as record text, then the OS image)
// as rlm lays it out for a card, once for every case.
struct SamplePackage {
  std::string response;
  std::string splash;
  std::string os_image;
};

const SamplePackage& Sample() {
  static const SamplePackage sample = [] {
    // One folder a process: the cases run in processes of their own, side
    // by side.
    const fs::path work =
        fs::path(::testing::TempDir()) / ("last-picture-sample-" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    fs::copy(Env("SAMPLE_PROJECT"), work / "card", fs::copy_options::recursive);
    const std::string command = "ROMLIFT_DESKTOP_REGISTRY='" + (work / "desktop.reg").string() +
                                "' '" + Env("RLM") + "' -N '" +
                                (work / "card/Sample.rlp").string() +
                                "' -G -V 1.0 -M -K '\\Storage Card' >/dev/null 2>&1";
    SamplePackage made;
    if (std::system(command.c_str()) == 0) {
      made.response = ReadBytes(work / "card/Sample.txt");
      made.splash = ReadBytes(work / "card/images/logo.hex");
      made.os_image = ReadBytes(work / "card/images/nk.bin");
    }
    fs::remove_all(work);
    return made;
  }();
  return sample;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::vector<Scenario> Scenarios(const SamplePackage& sample) {
  std::mt19937 random(49);
  std::string junk(sample.os_image.size(), '\0');
  for (char& byte : junk) byte = static_cast<char>(random());
  const std::string listed = "-s" + std::to_string(sample.os_image.size());
  return {
      // The splash is flashed, then the OS image is shorter than listed.
      {"OS image listed longer after the splash",
       Replaced(sample.response, listed, "-s150"),
       {{"logo.hex", sample.splash}, {"nk.bin", sample.os_image}},
       true},
      // The splash is flashed, then random bytes as the OS image: the
      // library refuses them.
      {"OS image refused after the splash",
       sample.response,
       {{"logo.hex", sample.splash}, {"nk.bin", junk}},
       true},
      // The package as made: the library writes both and reboots.
      {"package flashed",
       sample.response,
       {{"logo.hex", sample.splash}, {"nk.bin", sample.os_image}},
       false},
  };
}

class LastPictureTest : public ::testing::TestWithParam<Build> {
 protected:
  const Build& build() const { return GetParam(); }

  // The terminal of run `i` of a clock, new; the one that run had before
  // is removed.
  void MakeTerminal(std::size_t i) {
    if (folders_.size() <= i) {
      folders_.resize(i + 1);
      devices_.resize(i + 1);
    }
    auto& device = devices_[i];
    auto& folder = folders_[i];
    device.reset();
    if (!folder.empty()) fs::remove_all(folder);
    folder = temp_.path() / ("terminal" + std::to_string(++terminals_));
    terminal::DeviceProfile profile = terminal::DeviceProfile::Default();
    profile.os_major = static_cast<std::uint32_t>(build().os_major);
    profile.os_minor = static_cast<std::uint32_t>(build().os_minor);
    std::string error;
    ASSERT_TRUE(terminal::Terminal::Create(folder, profile, &error)) << error;
    device = terminal::Terminal::Open(folder, &error);
    ASSERT_TRUE(device) << error;
    ASSERT_TRUE(device->files().CreateDirectory(L"\\Storage Card"));
    if (build().flashes_through_library) {
      const auto library = device->files().Resolve(L"\\Windows\\RomScribe.dll");
      ASSERT_TRUE(library.has_value());
      fs::copy_file(Env("ROMSCRIBE_DLL"), *library, fs::copy_options::overwrite_existing);
    }
  }

  void PutOnCard(std::size_t i, const Scenario& scenario) {
    const auto& device = devices_[i];
    for (const auto& [name, bytes] : scenario.files)
      ASSERT_TRUE(device->files().WriteFile(L"\\Storage Card\\" + terminal::FromUtf8(name), bytes));
    ASSERT_TRUE(device->files().WriteFile(L"\\Storage Card\\PKG.txt", scenario.response));
  }

  // Starts the build from the card of terminal `i`; its wait status when
  // it ends.
  std::future<int> Start(std::size_t i, const std::string& clock) const {
    std::string variable = build().name;
    variable = "RLIFT_" + Upper(variable.substr(6));
    std::string command = "ROMLIFT_TERMINAL='" + folders_[i].string() + "' " +
                          (clock.empty() ? "" : "ROMLIFT_CLOCK=" + clock + " ") +
                          "timeout -k 5 120 '" + Env(variable) +
                          "' -l '-r\\Storage Card\\PKG.txt' '-d\\Storage Card\\' >/dev/null 2>&1";
    return std::async(std::launch::async,
                      [command = std::move(command)] { return std::system(command.c_str()); });
  }

  // The full exit code of the run on terminal `i`, from its event log.
  int ExitCode(std::size_t i) const {
    int code = 1;
    for (const auto& event : devices_[i]->events().ReadAll())
      if (event.source == "rlift" && event.text.starts_with("exit "))
        code = std::stoi(event.text.substr(5));
    return code;
  }

  bool Logged(std::size_t i, const std::string& part) const {
    for (const auto& event : devices_[i]->events().ReadAll())
      if (event.text.find(part) != std::string::npos) return true;
    return false;
  }

  std::string Log(std::size_t i) const {
    std::string seen;
    for (const auto& event : devices_[i]->events().ReadAll())
      seen += event.source + " " + event.text + "\n";
    return seen;
  }

  // The frame the library left in the frame buffer of terminal `i`, as the
  // terminal kept it.
  std::optional<Picture> LibraryFrame(std::size_t i) const {
    const fs::path png = temp_.path() / "frame.png";
    if (!platform::device::hardware::DumpSavedScreen(folders_[i] / "hardware", png)) return {};
    return ReadPng(png);
  }

  terminal::testing::TempFolder temp_;
  std::vector<fs::path> folders_;
  int terminals_ = 0;
  std::vector<std::unique_ptr<terminal::Terminal>> devices_;
};

TEST_P(LastPictureTest, ThePictureIsThePanelAsItStands) {
  const SamplePackage& sample = Sample();
  ASSERT_FALSE(sample.response.empty() || sample.splash.empty() || sample.os_image.empty())
      << "rlm made no sample package";
  const std::vector<Scenario> scenarios = Scenarios(sample);
  for (const std::string clock : {"", "wall"}) {
    // The scenarios of one clock run side by side, each on a terminal of its
    // own: on the wall clock a run spends most of its time waiting.
    std::vector<std::future<int>> runs;
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
      MakeTerminal(i);
      PutOnCard(i, scenarios[i]);
      if (HasFatalFailure()) break;
      runs.push_back(Start(i, clock));
    }
    std::vector<int> statuses;
    for (auto& run : runs) statuses.push_back(run.get());
    ASSERT_EQ(statuses.size(), scenarios.size());
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
      const Scenario& scenario = scenarios[i];
      SCOPED_TRACE(std::string(scenario.what) + (clock.empty() ? ", terminal's clock" : ", wall"));
      EXPECT_TRUE(WIFEXITED(statuses[i])) << "the build was ended";
      const int code = ExitCode(i);
      const auto picture = ReadPng(folders_[i] / "screen.png");
      ASSERT_TRUE(picture) << "no screen.png\n" << Log(i);
      const auto frame = LibraryFrame(i);
      const bool library_drew = frame && Logged(i, "romscribe");
      const bool library_reset = Logged(i, "by the flash library");
      if (library_reset) {
        // The library's frame is the last thing the terminal showed: its
        // band and bar drawn over the client's screen, whose white and
        // title line stay above the band.
        ASSERT_TRUE(frame);
        EXPECT_TRUE(*picture == *frame) << "the library's last frame\n" << Log(i);
        const std::size_t line_pixels = std::size_t{kLineBand} * picture->width;
        EXPECT_LT(picture->InkInRows(0, kLineBand), line_pixels / 2)
            << "no client screen above the library's band\n"
            << Log(i);
        EXPECT_GT(picture->InkInRows(0, kLineBand), 0u) << "no title line above the band";
        EXPECT_GT(picture->InkInRows(kButtonsBottom, picture->height), 0u) << "no band";
        continue;
      }
      if (scenario.fails && build().flashes_through_library) {
        EXPECT_NE(code, 0);
      }
      // The client's last screen: drawn on white, its first line written,
      // the buttons shown where the build shows them after a failure, the
      // rows below the layout as white as the rest.
      EXPECT_GT(picture->InkInRows(0, kLineBand), 0u) << "no title line\n" << Log(i);
      if (code != 0) {
        EXPECT_EQ(picture->InkInRows(kButtonsTop, kButtonsBottom) > 0,
                  build().shows_buttons_on_failure)
            << Log(i);
      }
      EXPECT_EQ(picture->InkInRows(kButtonsBottom, picture->height), 0u)
          << "the library's band under the client's screen\n"
          << Log(i);
      if (library_drew) {
        EXPECT_FALSE(*picture == *frame) << "the library's older frame";
      }
    }
  }
}

std::string CaseName(const ::testing::TestParamInfo<Build>& info) {
  std::string name = info.param.name;
  return name.replace(name.find('-'), 1, "_");
}

INSTANTIATE_TEST_SUITE_P(Builds, LastPictureTest, ::testing::ValuesIn(kBuilds), CaseName);

}  // namespace
}  // namespace client::targets
