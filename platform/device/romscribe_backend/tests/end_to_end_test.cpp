// The whole road on one simulated terminal: images made by this repository's
// converters, by gzip and by srec_cat go through the client's flash back-end
// layer, the RSX1: driver and the staged RomScribe.dll into the simulated NOR
// flash; the flash must then hold the source bytes at the right addresses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/boot_partitions.h"
#include "platform/device/hardware/machine.h"
#include "platform/device/romscribe_backend/romscribe_backend.h"
#include "platform/device/romscribe_backend/tests/flash_road.h"
#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/terminal.h"

namespace platform::device::romscribe_backend {
namespace {

namespace fs = std::filesystem;
using namespace flash_road;  // the helpers every test of the flash road shares

class EndToEnd : public ::testing::Test {
 protected:
  EndToEnd() {
    // A parameterized test's name holds a '/': one folder, not two.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    root_ = fs::temp_directory_path() / ("romscribe-e2e-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    folder_ = root_ / "terminal";
    flash_road::NewTerminalWithLibrary(folder_);
    setenv("ROMLIFT_TERMINAL", folder_.c_str(), 1);
  }
  ~EndToEnd() override { fs::remove_all(root_); }

  fs::path Path(const std::string& name) const { return root_ / name; }

  // Flashes one file as the client would; the exit status of the tool.
  int Flash(const fs::path& image, int type) {
    return RunProgram({Env("ROMSCRIBE_FLASH"), image.string(), std::to_string(type)},
                      Path("flash.out"), Path("flash.err"));
  }
  std::string FlashErrors() const {
    const Bytes out = ReadFile(Path("flash.err"));
    return std::string(out.begin(), out.end());
  }
  std::string FlashOutput() const {
    const Bytes out = ReadFile(Path("flash.out"));
    return std::string(out.begin(), out.end());
  }

  Bytes FlashAt(std::uint32_t address, std::size_t n) const {
    return flash_road::FlashAt(folder_, address, n);
  }

  std::vector<terminal::Event> Events() const {
    return terminal::EventLog(folder_ / "events.log").ReadAll();
  }
  bool HasEvent(const std::string& text) const {
    return flash_road::HasEvent(folder_, "romscribe", text);
  }

