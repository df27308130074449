// The library builds' whole flash road on a simulated terminal: images made
// by raw2rec, rec2img, srec_cat and gzip go through a build's back-end, the
// exports of the staged RomScribe.dll (loaded into the client's process) and
// into the simulated NOR flash, which must then hold the source bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/device/hardware/machine.h"
#include "platform/device/romscribe_backend/tests/flash_road.h"
#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/terminal.h"

namespace client::library_binding {
namespace {

namespace fs = std::filesystem;
namespace terminal = platform::device::terminal;
namespace hardware = platform::device::hardware;
namespace flash_road = platform::device::flash_road;
using namespace flash_road;  // the helpers every test of the flash road shares

constexpr std::uint32_t kSplash = 0x9D200000;
constexpr std::uint32_t kOperatingSystem = 0x9C040000;

class LibraryBuildFlash : public ::testing::TestWithParam<const char*> {
 protected:
  LibraryBuildFlash() {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = fs::path(::testing::TempDir()) / ("usl-e2e-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~LibraryBuildFlash() override { fs::remove_all(root_); }

  // A new terminal with RomScribe-b staged where the library builds load it.
  fs::path NewTerminal(const std::string& name, const std::string& faults = "") {
    const fs::path folder = root_ / name;
    flash_road::NewTerminalWithLibrary(folder);
    if (!faults.empty()) {
      fs::create_directories(hardware::Machine::HardwareFolder(folder));
      std::ofstream(hardware::Machine::HardwareFolder(folder) / hardware::Machine::kChipFaultsFile)
          << faults;
    }
    return folder;
  }

  // usl-flash on the terminal; its exit status, its output in *out.
  int Flash(const fs::path& folder, const std::vector<std::string>& entries, std::string* out) {
    std::vector<std::string> args = {Env("USL_FLASH"), GetParam()};
    args.insert(args.end(), entries.begin(), entries.end());
    setenv("ROMLIFT_TERMINAL", folder.c_str(), 1);
    const fs::path output = root_ / "usl-flash.out";
    const int status = RunProgram(args, output);
    const Bytes bytes = ReadFile(output);
    *out = std::string(bytes.begin(), bytes.end());
    return status;
  }

  static Bytes FlashAt(const fs::path& folder, std::uint32_t address, std::size_t n) {
    return flash_road::FlashAt(folder, address, n);
  }

  static bool HasEvent(const fs::path& folder, const std::string& source, const std::string& text) {
    return flash_road::HasEvent(folder, source, text);
  }

  static bool Rebooted(const fs::path& folder) {
    return HasEvent(folder, "romscribe", "reboot cold requested by the flash library");
  }

  fs::path Splash(unsigned seed) {
    WriteFile(Path("splash.bmp"), Random(30000, seed));
    EXPECT_EQ(RunProgram({Env("RAW2REC"), "-p", "0x1d", Path("splash.bmp"), Path("splash.rec")}),
              0);
    return Path("splash.rec");
  }

  bool ByRegionTypes() const {
    return std::string(GetParam()) != "rlift-j" && std::string(GetParam()) != "rlift-n";
  }

  fs::path Path(const std::string& name) const { return root_ / name; }

  fs::path root_;
};

// A splash screen from raw2rec and an operating system image from srec_cat
// (gzipped where the build asks for compressed images too): both land where
// they belong, and the operating system's region reboots the terminal from
// inside the library.
TEST_P(LibraryBuildFlash, SplashAndOperatingSystemImagesEqualTheFlash) {
  const Bytes splash = Random(90000, 1);
  WriteFile(Path("splash.bmp"), splash);
  ASSERT_EQ(RunProgram({Env("RAW2REC"), "-p", "0x1d", Path("splash.bmp"), Path("splash.rec")}), 0);
  const Bytes os = Random(120001, 2);
  WriteFile(Path("os.raw"), os);
  ASSERT_EQ(RunProgram({"srec_cat", Path("os.raw"), "-binary", "-offset", "0x9C040000", "-o",
                        Path("nk.bin"), "-msbin"}),
            0);
  fs::path os_image = Path("nk.bin");
  if (ByRegionTypes()) {
    ASSERT_EQ(RunProgram({"sh", "-c", "gzip -n -c \"$0\" > \"$1\"", Path("nk.bin").string(),
                          Path("nk.bin.gz").string()}),
              0);
    os_image = Path("nk.bin.gz");
  }
  const fs::path folder = NewTerminal("terminal");
  std::string out;
  EXPECT_EQ(Flash(folder, {"2", Path("splash.rec").string(), "0", os_image.string()}, &out), 0);
  EXPECT_EQ(out, "type 2 written 1 action 0\n") << "the run ends inside the library's reboot";
  EXPECT_TRUE(Rebooted(folder));
  EXPECT_EQ(FlashAt(folder, kSplash, splash.size()), splash);
  EXPECT_EQ(FlashAt(folder, kOperatingSystem, os.size()), os);
}

// A chip whose erase fails: the library reports it (-1), and no build takes
// that for a written region.
TEST_P(LibraryBuildFlash, AnEraseFailureIsAFailedRegionInEveryBuild) {
  const Bytes splash = Random(40000, 3);
  WriteFile(Path("splash.bmp"), splash);
  ASSERT_EQ(RunProgram({Env("RAW2REC"), "-p", "0x1d", Path("splash.bmp"), Path("splash.rec")}), 0);
  char fault[64];
  std::snprintf(fault, sizeof fault, "erase-error 0 %x\n", kSplash - flash_road::kBank0);
  const fs::path folder = NewTerminal("faulty", fault);
  std::string out;
  EXPECT_EQ(Flash(folder, {"2", Path("splash.rec").string()}, &out), 1);
  EXPECT_EQ(out, "type 2 written 0 action 0\n");
  EXPECT_NE(FlashAt(folder, kSplash, splash.size()), splash);
  EXPECT_FALSE(Rebooted(folder));
  const Bytes debug = ReadFile(folder / "debug.log");
  const std::string text(debug.begin(), debug.end());
  if (std::string(GetParam()) != "rlift-l") {
    EXPECT_NE(text.find("USL_UpdateRegion: Complete with error code"), std::string::npos) << text;
  }
}

// The job's boots: through the library's boot exports, or in rlift-n
// through the platform's bootctl.dll, present, missing, or one whose call
// comes back.
TEST_P(LibraryBuildFlash, BootsGoThroughTheLibraryOrBootctl) {
  const fs::path splash = Splash(4);
  if (std::string(GetParam()) != "rlift-n") {
    const fs::path folder = NewTerminal("boots");
    std::string out;
    EXPECT_EQ(Flash(folder, {"2", splash.string(), "warm"}, &out), 0);
    EXPECT_EQ(out, "type 2 written 1 action 0\n") << "the run ends in the reboot";
    EXPECT_TRUE(HasEvent(folder, "romscribe", "reboot warm requested by the flash library"));
    return;
  }
  struct Case {
    const char* name;
    bool staged;
    bool returns;
    const char* out;
  };
  const Case cases[] = {
      {"missing", false, false,
       "type 2 written 1 action 0\nwarm boot returned 0\ncold boot returned 0\n"},
      {"returning", true, true,
       "type 2 written 1 action 0\nwarm boot returned 1\ncold boot returned 1\n"},
      {"resetting", true, false, "type 2 written 1 action 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = NewTerminal(c.name);
    if (c.staged) {
      std::string error;
      auto device = terminal::Terminal::Open(folder, &error);
      ASSERT_NE(device, nullptr) << error;
      fs::copy_file(Env("BOOTCTL_DLL"), *device->files().Resolve(L"\\Windows\\bootctl.dll"));
    }
    if (c.returns) std::ofstream(folder / "bootctl.conf") << "returns\n";
    std::string out;
    EXPECT_EQ(Flash(folder, {"2", splash.string(), "warm", "cold"}, &out), 0);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(HasEvent(folder, "bootctl", "reboot warm requested (Reboot 1)"), c.staged);
    EXPECT_EQ(HasEvent(folder, "bootctl", "reboot cold requested (Coldboot)"), c.returns);
    EXPECT_FALSE(HasEvent(folder, "romscribe", "reboot warm requested by the flash library"))
        << "never the library's boot exports";
  }
}

// A build name that is no library build: the message lists the names.
TEST(UslFlash, AnUnknownBuildNamesTheLibraryBuilds) {
  const fs::path output =
      fs::path(::testing::TempDir()) / ("usl-names-" + std::to_string(getpid()));
  const std::string command = "'" + Env("USL_FLASH") + "' h cold >'" + output.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  const Bytes bytes = ReadFile(output);
  fs::remove(output);
  const std::string said(bytes.begin(), bytes.end());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2) << said;
  EXPECT_NE(said.find("no library build h; the library builds are rlift-h, rlift-i, rlift-j, "
                      "rlift-k, rlift-l, rlift-m, rlift-n"),
            std::string::npos)
      << said;
}

INSTANTIATE_TEST_SUITE_P(Builds, LibraryBuildFlash,
                         ::testing::Values("rlift-h", "rlift-i", "rlift-j", "rlift-k", "rlift-l",
                                           "rlift-m", "rlift-n"),
                         [](const auto& build) {
                           std::string name = build.param;
                           name.erase(name.find('-'), 1);
                           return name;
                         });

}  // namespace
}  // namespace client::library_binding
