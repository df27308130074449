// The whole road on one simulated terminal: images made by this repository's
// converters, by gzip and by srec_cat go through the client's flash back-end
// layer, the RSX1: driver and the staged RomScribe.dll into the simulated NOR
// flash; the flash must then hold the source bytes at the right addresses.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/device/hardware/machine.h"
#include "platform/device/romscribe_backend/romscribe_backend.h"
#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/terminal.h"

extern char** environ;

namespace platform::device::romscribe_backend {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kBank0 = 0x9C000000;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Runs a program with an argument vector (no shell); the exit status, or -1.
int RunProgram(const std::vector<std::string>& args, const fs::path& stdout_file = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

void WriteFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes Random(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes bytes(n);
  // Runs and noise, so the record text has repeats and literals.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = (i / 512) % 3 == 0 ? 0x20 : static_cast<std::uint8_t>(rng());
  return bytes;
}

// The display settings come with the default profile, as on every terminal
// made with romlift-terminal; the platform drivers the library unloads do not.
constexpr const char* kRegistry =
    "[HKEY_LOCAL_MACHINE\\Drivers\\Active\\40]\n"
    "\"Name\"=\"SPI1:\"\n"
    "\"Hnd\"=dword:00004000\n"
    "[HKEY_LOCAL_MACHINE\\Drivers\\Active\\41]\n"
    "\"Name\"=\"DSK1:\"\n"
    "\"Hnd\"=dword:00004100\n";

class EndToEnd : public ::testing::Test {
 protected:
  EndToEnd() {
    root_ = fs::temp_directory_path() / ("romscribe-e2e-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    folder_ = root_ / "terminal";
    auto profile = terminal::DeviceProfile::Default();
    profile.registry += kRegistry;
    std::string error;
    EXPECT_TRUE(terminal::Terminal::Create(folder_, profile, &error)) << error;
    auto device = terminal::Terminal::Open(folder_, &error);
    EXPECT_NE(device, nullptr) << error;
    const auto dll = device->files().Resolve(L"\\Windows\\RomScribe.dll");
    EXPECT_TRUE(dll.has_value());
    fs::create_directories(dll->parent_path());
    fs::copy_file(Env("ROMSCRIBE_DLL"), *dll, fs::copy_options::overwrite_existing);
    setenv("ROMLIFT_TERMINAL", folder_.c_str(), 1);
  }
  ~EndToEnd() override { fs::remove_all(root_); }

  fs::path Path(const std::string& name) const { return root_ / name; }

  // Flashes one file as the client would; the exit status of the tool.
  int Flash(const fs::path& image, int type) {
    return RunProgram({Env("ROMSCRIBE_FLASH"), image.string(), std::to_string(type)}, Path("flash.out"));
  }
  std::string FlashOutput() const {
    const Bytes out = ReadFile(Path("flash.out"));
    return std::string(out.begin(), out.end());
  }

  Bytes FlashAt(std::uint32_t address, std::size_t n) const {
    hardware::Machine machine(hardware::Machine::HardwareFolder(folder_));
    const auto all = machine.flash(0).contents();
    const std::uint32_t offset = (address & ~hardware::kUncachedBit) - kBank0;
    return {all.begin() + offset, all.begin() + offset + n};
  }

  std::vector<terminal::Event> Events() const { return terminal::EventLog(folder_ / "events.log").ReadAll(); }
  bool HasEvent(const std::string& text) const {
    for (const auto& event : Events())
      if (event.source == "romscribe" && event.text == text) return true;
    return false;
  }

  // raw -> raw2rec (partition 0x1D) -> rec2img at `address`.
  fs::path CeImageAt(const Bytes& raw, std::uint32_t address, const std::string& name) {
    WriteFile(Path(name + ".raw"), raw);
    EXPECT_EQ(RunProgram({Env("RAW2REC"), "-p", "0x1d", Path(name + ".raw"), Path(name + ".rec")}), 0);
    char offset[16];
    std::snprintf(offset, sizeof offset, "0x%08X", address);
    EXPECT_EQ(RunProgram({Env("REC2IMG"), "-o", offset, Path(name + ".rec"), Path(name + ".bin")}), 0);
    return Path(name + ".bin");
  }

  fs::path root_;
  fs::path folder_;
};

TEST_F(EndToEnd, Raw2RecOutputLandsInTheSplashPartitionAndTheLastFrameIsSaved) {
  const Bytes raw = Random(150000, 1);
  WriteFile(Path("splash.bmp"), raw);
  ASSERT_EQ(RunProgram({Env("RAW2REC"), "-p", "0x1d", Path("splash.bmp"), Path("splash.rec")}), 0);
  ASSERT_EQ(Flash(Path("splash.rec"), 2), 0) << FlashOutput();
  EXPECT_EQ(FlashOutput(), "written 1 action 0\n");
  EXPECT_EQ(FlashAt(0xBD200000, raw.size()), raw);
  EXPECT_EQ(FlashAt(0xBD200000 + raw.size(), 16), Bytes(16, 0xFF));
  const fs::path png = Path("last-frame.png");
  ASSERT_TRUE(hardware::DumpSavedScreen(hardware::Machine::HardwareFolder(folder_), png));
  const Bytes head = ReadFile(png);
  ASSERT_GE(head.size(), 8u);
  EXPECT_EQ(Bytes(head.begin(), head.begin() + 8), (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
  // The last frame: black where nothing drew, and the library's grey band
  // with its bar, set back to empty, at the bottom.
  hardware::Machine machine(hardware::Machine::HardwareFolder(folder_));
  EXPECT_EQ(machine.frame_buffer().RawPixel(10, 10), 0u);
  EXPECT_NE(machine.frame_buffer().RawPixel(310, 120), 0u);
  EXPECT_FALSE(HasEvent("reboot cold requested by the flash library"));
}

TEST_F(EndToEnd, Rec2ImgImagePlainAndGzippedAreWrittenAtTheirAddresses) {
  const Bytes raw = Random(200000, 2);
  const fs::path bin = CeImageAt(raw, 0x9C400000, "platform");
  ASSERT_EQ(Flash(bin, 1), 0) << FlashOutput();
  EXPECT_EQ(FlashOutput(), "written 1 action 4\n") << "a boot loader reboots cold at the end of the job";
  EXPECT_EQ(FlashAt(0x9C400000, raw.size()), raw);

  const Bytes other = Random(120000, 3);
  const fs::path second = CeImageAt(other, 0x9C600000, "application");
  ASSERT_EQ(RunProgram({"sh", "-c", "gzip -n -c \"$0\" > \"$1\"", second.string(), Path("application.bin.gz").string()}), 0);
  ASSERT_EQ(Flash(Path("application.bin.gz"), 4), 0) << FlashOutput();
  EXPECT_EQ(FlashAt(0x9C600000, other.size()), other);
  EXPECT_TRUE(HasEvent("driver unloaded DSK1:")) << "the platform region unloads the file system";
}

TEST_F(EndToEnd, SrecCatCeImageIsWrittenAtItsAddress) {
  const Bytes raw = Random(70001, 4);
  WriteFile(Path("data.raw"), raw);
  // Without a start address srec_cat leaves the end record off: the records
  // end with the data, and the image is whole.
  ASSERT_EQ(RunProgram({"srec_cat", Path("data.raw"), "-binary", "-offset", "0x9C800000", "-o",
                        Path("open.bin"), "-msbin"}, Path("srec.out")), 0);
  ASSERT_EQ(Flash(Path("open.bin"), 5), 0) << FlashOutput();
  EXPECT_EQ(FlashAt(0x9C800000, raw.size()), raw);
  // The same cut short inside its last record is refused before the erase.
  const Bytes open = ReadFile(Path("open.bin"));
  WriteFile(Path("cut.bin"), Bytes(open.begin(), open.end() - 10));
  EXPECT_EQ(Flash(Path("cut.bin"), 5), 1);
  EXPECT_EQ(FlashAt(0x9C800000, raw.size()), raw) << "nothing erased";
  ASSERT_EQ(RunProgram({"srec_cat", Path("data.raw"), "-binary", "-offset", "0x9C800000",
                        "-execution-start-address", "0x9C800000", "-o", Path("data.bin"), "-msbin"}), 0);
  ASSERT_EQ(Flash(Path("data.bin"), 5), 0) << FlashOutput();
  EXPECT_EQ(FlashAt(0x9C800000, raw.size()), raw);
}

TEST_F(EndToEnd, OperatingSystemImageRebootsTheTerminalFromInsideTheLibrary) {
  const Bytes raw = Random(100000, 5);
  const fs::path bin = CeImageAt(raw, 0x9C040000, "nk");
  EXPECT_EQ(Flash(bin, 0), 0);
  EXPECT_EQ(FlashOutput(), "") << "the run ended inside the library";
  EXPECT_TRUE(HasEvent("reboot cold requested by the flash library"));
  EXPECT_TRUE(HasEvent("driver unloaded SPI1:"));
  EXPECT_EQ(FlashAt(0x9C040000, raw.size()), raw);
  // The terminal's screen is the library's last frame: its band with the
  // bar set back to empty.
  const fs::path png = Path("last-frame.png");
  ASSERT_TRUE(hardware::DumpSavedScreen(hardware::Machine::HardwareFolder(folder_), png));
  EXPECT_EQ(ReadFile(folder_ / "screen.png"), ReadFile(png));
  hardware::Machine machine(hardware::Machine::HardwareFolder(folder_));
  EXPECT_NE(machine.frame_buffer().RawPixel(317, 120), 0u);
}

TEST_F(EndToEnd, TruncatedImageFailsThroughTheWholeRoadAndLeavesFlashAlone) {
  const Bytes raw = Random(50000, 6);
  const Bytes bin = ReadFile(CeImageAt(raw, 0x9C400000, "cut"));
  ASSERT_GT(bin.size(), 1000u);
  WriteFile(Path("cut.bin"), Bytes(bin.begin(), bin.end() - 1000));
  EXPECT_EQ(Flash(Path("cut.bin"), 1), 1);
  EXPECT_EQ(FlashOutput(), "written 0 action 4\n");
  EXPECT_EQ(FlashAt(0x9C400000, 64), Bytes(64, 0xFF));
}

// A refused image says why, on the standard error and in the terminal's
// event log, where the person who finds the terminal looks.
TEST_F(EndToEnd, RefusedImageSaysWhatFailedInTheEventLog) {
  struct Case {
    const char* name;
    std::uint32_t address;
    std::size_t cut;  // bytes taken off the end of the image
    const char* reason;
  };
  const Case cases[] = {
      {"outside", 0x98100000, 0, "the image lies outside the flash"},
      {"truncated", 0x9C400000, 1000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bin = ReadFile(CeImageAt(Random(50000, 7), c.address, c.name));
    const fs::path image = Path(std::string(c.name) + "-image.bin");
    WriteFile(image, Bytes(bin.begin(), bin.end() - static_cast<std::ptrdiff_t>(c.cut)));
    const std::size_t before = Events().size();
    EXPECT_EQ(Flash(image, 1), 1);
    EXPECT_EQ(FlashOutput(), "written 0 action 4\n");
    bool logged = false;
    const auto events = Events();
    for (std::size_t i = before; i < events.size(); ++i) {
      const auto& event = events[i];
      if (event.source != "romscribe-flash") continue;
      logged = true;
      EXPECT_NE(event.text.find(image.string()), std::string::npos) << event.text;
      EXPECT_NE(event.text.find("failed with error code"), std::string::npos) << event.text;
      EXPECT_NE(event.text.find(c.reason), std::string::npos) << event.text;
    }
    EXPECT_TRUE(logged) << "no event says the update failed";
  }
}

TEST_F(EndToEnd, DefaultBackEndIsTheStagedLibraryWhenItLoadsAndTheRecordingOneOtherwise) {
  std::string error;
  auto device = terminal::Terminal::Open(folder_, &error);
  ASSERT_NE(device, nullptr) << error;
  std::string why;
  auto loaded = MakeDefaultBackEnd(device->files(), {}, &device->events(), &why);
  EXPECT_NE(dynamic_cast<RomScribeBackEnd*>(loaded.get()), nullptr) << why;
  std::int32_t action = -1;
  EXPECT_TRUE(loaded->QueryPostUpdateAction(0x80, &action));
  EXPECT_EQ(action, 2);
  loaded.reset();

  ASSERT_TRUE(device->files().WriteFile(L"\\Windows\\RomScribe.dll", "not a library"));
  auto fallback = MakeDefaultBackEnd(device->files(), {}, &device->events(), &why);
  EXPECT_NE(dynamic_cast<terminal::RecordingFlashBackEnd*>(fallback.get()), nullptr);
  EXPECT_NE(why.find("recording"), std::string::npos);
}

// A new terminal's placeholder cannot load; the message says which file to
// put where, not just the loader's "file too short".
TEST_F(EndToEnd, APlaceholderLibrarySaysWhatBelongsInItsPlace) {
  std::string error;
  auto device = terminal::Terminal::Open(folder_, &error);
  ASSERT_NE(device, nullptr) << error;
  ASSERT_TRUE(device->files().WriteFile(L"\\Windows\\RomScribe.dll", terminal::Terminal::kLibraryPlaceholder));
  const auto placeholder = device->files().Resolve(L"\\Windows\\RomScribe.dll");
  ASSERT_TRUE(placeholder.has_value());
  EXPECT_EQ(RomScribeBackEnd::Load(*placeholder, &error), nullptr);
  EXPECT_NE(error.find(fs::absolute(*placeholder).string()), std::string::npos) << error;
  EXPECT_NE(error.find("flashlib/b/dll/RomScribe.dll"), std::string::npos) << error;
  EXPECT_NE(error.find("romlift-terminal create"), std::string::npos) << error;

  // Any other file that is no library keeps the loader's own reason.
  ASSERT_TRUE(device->files().WriteFile(L"\\Windows\\RomScribe.dll", "not a library"));
  EXPECT_EQ(RomScribeBackEnd::Load(*placeholder, &error), nullptr);
  EXPECT_EQ(error.find("placeholder"), std::string::npos) << error;
}

// The terminal's two bank files, whole (bank 0 at 0x9C000000, bank 1 at
// 0x9D300000), and the same with bytes put at a kernel address.
struct BankFiles {
  Bytes bank0;
  Bytes bank1;
  bool operator==(const BankFiles&) const = default;
  void Put(std::uint32_t address, const Bytes& data) {
    for (std::size_t i = 0; i < data.size(); ++i) {
      const std::uint32_t at = (address & ~hardware::kUncachedBit) + static_cast<std::uint32_t>(i);
      if (at >= 0x9D300000) bank1.at(at - 0x9D300000) = data[i];
      else bank0.at(at - kBank0) = data[i];
    }
  }
};

BankFiles ReadBanks(const fs::path& terminal) {
  const fs::path hardware = hardware::Machine::HardwareFolder(terminal);
  // A terminal that never ran its flash has no bank files yet: the erased
  // chips they stand for.
  std::string error;
  EXPECT_TRUE(hardware::Machine::MakeFlashFiles(hardware, {}, &error)) << error;
  auto read = [](const fs::path& file) {
    Bytes bytes(fs::file_size(file));
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(in) << file;
    return bytes;
  };
  return {read(hardware / "flash-0.bin"), read(hardware / "flash-1.bin")};
}

// srec_cat's CE image of a raw file at an address, without an end record as
// srec_cat writes it by default.
void SrecCatAt(const fs::path& raw, std::uint32_t address, const fs::path& bin) {
  char offset[16];
  std::snprintf(offset, sizeof offset, "0x%08X", address);
  ASSERT_EQ(RunProgram({"srec_cat", raw.string(), "-binary", "-offset", offset, "-o", bin.string(), "-msbin"}), 0);
}

TEST_F(EndToEnd, SrecCatRecordsOverTheBankBoundaryAreWrittenExactly) {
  // 256 bytes each side of the boundary as two images, then one 512-byte
  // record over it: both leave exactly the image's bytes changed.
  const Bytes low = Random(256, 40), high = Random(256, 41);
  WriteFile(Path("low.raw"), low);
  WriteFile(Path("high.raw"), high);
  SrecCatAt(Path("low.raw"), 0x9D2FFF00, Path("low.bin"));
  SrecCatAt(Path("high.raw"), 0x9D300000, Path("high.bin"));
  BankFiles expected = ReadBanks(folder_);
  expected.Put(0x9D2FFF00, low);
  expected.Put(0x9D300000, high);
  ASSERT_EQ(Flash(Path("low.bin"), 2), 0) << FlashOutput();
  ASSERT_EQ(Flash(Path("high.bin"), 2), 0) << FlashOutput();
  EXPECT_TRUE(ReadBanks(folder_) == expected);

  const Bytes both = Random(512, 42);
  WriteFile(Path("both.raw"), both);
  SrecCatAt(Path("both.raw"), 0x9D2FFF00, Path("both.bin"));
  expected.Put(0x9D2FFF00, both);
  ASSERT_EQ(Flash(Path("both.bin"), 2), 0) << FlashOutput();
  EXPECT_EQ(FlashOutput(), "written 1 action 0\n");
  EXPECT_TRUE(ReadBanks(folder_) == expected);
}

// A good image in flash, then requests that cannot be written whole: each
// is refused with its status, the tool exits 1 and says so, and neither bank
// file changes.
TEST_F(EndToEnd, RequestsThatCannotBeWrittenWholeLeaveBothBanksAlone) {
  const Bytes raw = Random(300000, 43);
  WriteFile(Path("good.raw"), raw);
  ASSERT_EQ(RunProgram({"srec_cat", Path("good.raw"), "-binary", "-offset", "0x9C300000",
                        "-execution-start-address", "0x9C300000", "-o", Path("good.bin"), "-msbin"}),
            0);
  ASSERT_EQ(Flash(Path("good.bin"), 5), 0) << FlashOutput();
  ASSERT_EQ(RunProgram({"sh", "-c", "gzip -n -c \"$0\" > \"$1\"", Path("good.bin").string(), Path("good.bin.gz").string()}),
            0);
  const Bytes gz = ReadFile(Path("good.bin.gz"));
  // gzip's default on a named file keeps the name in the header, which the
  // library does not take.
  ASSERT_EQ(RunProgram({"sh", "-c", "gzip -c \"$0\" > \"$1\"", Path("good.bin").string(), Path("named.bin.gz").string()}),
            0);
  const Bytes named = ReadFile(Path("named.bin.gz"));
  ASSERT_NE(named[3] & 0x08, 0);
  const BankFiles before = ReadBanks(folder_);
  struct Case {
    const char* name;
    Bytes request;
    int type;
  };
  Bytes bad_crc = gz;
  bad_crc[gz.size() - 8] ^= 0x01;
  const Case cases[] = {
      {"gzip cut at 50,000 bytes", Bytes(gz.begin(), gz.begin() + 50000), 5},
      {"gzip whose trailer CRC is wrong", bad_crc, 5},
      {"gzip whose header names the file", named, 5},
      {"operating system image cut short", Bytes(gz.begin(), gz.end() - 100), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path("request.bin"), c.request);
    EXPECT_EQ(Flash(Path("request.bin"), c.type), 1);
    EXPECT_EQ(FlashOutput().substr(0, 10), "written 0 ");
    EXPECT_TRUE(ReadBanks(folder_) == before);
  }
  EXPECT_FALSE(HasEvent("reboot cold requested by the flash library"));
}

TEST_F(EndToEnd, RefusedOperatingSystemImageEndsWithItsStatusAndNoReboot) {
  // A header that declares the OS range and no record: nothing to write.
  Bytes header = {'B', '0', '0', '0', 'F', 'F', '\n', 0x00, 0x00, 0x04, 0x9C, 0x40, 0, 0, 0};
  WriteFile(Path("blank-os.bin"), header);
  const BankFiles before = ReadBanks(folder_);
  EXPECT_EQ(Flash(Path("blank-os.bin"), 0), 1);
  EXPECT_EQ(FlashOutput(), "written 0 action 3\n");
  EXPECT_TRUE(ReadBanks(folder_) == before);
  EXPECT_FALSE(HasEvent("reboot cold requested by the flash library"));
  bool status_logged = false;
  for (const auto& event : Events())
    if (event.source == "romscribe-flash" && event.text.find("(-21)") != std::string::npos) status_logged = true;
  std::string events;
  for (const auto& event : Events()) events += event.source + ": " + event.text + "\n";
  EXPECT_TRUE(status_logged) << "the event log carries the library's status:\n" << events;
}

TEST_F(EndToEnd, PowerMicroImageOnTheOlderBoardIsReportedDiscarded) {
  std::string error;
  auto device = terminal::Terminal::Open(folder_, &error);
  ASSERT_NE(device, nullptr) << error;
  const auto dll = device->files().Resolve(L"\\Windows\\RomScribe.dll");
  ASSERT_TRUE(dll.has_value());
  fs::copy_file(Env("ROMSCRIBE_A_DLL"), *dll, fs::copy_options::overwrite_existing);
  WriteFile(Path("pm.raw"), Random(16384, 44));
  ASSERT_EQ(RunProgram({"srec_cat", Path("pm.raw"), "-binary", "-offset", "0x80000000", "-execution-start-address",
                        "0x80000000", "-o", Path("pm.bin"), "-msbin"}),
            0);
  EXPECT_EQ(Flash(Path("pm.bin"), 3), 0) << FlashOutput();
  EXPECT_EQ(FlashOutput().substr(0, 20), "discarded action 4: ") << FlashOutput();
  EXPECT_EQ(FlashOutput().find("written"), std::string::npos);
  // A boot-loader image on the same board is written, and says so.
  WriteFile(Path("ipl.raw"), Random(4096, 45));
  ASSERT_EQ(RunProgram({"srec_cat", Path("ipl.raw"), "-binary", "-offset", "0xA0200000", "-o", Path("ipl.bin"),
                        "-msbin"}),
            0);
  EXPECT_EQ(Flash(Path("ipl.bin"), 5), 0) << FlashOutput();
  EXPECT_EQ(FlashOutput(), "written 1 action 4\n");
}

// srec_cat's CE image of a raw file, as a package author would make one for
// the RAM-buffer regions: only offsets from the image's start count there,
// and the format has no room for data at address 0.
void SrecCatImage(const fs::path& raw, const fs::path& bin) {
  ASSERT_EQ(RunProgram({"srec_cat", raw.string(), "-binary", "-offset", "0x80000000", "-execution-start-address",
                        "0x80000000", "-o", bin.string(), "-msbin"}),
            0);
}

TEST_F(EndToEnd, PowerMicroFirmwareAndBatteryDataReachTheMicroAndSurviveTheReboot) {
  // The board's power micro is the 16 KB part with 128-byte pages.
  Bytes firmware = Random(16384, 7);
  firmware[258] = 2;
  firmware[1] = 0;
  std::uint8_t sum = 0;
  for (auto b : firmware) sum = static_cast<std::uint8_t>(sum + b);
  firmware[1] = static_cast<std::uint8_t>(0x100 - sum);
  WriteFile(Path("pm.raw"), firmware);
  SrecCatImage(Path("pm.raw"), Path("pm.bin"));
  ASSERT_EQ(Flash(Path("pm.bin"), 3), 0) << FlashOutput();
  EXPECT_EQ(FlashOutput(), "written 1 action 4\n") << "the client cold-boots at the end of its job";
  EXPECT_TRUE(HasEvent("driver unloaded SPI1:"));

  // Battery data for the fitted battery (part 21001xx), made the same way.
  Bytes battery = Random(256, 8);
  battery[1] = 4;
  const std::uint32_t part = 2100150;
  for (int i = 0; i < 4; ++i) battery[2 + i] = static_cast<std::uint8_t>(part >> (8 * i));
  battery[0] = 0;
  sum = 0;
  for (int i = 0; i < 156; ++i) sum = static_cast<std::uint8_t>(sum + battery[i]);
  battery[0] = static_cast<std::uint8_t>(0x100 - sum);
  WriteFile(Path("battery.raw"), battery);
  SrecCatImage(Path("battery.raw"), Path("battery.bin"));
  ASSERT_EQ(Flash(Path("battery.bin"), 12), 0) << FlashOutput();
  EXPECT_EQ(FlashOutput(), "written 1 action 0\n");

  // What the terminal's hardware holds after these runs, as its next boot
  // finds it.
  hardware::Machine machine(hardware::Machine::HardwareFolder(folder_));
  EXPECT_EQ(machine.power_micro().flash(), firmware);
  EXPECT_EQ(machine.power_micro().fuses().at(0xA0), 0xDF);
  EXPECT_EQ(machine.power_micro().fuses().at(0xA8), 0xD8);
  EXPECT_TRUE(std::equal(battery.begin() + 15, battery.begin() + 160, machine.power_micro().battery().begin() + 15));
  EXPECT_FALSE(HasEvent("reboot cold requested by the flash library"));
}

}  // namespace
}  // namespace platform::device::romscribe_backend