  // raw -> raw2rec (partition 0x1D) -> rec2img at `address`.
  fs::path CeImageAt(const Bytes& raw, std::uint32_t address, const std::string& name) {
    WriteFile(Path(name + ".raw"), raw);
    EXPECT_EQ(RunProgram({Env("RAW2REC"), "-p", "0x1d", Path(name + ".raw"), Path(name + ".rec")}),
              0);
    char offset[16];
    std::snprintf(offset, sizeof offset, "0x%08X", address);
    EXPECT_EQ(RunProgram({Env("REC2IMG"), "-o", offset, Path(name + ".rec"), Path(name + ".bin")}),
              0);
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
  EXPECT_EQ(Bytes(head.begin(), head.begin() + 8),
            (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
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
  EXPECT_EQ(FlashOutput(), "written 1 action 4\n")
      << "a boot loader reboots cold at the end of the job";
  EXPECT_EQ(FlashAt(0x9C400000, raw.size()), raw);

  const Bytes other = Random(120000, 3);
  const fs::path second = CeImageAt(other, 0x9C600000, "application");
  ASSERT_EQ(RunProgram({"sh", "-c", "gzip -n -c \"$0\" > \"$1\"", second.string(),
                        Path("application.bin.gz").string()}),
            0);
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
                        Path("open.bin"), "-msbin"},
                       Path("srec.out")),
            0);
  ASSERT_EQ(Flash(Path("open.bin"), 5), 0) << FlashOutput();
  EXPECT_EQ(FlashAt(0x9C800000, raw.size()), raw);
  // The same cut short inside its last record is refused before the erase.
  const Bytes open = ReadFile(Path("open.bin"));
  WriteFile(Path("cut.bin"), Bytes(open.begin(), open.end() - 10));
  EXPECT_EQ(Flash(Path("cut.bin"), 5), 1);
  EXPECT_EQ(FlashAt(0x9C800000, raw.size()), raw) << "nothing erased";
  ASSERT_EQ(
      RunProgram({"srec_cat", Path("data.raw"), "-binary", "-offset", "0x9C800000",
                  "-execution-start-address", "0x9C800000", "-o", Path("data.bin"), "-msbin"}),
      0);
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
  EXPECT_EQ(FlashOutput(), "written 0\n");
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
    EXPECT_EQ(FlashOutput(), "written 0\n");
    bool logged = false;
    const auto events = Events();
    for (std::size_t i = before; i < events.size(); ++i) {
      const auto& event = events[i];
      if (event.source != "romscribe-flash") continue;
      logged = true;
      EXPECT_NE(event.text.find(image.string()), std::string::npos) << event.text;
      EXPECT_NE(event.text.find("refused with error code"), std::string::npos) << event.text;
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
  ASSERT_TRUE(device->files().WriteFile(L"\\Windows\\RomScribe.dll",
                                        terminal::Terminal::kLibraryPlaceholder));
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
      if (at >= 0x9D300000)
        bank1.at(at - 0x9D300000) = data[i];
      else
        bank0.at(at - flash_road::kBank0) = data[i];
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
  ASSERT_EQ(RunProgram({"srec_cat", raw.string(), "-binary", "-offset", offset, "-o", bin.string(),
                        "-msbin"}),
            0);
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
  ASSERT_EQ(
      RunProgram({"srec_cat", Path("good.raw"), "-binary", "-offset", "0x9C300000",
                  "-execution-start-address", "0x9C300000", "-o", Path("good.bin"), "-msbin"}),
      0);
  ASSERT_EQ(Flash(Path("good.bin"), 5), 0) << FlashOutput();
  ASSERT_EQ(RunProgram({"sh", "-c", "gzip -n -c \"$0\" > \"$1\"", Path("good.bin").string(),
                        Path("good.bin.gz").string()}),
            0);
  const Bytes gz = ReadFile(Path("good.bin.gz"));
  // gzip's default on a named file keeps the name in the header, which the
  // library does not take.
  ASSERT_EQ(RunProgram({"sh", "-c", "gzip -c \"$0\" > \"$1\"", Path("good.bin").string(),
                        Path("named.bin.gz").string()}),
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
    EXPECT_EQ(FlashOutput(), "written 0\n");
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
  EXPECT_EQ(FlashOutput(), "written 0\n") << "no reboot: no post-update action";
  EXPECT_TRUE(ReadBanks(folder_) == before);
  EXPECT_FALSE(HasEvent("reboot cold requested by the flash library"));
  bool status_logged = false;
  for (const auto& event : Events())
    if (event.source == "romscribe-flash" && event.text.find("(-21)") != std::string::npos)
      status_logged = true;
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
  ASSERT_EQ(RunProgram({"srec_cat", Path("pm.raw"), "-binary", "-offset", "0x80000000",
                        "-execution-start-address", "0x80000000", "-o", Path("pm.bin"), "-msbin"}),
            0);
  EXPECT_EQ(Flash(Path("pm.bin"), 3), 0) << FlashOutput();
  EXPECT_EQ(FlashOutput().substr(0, 20), "discarded action 4: ") << FlashOutput();
  EXPECT_EQ(FlashOutput().find("written"), std::string::npos);
  // A boot-loader image on the same board is written, and says so.
  WriteFile(Path("ipl.raw"), Random(4096, 45));
  ASSERT_EQ(RunProgram({"srec_cat", Path("ipl.raw"), "-binary", "-offset", "0xA0200000", "-o",
                        Path("ipl.bin"), "-msbin"}),
            0);
  EXPECT_EQ(Flash(Path("ipl.bin"), 5), 0) << FlashOutput();
  EXPECT_EQ(FlashOutput(), "written 1 action 4\n");
}

// srec_cat's CE image of a raw file, as a package author would make one for
// the RAM-buffer regions: only offsets from the image's start count there,
// and the format has no room for data at address 0.
void SrecCatImage(const fs::path& raw, const fs::path& bin) {
  ASSERT_EQ(RunProgram({"srec_cat", raw.string(), "-binary", "-offset", "0x80000000",
                        "-execution-start-address", "0x80000000", "-o", bin.string(), "-msbin"}),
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
  EXPECT_TRUE(std::equal(battery.begin() + 15, battery.begin() + 160,
                         machine.power_micro().battery().begin() + 15));
  EXPECT_FALSE(HasEvent("reboot cold requested by the flash library"));
}

// ---------------------------------------------------------------------------
// Every request written whole or refused untouched, on each of the three
// boards with its own library staged, through romscribe-flash.

struct Board {
  const char* name;
  const char* dll;  // the environment variable naming the staged library
  hardware::BoardKind kind;
};

Bytes Ce(std::uint32_t start, std::uint32_t length,
         const std::vector<std::pair<std::uint32_t, Bytes>>& records, bool end = true) {
  Bytes out = {'B', '0', '0', '0', 'F', 'F', '\n'};
  auto le = [&out](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  le(start);
  le(length);
  for (const auto& [address, data] : records) {
    le(address);
    le(static_cast<std::uint32_t>(data.size()));
    std::uint32_t sum = 0;
    for (auto b : data) sum += b;
    le(sum);
    out.insert(out.end(), data.begin(), data.end());
  }
  if (end) {
    le(0);
    le(start);
    le(0);
  }
  return out;
}

class Boards : public EndToEnd, public ::testing::WithParamInterface<Board> {
 protected:
  Boards() {
    std::string error;
    auto device = terminal::Terminal::Open(folder_, &error);
    EXPECT_NE(device, nullptr) << error;
    const auto dll = device->files().Resolve(L"\\Windows\\RomScribe.dll");
    EXPECT_TRUE(dll.has_value());
    fs::copy_file(Env(GetParam().dll), *dll, fs::copy_options::overwrite_existing);
    profile_ = hardware::HardwareProfile::ForBoard(GetParam().kind);
  }

  // Where the terminal's boot loader puts the operating system (cached).
  std::uint32_t os() const { return profile_.flash_banks[0].kernel_address + 0x40000; }

  // Every bank file of the terminal, whole.
  std::vector<Bytes> Banks() const {
    // A terminal that never ran its flash has no bank files yet: the erased
    // chips they stand for.
    std::string error;
    EXPECT_TRUE(hardware::Machine::MakeFlashFiles(hardware::Machine::HardwareFolder(folder_),
                                                  profile_, &error))
        << error;
    std::vector<Bytes> banks;
    for (std::size_t b = 0; b < profile_.flash_banks.size(); ++b) {
      const fs::path file =
          hardware::Machine::HardwareFolder(folder_) / ("flash-" + std::to_string(b) + ".bin");
      Bytes bank(fs::exists(file) ? fs::file_size(file) : 0);
      std::ifstream(file, std::ios::binary)
          .read(reinterpret_cast<char*>(bank.data()), static_cast<std::streamsize>(bank.size()));
      banks.push_back(std::move(bank));
    }
    return banks;
  }
  // `banks` with `data` at the kernel address (either alias) in bank 0.
  void Put(std::vector<Bytes>& banks, std::uint32_t address, const Bytes& data) const {
    const std::uint32_t at =
        (address & ~hardware::kUncachedBit) - profile_.flash_banks[0].kernel_address;
    ASSERT_LE(at + data.size(), banks[0].size());
    std::copy(data.begin(), data.end(), banks[0].begin() + at);
  }
  // Gzip of a file as a person makes one (gzip -n; the library takes no name).
  fs::path Gzip(const fs::path& file) {
    const fs::path gz = file.string() + ".gz";
    EXPECT_EQ(RunProgram({"sh", "-c", "gzip -n -c \"$0\" > \"$1\"", file.string(), gz.string()}),
              0);
    return gz;
  }
  fs::path Write(const std::string& name, const Bytes& bytes) {
    WriteFile(Path(name), bytes);
    return Path(name);
  }
  std::size_t EventCount() const { return Events().size(); }
  // The events since `from`, one a line, "source: text".
  std::string EventsSince(std::size_t from) const {
    std::string text;
    const auto events = Events();
    for (std::size_t i = from; i < events.size(); ++i)
      text += events[i].source + ": " + events[i].text + "\n";
    return text;
  }
  bool Registered(const std::wstring& name) const {
    std::string error;
    auto device = terminal::Terminal::Open(folder_, &error);
    for (const auto& key : device->registry().SubKeys(L"HKEY_LOCAL_MACHINE\\Drivers\\Active"))
      if (device->registry().QueryString(L"HKEY_LOCAL_MACHINE\\Drivers\\Active\\" + key, L"Name",
                                         64) == name)
        return true;
    return false;
  }

  hardware::HardwareProfile profile_;
};

// An operating system in flash, then an OS image of 40 separate records and
// one more over the first with other bytes: refused before anything is
// unloaded, switched off or erased, in plain and gzip form, with the cause
// named; the terminal's drivers stay as they were.
TEST_P(Boards, OverlapFarBackIsRefusedBeforeAnythingIsErasedOrUnloaded) {
  const Bytes system = Random(0x3000, 50);
  ASSERT_EQ(Flash(Write("good-os.bin", Ce(os(), 0x3000, {{os(), system}})), 0), 0) << FlashErrors();
  ASSERT_TRUE(HasEvent("driver unloaded SPI1:")) << "a written OS unloads the SPI driver";
  // A new terminal's drivers for the refusals below.
  {
    std::string error;
    auto device = terminal::Terminal::Open(folder_, &error);
    ASSERT_NE(device, nullptr);
    device->registry().SetString(L"HKEY_LOCAL_MACHINE\\Drivers\\Active\\40", L"Name", L"SPI1:");
    device->registry().SetDword(L"HKEY_LOCAL_MACHINE\\Drivers\\Active\\40", L"Hnd", 0x4000);
  }
  ASSERT_TRUE(Registered(L"SPI1:"));
  std::vector<std::pair<std::uint32_t, Bytes>> records;
  for (std::uint32_t i = 0; i < 40; ++i) records.push_back({os() + i * 0x100, Bytes(16, 0xA5)});
  records.push_back({os(), Bytes(16, 0x5A)});
  const fs::path plain = Write("overlap.bin", Ce(os(), 0x2710, records));
  const std::vector<Bytes> before = Banks();
  for (const fs::path& request : {plain, Gzip(plain)}) {
    SCOPED_TRACE(request.filename().string());
    const std::size_t from = EventCount();
    EXPECT_EQ(Flash(request, 0), 1);
    EXPECT_EQ(FlashOutput(), "written 0\n") << "no reboot, so no post-update action";
    EXPECT_TRUE(Banks() == before) << "the OS in flash is as it was";
    const std::string events = EventsSince(from);
    EXPECT_EQ(events.find("driver unloaded"), std::string::npos) << events;
    EXPECT_EQ(events.find("reboot"), std::string::npos) << events;
    EXPECT_NE(
        events.find(
            "refused with error code 0xffffffeb (-21): a CE record could not be read or written "
            "whole (records that overlap with different bytes"),
        std::string::npos)
        << events;
    EXPECT_NE(events.find("nothing was erased"), std::string::npos) << events;
    EXPECT_TRUE(Registered(L"SPI1:"));
  }
}

// Overlapping records with the same bytes where they meet are written (a
// merged image holds them); where the later bytes differ, even only by
// clearing bits, the request is refused untouched, plain or gzipped, for a
// flash partition and for the power micro (whose image goes to the RAM
// buffer) alike.
TEST_P(Boards, OverlapsOfEqualBytesAreWrittenAndOthersRefused) {
  const std::uint32_t at = os() + 0x80000;
  const Bytes data = Random(0x800, 51);
  const Bytes head(data.begin(), data.begin() + 0x500), tail(data.begin() + 0x300, data.end());
  std::vector<Bytes> expected = Banks();
  Put(expected, at, data);
  ASSERT_EQ(Flash(Write("merged.bin", Ce(at, 0x800, {{at + 0x300, tail}, {at, head}})), 5), 0)
      << FlashErrors();
  EXPECT_EQ(FlashOutput(), "written 1 action 4\n");
  EXPECT_TRUE(Banks() == expected);

  // 0xFF, then the same bytes with bits cleared over half of it:
  // programming could only clear bits, but the bytes differ.  Random bytes
  // around them keep the gzip long enough to be read to its records.
  const Bytes noise = Random(0x600, 57);  // its second 512 bytes are noise
  Bytes ones(noise.begin() + 0x200, noise.begin() + 0x400), cleared = ones;
  std::reverse(cleared.begin(), cleared.end());
  std::fill(ones.begin() + 0x100, ones.end(), 0xFF);
  std::fill(cleared.begin(), cleared.begin() + 0x100, 0xA5);
  const fs::path other = Write("other.bin", Ce(at, 0x800, {{at, ones}, {at + 0x100, cleared}}));
  for (const fs::path& request : {other, Gzip(other)}) {
    for (const int type : {5, 3}) {
      SCOPED_TRACE(request.filename().string() + " as type " + std::to_string(type));
      ASSERT_GT(fs::file_size(request), 74u) << "long enough to reach the records";
      EXPECT_EQ(Flash(request, type), 1);
      EXPECT_TRUE(Banks() == expected);
      EXPECT_NE(FlashErrors().find(
                    "was refused with error code 0xffffffeb (-21): a CE record could not be read "
                    "or written whole (records that overlap with different bytes"),
                std::string::npos)
          << FlashErrors();
      EXPECT_NE(FlashErrors().find("nothing was erased"), std::string::npos) << FlashErrors();
    }
  }
}

// Two CE images in one gzip stream, and as two gzip members (gzip -dc gives
// the same two images back either way): both written, as uncompressed.
TEST_P(Boards, EveryImageOfAGzipStreamIsWritten) {
  const std::uint32_t first = os() + 0xC0000, second = os() + 0x1C0000;
  const Bytes a = Random(0x1000, 52), b = Random(0x1800, 53);
  const Bytes one = Ce(first, 0x1000, {{first, a}}), two = Ce(second, 0x1800, {{second, b}});
  Bytes both = one;
  both.insert(both.end(), two.begin(), two.end());
  const fs::path together = Gzip(Write("two-images.bin", both));
  Bytes members = ReadFile(Gzip(Write("one.bin", one)));
  const Bytes second_member = ReadFile(Gzip(Write("two.bin", two)));
  members.insert(members.end(), second_member.begin(), second_member.end());
  const fs::path apart = Write("two-members.bin.gz", members);
  ASSERT_EQ(RunProgram({"sh", "-c", "gzip -dc \"$0\" | cmp -s - \"$1\"", apart.string(),
                        Path("two-images.bin").string()}),
            0)
      << "gzip -dc gives back the two images";
  for (const fs::path& request : {together, apart}) {
    SCOPED_TRACE(request.filename().string());
    std::vector<Bytes> expected = Banks();
    Put(expected, first, a);
    Put(expected, second, b);
    ASSERT_EQ(Flash(request, 5), 0) << FlashErrors();
    EXPECT_EQ(FlashOutput(), "written 1 action 4\n");
    EXPECT_TRUE(Banks() == expected);
    // Blank both again, so the next form must write them itself.
    ASSERT_EQ(Flash(Write("blank1.bin", Ce(first, 0x1000, {})), 5), 0) << FlashErrors();
    ASSERT_EQ(Flash(Write("blank2.bin", Ce(second, 0x1800, {})), 5), 0) << FlashErrors();
  }
}

// A header-only image erases its range and succeeds outside the OS; for the
// OS it would report a blank system as updated, and is refused.
TEST_P(Boards, HeaderOnlyImageBlanksItsRangeButNotTheOperatingSystem) {
  const std::uint32_t at = os() + 0x100000;
  ASSERT_EQ(Flash(Write("data.bin", Ce(at, 0x2000, {{at, Random(0x2000, 54)}})), 5), 0)
      << FlashErrors();
  std::vector<Bytes> expected = Banks();
  Put(expected, at + 0x800, Bytes(0x1000, 0xFF));
  ASSERT_EQ(Flash(Write("blank.bin", Ce(at + 0x800, 0x1000, {})), 2), 0) << FlashErrors();
  EXPECT_TRUE(Banks() == expected) << "the range and nothing else erased";
  const Bytes header_alone = Ce(at, 0x1000, {}, /*end=*/false);
  ASSERT_EQ(Flash(Write("header.bin", header_alone), 6), 0) << FlashErrors();
  Put(expected, at, Bytes(0x1000, 0xFF));
  EXPECT_TRUE(Banks() == expected);

  const std::vector<Bytes> before = Banks();
  EXPECT_EQ(Flash(Write("blank-os.bin", Ce(os(), 0x1000, {})), 0), 1);
  EXPECT_TRUE(Banks() == before);
  EXPECT_FALSE(HasEvent("reboot cold requested by the flash library"));
}

// A write that fails after the erase: the tool and the event log say which
// range was erased and is not written, never "refused".
TEST_P(Boards, FailureAfterTheEraseSaysWhichRangeIsErasedAndNotWritten) {
  const std::uint32_t at = os() + 0x200000;
  const std::uint32_t offset = at - profile_.flash_banks[0].kernel_address;
  fs::create_directories(hardware::Machine::HardwareFolder(folder_));
  std::ofstream(hardware::Machine::HardwareFolder(folder_) / hardware::Machine::kChipFaultsFile)
      << "program-error 0 " << std::hex << offset + 0x100 << " 10 100\n";
  const std::size_t from = EventCount();
  EXPECT_EQ(Flash(Write("app.bin", Ce(at, 0x1000, {{at, Random(0x1000, 55)}})), 5), 1);
  EXPECT_EQ(FlashOutput(), "written 0\n");
  const std::string events = EventsSince(from);
  char range[64];
  // Said at the kernel address the image is linked for, whichever window
  // the library wrote through.
  const std::uint32_t cached = common::CachedAddress(at | hardware::kUncachedBit);
  std::snprintf(range, sizeof range, "range 0x%08X-0x%08X", cached, cached + 0xFFF);
  EXPECT_NE(
      events.find(std::string("romscribe: ") + range + " erased and not written (status -21)"),
      std::string::npos)
      << events;
  EXPECT_NE(events.find(std::string("the ") + range + " was erased and is not written"),
            std::string::npos)
      << events;
  EXPECT_EQ(events.find("refused"), std::string::npos) << events;
  EXPECT_NE(FlashErrors().find("was erased and is not written"), std::string::npos)
      << FlashErrors();
}

// The ranges a failure names: every "0x...-0x..." of the text, as [from, to)
// in either alias.
std::vector<std::pair<std::uint32_t, std::uint64_t>> NamedRanges(const std::string& text) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> ranges;
  for (std::size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2)) {
    unsigned from = 0, last = 0;
    if (std::sscanf(text.c_str() + at, "0x%8X-0x%8X", &from, &last) != 2) continue;
    ranges.push_back(
        {from & ~hardware::kUncachedBit, std::uint64_t{last & ~hardware::kUncachedBit} + 1});
    at += 12;
  }
  return ranges;
}

// A chip fault at every block an image's erase reaches and at the blocks
// around it: an erase that fails, a chip that never becomes ready, a program
// error in the kept bytes before and after the image and inside it, and one
// that goes away on a second try; and program errors
// at random offsets in the kept bytes after the image in its last block.
// Around an image that starts and ends inside blocks, with every byte around
// it random.  What the tool and the event log name is compared with the
// whole banks: every byte outside the named ranges is as it was, every named
// range lies in the blocks the erase reached, begins and ends with a byte
// that changed, and holds no stretch of 16 bytes that all kept what they
// held (random bytes keep their value by chance one time in 256, and an
// erase that fails on one chip leaves the other chip's halves of its words
// as they were).
TEST_P(Boards, AChipFaultDuringTheEraseNamesExactlyWhatWasLost) {
  const auto& bank = profile_.flash_banks[0];
  const hardware::ChipGeometry* chip = hardware::FindChipGeometry(bank.device_id);
  ASSERT_NE(chip, nullptr);
  const std::uint32_t block = chip->block_size * (bank.bus_width / 16);
  const std::uint32_t area = os() + 0x100000;  // five blocks from here
  const std::uint32_t start = area + block + 0x3000, end = area + 3 * block + 0x100;
  std::mt19937 rng(56);
  Bytes fill(5 * block), image(end - start);
  for (auto& b : fill) b = static_cast<std::uint8_t>(rng());
  for (auto& b : image) b = static_cast<std::uint8_t>(rng());
  const fs::path fill_file = Write("fill.bin", Ce(area, 5 * block, {{area, fill}}));
  const fs::path image_file = Write("image.bin", Ce(start, end - start, {{start, image}}));
  const fs::path faults =
      hardware::Machine::HardwareFolder(folder_) / hardware::Machine::kChipFaultsFile;
  fs::create_directories(faults.parent_path());

  struct Case {
    const char* kind;
    std::uint32_t at;  // kernel address
    int times;         // -1: for ever
  };
  std::vector<Case> cases;
  for (std::uint32_t k = 0; k < 5; ++k) {
    cases.push_back({"erase-error", area + k * block, -1});
    cases.push_back({"never-ready", area + k * block, 1});
    cases.push_back({"program-error", area + k * block + 0x10, -1});
  }
  cases.push_back({"program-error", end + 0x10, -1});     // the kept bytes just past the image
  cases.push_back({"program-error", start - 0x20, -1});   // and just before it
  cases.push_back({"program-error", start + 0x800, -1});  // the image's own bytes
  cases.push_back({"program-error", end + 0x10, 2});      // once on each chip, then gone
  // Past the image in its last block, anywhere up to the block's end: the
  // kept bytes written back before the fault are not lost.
  for (int i = 0; i < 6; ++i) {
    const std::uint32_t past =
        std::uniform_int_distribution<std::uint32_t>(0x10, area + 4 * block - end - 8)(rng);
    cases.push_back({"program-error", (end + past) & ~3u, -1});
  }

  // The fill is flashed once; before each run its five blocks are put back
  // into the bank file, which is all a run may change (checked below), so
  // every run meets the same flash and the fault is its only difference.
  ASSERT_EQ(Flash(fill_file, 5), 0) << FlashErrors();
  const std::vector<Bytes> before = Banks();
  std::vector<Bytes> written = before;
  Put(written, start, image);
  // Bank 0 from the area's start, five blocks.
  const std::size_t first = area - bank.kernel_address, span = 5 * block;
  const fs::path bank_file = hardware::Machine::HardwareFolder(folder_) / "flash-0.bin";
  for (const Case& c : cases) {
    std::ostringstream name;
    name << c.kind << " at 0x" << std::hex << c.at << " times " << std::dec << c.times;
    SCOPED_TRACE(name.str());
    fs::remove(faults);
    {
      std::fstream file(bank_file, std::ios::binary | std::ios::in | std::ios::out);
      file.seekp(static_cast<std::streamoff>(first));
      file.write(reinterpret_cast<const char*>(before[0].data() + first),
                 static_cast<std::streamsize>(span));
      Bytes back(span);
      file.seekg(static_cast<std::streamoff>(first));
      file.read(reinterpret_cast<char*>(back.data()), static_cast<std::streamsize>(span));
      ASSERT_TRUE(file && std::equal(back.begin(), back.end(), before[0].begin() + first))
          << "the fill put back";
    }
    std::ofstream(faults) << c.kind << " 0 " << std::hex << c.at - bank.kernel_address << " 4 "
                          << std::dec << c.times << "\n";
    const std::size_t from = EventCount();
    const int exit = Flash(image_file, 5);
    const std::vector<Bytes> after = Banks();
    if (exit == 0) {
      EXPECT_TRUE(after == written) << "a run that says it wrote the image holds it";
      continue;
    }
    // Only a lasting fault the erase or its writes meet fails the run (a
    // chip that never becomes ready stays so).
    EXPECT_TRUE((c.times < 0 || std::string(c.kind) == "never-ready") && c.at >= area + block &&
                c.at < area + 4 * block)
        << FlashErrors();
    const std::string errors = FlashErrors();
    const auto named = NamedRanges(errors.substr(errors.find("; the ")));
    ASSERT_FALSE(named.empty()) << errors;
    const std::string events = EventsSince(from);
    const std::size_t said = events.find("erased and not written");
    ASSERT_NE(said, std::string::npos) << events;
    const std::size_t line = events.rfind("romscribe: ", said);
    EXPECT_EQ(NamedRanges(events.substr(line, said - line)), named) << events << errors;

    // Bank 0 outside the five blocks; the rest of the banks compared whole.
    auto outside_equal = [&](const Bytes& x, const Bytes& y) {
      return std::equal(x.begin(), x.begin() + first, y.begin()) &&
             std::equal(x.begin() + first + span, x.end(), y.begin() + first + span);
    };
    EXPECT_TRUE(outside_equal(after[0], before[0])) << "bytes lost far from the image";
    for (std::size_t b = 1; b < after.size(); ++b) EXPECT_TRUE(after[b] == before[b]);
    std::vector<bool> in_named(span, false);
    for (const auto& [from_address, to_address] : named) {
      ASSERT_GE(from_address, area + block);
      ASSERT_LE(to_address, std::uint64_t{area} + 4 * block) << "past the blocks the erase reached";
      for (std::uint64_t a = from_address; a < to_address; ++a) in_named[a - area] = true;
      auto changed = [&](std::uint64_t a) {
        return after[0][a - bank.kernel_address] != before[0][a - bank.kernel_address];
      };
      EXPECT_TRUE(changed(from_address) && changed(to_address - 1))
          << std::hex << "0x" << from_address << "-0x" << to_address - 1
          << " is named but does not begin and end with a byte that changed; " << errors;
      std::uint64_t kept = 0;
      for (std::uint64_t a = from_address; a < to_address && kept < 16; ++a)
        kept = changed(a) ? 0 : kept + 1;
      EXPECT_LT(kept, 16u) << std::hex << "0x" << from_address << "-0x" << to_address - 1
                           << " is named but holds a stretch of its old bytes; " << errors;
    }
    std::size_t unnamed = 0;
    for (std::size_t i = 0; i < span; ++i)
      if (!in_named[i] && after[0][first + i] != before[0][first + i]) ++unnamed;
    EXPECT_EQ(unnamed, 0u) << "bytes lost outside the named ranges; " << errors;
  }
  fs::remove(faults);
}

INSTANTIATE_TEST_SUITE_P(RomScribe, Boards,
                         ::testing::Values(Board{"a", "ROMSCRIBE_A_DLL", hardware::BoardKind::kA},
                                           Board{"b", "ROMSCRIBE_DLL", hardware::BoardKind::kB},
                                           Board{"c", "ROMSCRIBE_C_DLL", hardware::BoardKind::kC}),
                         [](const auto& test) { return std::string(test.param.name); });

// What romscribe-flash says when it is used wrongly.
TEST_F(EndToEnd, UsageErrorsSayWhatIsWrong) {
  const fs::path image = Path("any.bin");
  WriteFile(image, Bytes(16, 0));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"an option",
       {"-x", image.string(), "2"},
       {"romscribe-flash: option -x not understood\n",
        "usage: romscribe-flash <image file> <partition type code>"}},
      {"a type out of range",
       {image.string(), "99"},
       {"bad partition type code 99: the types are 0 Operating System, 1 IPL, 2 Splash Screen",
        "15 QSN; 16 to 30 have no name"}},
      {"no arguments", {}, {"usage: romscribe-flash <image file> <partition type code>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {Env("ROMSCRIBE_FLASH")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(RunProgram(args, Path("flash.out"), Path("flash.err")), 2);
    for (const auto& text : c.said)
      EXPECT_NE(FlashErrors().find(text), std::string::npos) << FlashErrors();
  }
  // No terminal where the variable is not set: say to set it.
  const std::string saved = Env("ROMLIFT_TERMINAL");
  const std::string home = Env("HOME");
  unsetenv("ROMLIFT_TERMINAL");
  setenv("HOME", Path("nobody").c_str(), 1);
  const int status = RunProgram({Env("ROMSCRIBE_FLASH"), image.string(), "2"}, Path("flash.out"),
                                Path("flash.err"));
  setenv("ROMLIFT_TERMINAL", saved.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(status, 2);
  EXPECT_NE(FlashErrors().find("set ROMLIFT_TERMINAL to a terminal folder"), std::string::npos)
      << FlashErrors();
}

}  // namespace
}  // namespace platform::device::romscribe_backend
