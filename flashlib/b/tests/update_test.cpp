// FlashUpdate of RomScribe-b on the simulated board: each case hands an image
// over in a buffer table as a client does and checks the status, the result
// word, what the flash holds afterwards and whether the terminal was reset.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "converters/image/ce_image.h"
#include "converters/image/record_text.h"
#include "flashlib/b/romscribe_b.h"
#include "flashlib/large_buffer.h"
#include "flashlib/status.h"
#include "flashlib/tests/image_builders.h"
#include "platform/device/hardware/nor_flash.h"

namespace flashlib::b {
namespace {

using namespace flashlib::testing;
using platform::device::hardware::FlashFault;
using platform::device::hardware::Machine;

// FlashAt and Prefill clear kUncachedBit and subtract this base. Cached and uncached aliases of
// one flash address therefore map to the same bank-0 offset; kSplash, for example, maps to kSplash
// - kAtFlashBase, 0x1200000.
constexpr std::uint32_t kBank0 = 0x9C000000;    // cached kernel address of the boot flash
// The fixture places partition 3 at kAtFlashBase and partition 0x1D at kSplash. CE images in these
// tests are written from kOsStart.
constexpr std::uint32_t kOsStart = 0x9C100000;  // where the test images go
constexpr std::uint32_t kSplash = 0xBD200000;   // partition 0x1D (uncached alias)
constexpr std::uint32_t kSplashSize = 0x40000;
constexpr std::uint32_t kAtFlashBase = 0xBC000000;  // partition 3 starts at the flash base

// Always reports the display key and a 240 x 320 screen. Any other name reads as 16, which serves
// as the bpp.
class FakeRegistry : public RegistryReader {
 public:
  bool KeyExists(std::string_view key) override { return key == kDisplayKey; }
  Dword ReadDword(std::string_view, std::string_view name) override {
    if (name == "CxScreen") return {true, 240, 0};
    if (name == "CyScreen") return {true, 320, 0};
    return {true, 16, 0};
  }
};

// Device manager stub. It lists four active drivers, runs on_deregister before each
// deregistration, refuses only stuck_handle and records the handles it removes. With stuck_handle
// at 0, which no listed driver has, every removal succeeds.
class FakeDevices : public DeviceManager {
 public:
  bool ActiveDrivers(std::vector<ActiveDriver>* drivers) override {
    *drivers = active;
    return true;
  }
  bool DeregisterDevice(std::uint32_t handle) override {
    if (on_deregister) on_deregister();
    if (handle == stuck_handle) return false;
    deregistered.push_back(handle);
    return true;
  }
  std::vector<ActiveDriver> active = {{"COM1:", 1}, {"DSK1:", 2}, {"DSK2:", 3}, {"SPI1:", 4}};
  std::uint32_t stuck_handle = 0;
  std::vector<std::uint32_t> deregistered;
  std::function<void()> on_deregister;
};

// Fixture on a default machine. The constructor places partitions 3 and 0x1D in the partition
// table. It replaces the reset with a hook that only records the word, so a test continues after
// the library would have rebooted and can count the tries.
class UpdateTest : public ::testing::Test {
 protected:
  UpdateTest() : machine_({}, {}) {
    auto& table = machine_.partition_table().bytes();
    PutPlatformPartition(table, 3, kAtFlashBase, 0x40000);
    PutPlatformPartition(table, 0x1D, kSplash, kSplashSize);
    library_.set_device_manager(&devices_);
    library_.set_reset_hook([this](std::uint32_t word) { resets_.push_back(word); });
  }
  // These hold after every update, including failed ones: interrupts on again and write enable
  // off.
  ~UpdateTest() override {
    EXPECT_TRUE(machine_.interrupts().Enabled()) << "interrupts left off";
    EXPECT_FALSE(machine_.board().write_enable().on) << "write enable left on";
  }

  // Hands an image over as a client does. It builds a large-buffer table sized to the image, fills
  // it, describes it in LARGE_BUFFER_INFO and passes it in request_ with dwResult preset to
  // kUntouched. types is the set of formats allowed (1 CE, 2 record text, 4 gzip) and defaults to
  // all three.
  std::int32_t Flash(const Bytes& image, std::uint32_t mask, std::uint32_t types = 7) {
    common::LARGE_BUFFER_ENTRY* table =
        library_.AllocateLargeBuffer(static_cast<std::uint32_t>(image.size()));
    EXPECT_NE(table, nullptr);
    EXPECT_TRUE(FillLargeBuffer(table, image.data(), image.size()));
    common::LARGE_BUFFER_INFO info{static_cast<std::uint32_t>(image.size()), table};
    request_ = {types, mask, kUntouched, &info};
    const std::int32_t status = library_.FlashUpdate(&request_);
    library_.FreeLargeBuffer(table);
    return status;
  }

  // Clears kUncachedBit, so both aliases of an address read the same bytes of bank 0.
  Bytes FlashAt(std::uint32_t address, std::size_t n) {
    const std::uint32_t cached = address & ~platform::device::hardware::kUncachedBit;
    const auto all = machine_.flash(0).contents();
    return {all.begin() + (cached - kBank0), all.begin() + (cached - kBank0 + n)};
  }
  // True when all n bytes read 0xFF, the erased value.
  bool Erased(std::uint32_t address, std::size_t n) {
    const Bytes bytes = FlashAt(address, n);
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xFF; });
  }
  void Prefill(std::uint32_t address, const Bytes& bytes) {
    machine_.flash(0).Fill((address & ~platform::device::hardware::kUncachedBit) - kBank0, bytes);
  }
  void Inject(const FlashFault& fault) { machine_.flash(0).Inject(fault); }
  std::uint64_t Erases() { return machine_.flash(0).stats().block_erases; }
  // Both banks: the boot bank and the one behind it.
  std::uint64_t ErasesInEitherBank() {
    return machine_.flash(0).stats().block_erases + machine_.flash(1).stats().block_erases;
  }
  // Row first, then column.
  std::uint32_t Pixel(std::uint32_t y, std::uint32_t x) {
    return machine_.frame_buffer().RawPixel(y, x);
  }
  // A screen no step of the library draws: whatever the library leaves on it
  // afterwards, it drew.
  void PaintScreenWhite() {
    const auto bytes = machine_.frame_buffer().memory();
    std::fill(bytes.begin(), bytes.end(), 0xFF);
  }
  // The error screen of a 240 x 320 screen at 16 bpp: black, with the bar
  // (rows 299 to 314) filled red.
  bool ShowsErrorScreen() {
    // Rows 299 to 314 are the bar, so row 305 must be red at both columns. Rows 10 and 319 and
    // column 239 of row 200 must be black.
    return Pixel(10, 10) == 0 && Pixel(200, 239) == 0 && Pixel(305, 1) == 0xF800 &&
           Pixel(305, 120) == 0xF800 && Pixel(319, 120) == 0;
  }

  // Preset into dwResult. It survives whenever FlashUpdate fails before writing the result word.
  static constexpr std::int32_t kUntouched = 0x5A5A;
  Machine machine_;
  FakeRegistry registry_;
  FakeDevices devices_;
  Library library_{machine_, registry_};
  common::FLASH_UPDATE_REQUEST request_{};
  std::vector<std::uint32_t> resets_;
};

// ---------------------------------------------------------------------------
// Post-update action

struct ActionCase {
  const char* name;
  std::uint32_t mask;
  std::int32_t action;
};

class PostUpdateActionTable : public ::testing::TestWithParam<ActionCase> {};

// A combined mask takes the action of the row listed first. 0x1001 returns 0, the battery's
// action, not the operating system's 3. An empty mask gives 3.
TEST_P(PostUpdateActionTable, FirstMatchingRowWins) {
  EXPECT_EQ(QueryPostUpdateAction(GetParam().mask), GetParam().action);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, PostUpdateActionTable,
    ::testing::Values(ActionCase{"Nothing", 0, 3}, ActionCase{"OperatingSystem", 0x1, 3},
                      ActionCase{"BootLoader", 0x2, 4}, ActionCase{"Splash", 0x4, 0},
                      ActionCase{"PowerMicro", 0x8, 4}, ActionCase{"Application", 0x20, 4},
                      ActionCase{"PartitionTable", 0x80, 2}, ActionCase{"ConfigBlock", 0x100, 0},
                      ActionCase{"Battery", 0x1000, 0}, ActionCase{"BatteryAndOs", 0x1001, 0},
                      ActionCase{"Type13", 0x2000, 3}),
    [](const auto& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------
// CE .bin

TEST_F(UpdateTest, CeImageIsWrittenAtItsAddressesAndTheRegionCallsForNoReboot) {
  const Bytes a = Random(5000, 1), b = Random(70001, 2);
  Prefill(kOsStart + 0x38000, Random(16, 3));  // stale bytes inside the declared range
  const Bytes image = CeImage(kOsStart, 0x40000, {{kOsStart, a}, {kOsStart + 0x20001, b}});
  EXPECT_EQ(Flash(image, 0x4, 1), 0);
  EXPECT_EQ(request_.dwResult, 0);
  EXPECT_EQ(FlashAt(kOsStart, a.size()), a);
  EXPECT_EQ(FlashAt(kOsStart + 0x20001, b.size()), b);
  EXPECT_TRUE(Erased(kOsStart + 0x38000, 16)) << "the whole declared range is erased";
  EXPECT_TRUE(resets_.empty());
  EXPECT_EQ(library_.context().bytes_written, a.size() + b.size());
}

// Mask 0x1 calls for a reboot. Because the hook returns, the library tries five cold resets, then
// five warm ones, and finally reports kRebootReturned. The clock check allows a second per try.
TEST_F(UpdateTest, OperatingSystemImageColdBootsAndReportsTheReturnedReboot) {
  const Bytes a = Random(4096, 4);
  EXPECT_EQ(Flash(CeImage(kOsStart, 4096, {{kOsStart, a}}), 0x1, 5), kRebootReturned);
  EXPECT_EQ(request_.dwResult, kRebootReturned);
  EXPECT_EQ(FlashAt(kOsStart, a.size()), a);
  // Five cold tries, then five warm ones, straight into the link register.
  ASSERT_EQ(resets_.size(), 10u);
  EXPECT_EQ(std::count(resets_.begin(), resets_.begin() + 5, kColdResetWord), 5);
  EXPECT_EQ(std::count(resets_.begin() + 5, resets_.end(), kWarmResetWord), 5);
  EXPECT_TRUE(library_.power_micro_route()) << "the SPI driver went for the OS region";
  // The boot loader is told the kind of the last boot.
  EXPECT_EQ(machine_.driver_globals().bytes()[kBootKindOffset], 1);
  EXPECT_GE(machine_.clock().NowNs(), 10'000'000'000ull) << "a second between tries";
}

// Masks 0x80 and 0x2 map to actions 2 and 4, which are left to the client, so neither update tries
// a reset.
TEST_F(UpdateTest, DeferredActionsLeaveTheRebootToTheClient) {
  const Bytes a = Random(100, 5);
  EXPECT_EQ(Flash(CeImage(kOsStart, 100, {{kOsStart, a}}), 0x80, 1), 0);
  EXPECT_EQ(Flash(CeImage(kOsStart, 100, {{kOsStart, a}}), 0x2, 1), 0);
  EXPECT_TRUE(resets_.empty());
}

// With no update done, FlashColdBoot still tries five times and writes each reset word to the
// power link. The warm boot's last link write is the warm word.
TEST_F(UpdateTest, ClientBootBeforeAnyUpdateWritesTheResetWordStraightToTheLink) {
  EXPECT_EQ(library_.FlashColdBoot(), 0);
  ASSERT_EQ(resets_.size(), 5u);
  const auto& link = machine_.board().power_link_writes();
  ASSERT_EQ(link.size(), 5u);
  EXPECT_EQ(link[0], kColdResetWord);
  EXPECT_EQ(library_.FlashWarmBoot(), 0);
  EXPECT_EQ(machine_.board().power_link_writes().back(), kWarmResetWord);
}

// The second image follows the first directly, and the three bytes after it are ignored.
// context().flash_base ends at the second image's start, so the images were handled in order.
TEST_F(UpdateTest, TwoCeImagesInOneBufferAreBothWritten) {
  const Bytes a = Random(300, 6), b = Random(600, 7);
  Bytes image = CeImage(kOsStart, 300, {{kOsStart, a}});
  const Bytes second = CeImage(kOsStart + 0x80000, 600, {{kOsStart + 0x80000, b}});
  image.insert(image.end(), second.begin(), second.end());
  image.insert(image.end(), {':', '1', '0'});  // whatever follows is ignored
  EXPECT_EQ(Flash(image, 0x4, 1), 0);
  EXPECT_EQ(FlashAt(kOsStart, a.size()), a);
  EXPECT_EQ(FlashAt(kOsStart + 0x80000, b.size()), b);
  EXPECT_EQ(library_.context().flash_base, kOsStart + 0x80000);
}

struct BadCeCase {
  const char* name;
  Bytes image;
  std::int32_t status;
};

class TruncatedCeImage : public UpdateTest, public ::testing::WithParamInterface<BadCeCase> {};

// Every case must fail with its status, in dwResult as well, before any block erase. The bytes at
// kOsStart and the erase count stay as they were.
TEST_P(TruncatedCeImage, IsRefusedBeforeAnythingIsErased) {
  Prefill(kOsStart, Random(64, 8));
  const Bytes before = FlashAt(kOsStart, 64);
  const std::uint64_t erases = Erases();
  EXPECT_EQ(Flash(GetParam().image, 0x4, 1), GetParam().status);
  EXPECT_EQ(request_.dwResult, GetParam().status);
  EXPECT_EQ(FlashAt(kOsStart, 64), before);
  EXPECT_EQ(Erases(), erases);
}

// Drops the last drop bytes. drop must not exceed the size.
Bytes Cut(Bytes bytes, std::size_t drop) {
  bytes.resize(bytes.size() - drop);
  return bytes;
}

// A false last argument builds an image without an end record. Cutting 100 bytes shortens its last
// data record. The third case adds a record 1 MB past a 64-byte range. The last hands over the 7
// bytes that begin a CE image and three more, and fails with 5.
INSTANTIATE_TEST_SUITE_P(
    Images, TruncatedCeImage,
    ::testing::Values(
        BadCeCase{"ShortRecordData",
                  Cut(CeImage(kOsStart, 640, {{kOsStart, Random(640, 9)}}, false), 100),
                  kDownloadError},
        BadCeCase{"ShortRecordHeader", Cut(CeImage(kOsStart, 64, {{kOsStart, Random(64, 9)}}), 5),
                  kDownloadError},
        BadCeCase{
            "RecordOutsideDeclaredRange",
            CeImage(kOsStart, 64, {{kOsStart, Random(64, 9)}, {kOsStart + 0x100000, Random(8, 1)}}),
            kDownloadError},
        BadCeCase{"HeaderShortByFive", Bytes{'B', '0', '0', '0', 'F', 'F', '\n', 1, 2, 3}, 5}),
    [](const auto& test) { return std::string(test.param.name); });

// An image whose records end exactly at the end of the data is whole when
// they reach the end its header declares: srec_cat writes no end record
// unless it is given a start address.  Records that stop short of the
// declared end are an image cut at a record boundary; a header alone only
// blanks its range (outside the operating system).
TEST_F(UpdateTest, ImagesWithoutAnEndRecordAreWholeWhenTheirRecordsReachTheDeclaredEnd) {
  // The declared size 0x1040 is exactly the end of record b (0x1000 + 64), so this image is whole
  // without an end record. b.size() % 32 is 0, so the 32 bytes after b must read erased.
  const Bytes a = Random(700, 12), b = Random(64, 13);
  Prefill(kOsStart + 0x1000, Random(32, 14));
  EXPECT_EQ(
      Flash(CeImage(kOsStart, 0x1040, {{kOsStart, a}, {kOsStart + 0x1000, b}}, false), 0x4, 1), 0);
  EXPECT_EQ(FlashAt(kOsStart, a.size()), a);
  EXPECT_EQ(FlashAt(kOsStart + 0x1000, b.size()), b);
  EXPECT_TRUE(Erased(kOsStart + 0x1000 + b.size(), 32 - b.size() % 32));

  // The same holds inside gzip, with only format 4 allowed.
  const Bytes c = Random(5000, 16);
  EXPECT_EQ(
      Flash(Gzip(CeImage(kOsStart + 0x80000, 5000, {{kOsStart + 0x80000, c}}, false)), 0x4, 4), 0);
  EXPECT_EQ(FlashAt(kOsStart + 0x80000, c.size()), c);

  // Neither of the next two images may erase anything. For mask 0x1 a header alone is refused with
  // kDownloadError. A 0x300000 range with only 4 KiB of records is a cut image and gives
  // kCantRead.
  const std::uint64_t erases = ErasesInEitherBank();
  const Bytes kept = Random(64, 15);
  Prefill(kOsStart + 0x40000, kept);
  EXPECT_EQ(Flash(CeImage(kOsStart + 0x40000, 0x100, {}, false), 0x1, 1), kDownloadError)
      << "a header alone for the operating system";
  EXPECT_EQ(
      Flash(CeImage(kOsStart + 0x40000, 0x300000, {{kOsStart + 0x40000, Random(4096, 17)}}, false),
            0x4, 1),
      kCantRead)
      << "3 MiB declared, 4 KiB of records";
  EXPECT_EQ(FlashAt(kOsStart + 0x40000, kept.size()), kept);
  EXPECT_EQ(ErasesInEitherBank(), erases);
}

// Six bytes are too few for any format. Because nothing was written, the OS mask leads to no
// reboot. Sixty-four 'x' bytes are unknown as well.
TEST_F(UpdateTest, SixBytesAreNoFormatAndTheOperatingSystemIsNotRebooted) {
  EXPECT_EQ(Flash(Bytes{'B', '0', '0', '0', 'F', 'F'}, 0x1, 5), kUnknownFormat);
  EXPECT_TRUE(resets_.empty()) << "an OS request that wrote nothing leaves the OS running";
  EXPECT_EQ(Flash(Bytes(64, 'x'), 0x4, 7), kUnknownFormat);
}

// types 0 allows no format. The request fails with kInitFailed written to dwResult, programs
// nothing and, for the OS mask, does not reboot.
TEST_F(UpdateTest, RequestedTypesTheLibraryCannotReadFailWithoutAReboot) {
  EXPECT_EQ(Flash(CeImage(kOsStart, 4, {{kOsStart, {1, 2, 3, 4}}}), 0x1, 0), kInitFailed);
  EXPECT_EQ(request_.dwResult, kInitFailed);
  EXPECT_TRUE(resets_.empty());
  EXPECT_TRUE(Erased(kOsStart, 4)) << "nothing written";
  EXPECT_EQ(Flash(CeImage(kOsStart, 4, {{kOsStart, {1, 2, 3, 4}}}), 0x4, 0), kInitFailed);
  EXPECT_EQ(request_.dwResult, kInitFailed);
}

// ---------------------------------------------------------------------------
// Failures by fault injection

TEST_F(UpdateTest, DriverGlobalsThatCannotBeMappedFailInitialisationAndLeaveTheResultWord) {
  // The driver globals at 0x01000000 cannot be mapped. Initialisation fails before the result word
  // is written, so dwResult keeps kUntouched.
  BoardWindows windows;
  windows.driver_globals = 0x01000000;  // nothing decodes there
  library_.set_board_windows(windows);
  EXPECT_EQ(Flash(CeImage(kOsStart, 4, {{kOsStart, {1, 2, 3, 4}}}), 0x1, 1), kInitFailed);
  EXPECT_EQ(request_.dwResult, kUntouched);
  EXPECT_TRUE(resets_.empty());
}

// A request without LARGE_BUFFER_INFO is refused at initialisation, again leaving dwResult
// untouched.
TEST_F(UpdateTest, NullBufferInformationFailsInitialisation) {
  ASSERT_NE(library_.AllocateLargeBuffer(16), nullptr);
  request_ = {7, 0x4, kUntouched, nullptr};
  EXPECT_EQ(library_.FlashUpdate(&request_), kInitFailed);
  EXPECT_EQ(request_.dwResult, kUntouched);
}

// The partition-table address in the driver globals now points to 0x01000000. Record text needs
// that table and fails. A CE image with types 3 does not need it and still succeeds.
TEST_F(UpdateTest, UnreadablePartitionTableTakesRecordTextAway) {
  machine_.driver_globals().Write(platform::device::hardware::driver_globals::kPartitionTable, 4,
                                  0x01000000);
  EXPECT_EQ(Flash(ToBytes(RecordText(0x1D, Random(64, 1))), 0x4, 2), kInitFailed);
  EXPECT_EQ(Flash(CeImage(kOsStart, 4, {{kOsStart, {1, 2, 3, 4}}}), 0x4, 3), 0)
      << "CE images still go";
}

TEST_F(UpdateTest, EraseErrorIsReturnedAndTheOsRegionShowsTheErrorScreenWithoutRebooting) {
  // The second block of the image's range keeps failing: the first one is
  // erased by then, so the OS is gone and a reboot would not come back.
  Inject({FlashFault::Kind::kEraseError, 0x140000, 0x40000});
  PaintScreenWhite();
  const std::int32_t status =
      Flash(CeImage(kOsStart, 0x80000, {{kOsStart, Random(64, 1)}}), 0x1, 1);
  // The failure reaches both the return value and dwResult. Since the screen was white before, the
  // error screen seen afterwards was drawn by the library.
  EXPECT_EQ(status, kFlashFailed);
  EXPECT_EQ(request_.dwResult, kFlashFailed);
  EXPECT_TRUE(resets_.empty()) << "no reboot into a half-erased OS";
  EXPECT_TRUE(ShowsErrorScreen());
  EXPECT_TRUE(Erased(kOsStart, 64)) << "the first block was erased";
}

TEST_F(UpdateTest, EraseErrorOutsideTheOsRegionKeepsTheTerminalUpWithItsScreen) {
  // The fault covers the first block at kOsStart. The update fails with kFlashFailed, no reset is
  // tried, and the screen must not show the error screen.
  Inject({FlashFault::Kind::kEraseError, 0x100000, 0x40000});
  PaintScreenWhite();
  // A region whose action is a cold boot now (type 13): not after an erase
  // that failed, and only the OS region shows the error screen.
  EXPECT_EQ(Flash(CeImage(kOsStart, 64, {{kOsStart, Random(64, 1)}}), 0x2000, 1), kFlashFailed);
  EXPECT_TRUE(resets_.empty());
  EXPECT_FALSE(ShowsErrorScreen());
}

struct PastTheFlashCase {
  const char* name;
  int format;  // 0 CE .bin, 1 gzip, 2 record text
  std::uint32_t mask;
  std::int32_t status;
  std::size_t resets;
};

class RangePastTheFlash : public UpdateTest,
                          public ::testing::WithParamInterface<PastTheFlashCase> {};

// The flash ends at 0xBE300000 (a 19 MB boot bank and the 16 MB bank after
// it); each image would erase from the OS up to 256 KB past that end.
TEST_P(RangePastTheFlash, ErasesNothing) {
  const PastTheFlashCase& c = GetParam();
  constexpr std::uint32_t kPastTheEnd = 0xBE340000;
  const std::uint32_t start = c.format == 2 ? 0xBE200000 : kOsStart;
  PutPlatformPartition(machine_.partition_table().bytes(), 6, start, kPastTheEnd - start);
  const Bytes os = Random(0x1000, 17);
  Prefill(kOsStart, os);
  const Bytes data = Random(0x1000, 18);
  const Bytes ce = CeImage(kOsStart, kPastTheEnd - (kOsStart | 0x20000000), {{kOsStart, data}});
  const Bytes image = c.format == 0 ? ce : c.format == 1 ? Gzip(ce) : ToBytes(RecordText(6, data));
  EXPECT_EQ(Flash(image, c.mask, 7), c.status);
  EXPECT_EQ(ErasesInEitherBank(), 0u);
  EXPECT_EQ(FlashAt(kOsStart, os.size()), os);
  EXPECT_FALSE(library_.context().erased);
  EXPECT_EQ(resets_.size(), c.resets) << "an OS region left as it was needs no reboot";
}

INSTANTIATE_TEST_SUITE_P(
    Images, RangePastTheFlash,
    ::testing::Values(PastTheFlashCase{"CeImage", 0, 0x4, kEraseOutsideFlash, 0},
                      PastTheFlashCase{"GzippedCeImage", 1, 0x4, kEraseOutsideFlash, 0},
                      PastTheFlashCase{"RecordTextPartition", 2, 0x4, kEraseOutsideFlash, 0},
                      PastTheFlashCase{"OsImage", 0, 0x1, kEraseOutsideFlash, 0}),
    [](const auto& test) { return std::string(test.param.name); });

// Offset 0x100000 is kOsStart, so programming fails just after the range was erased. The library
// reports kDownloadError, marks the context erased, shows the error screen and does not reboot.
TEST_F(UpdateTest, ProgramErrorAfterTheEraseSkipsTheRebootAndShowsTheErrorScreen) {
  Inject({FlashFault::Kind::kProgramError, 0x100000, 0x1000});
  PaintScreenWhite();
  EXPECT_EQ(Flash(CeImage(kOsStart, 64, {{kOsStart, Random(64, 1)}}), 0x1, 1), kDownloadError);
  EXPECT_EQ(request_.dwResult, kDownloadError);
  EXPECT_TRUE(resets_.empty()) << "no reboot into an erased OS";
  EXPECT_TRUE(library_.context().erased);
  EXPECT_TRUE(ShowsErrorScreen());
}

// The same fault with mask 0x2, whose action is left to the client: the failure is returned and no
// reset is tried.
TEST_F(UpdateTest, ProgramErrorOutsideTheOsRegionKeepsTheTerminalUsable) {
  Inject({FlashFault::Kind::kProgramError, 0x100000, 0x1000});
  EXPECT_EQ(Flash(CeImage(kOsStart, 64, {{kOsStart, Random(64, 1)}}), 0x2, 1), kDownloadError);
  EXPECT_TRUE(resets_.empty());
}

// Mask 0x20 leaves only handle 3 (DSK2) deregistered. COM1 and SPI1 stay, and the stuck handle 2
// does not stop the update. Mask 0x4 removes no driver.
TEST_F(UpdateTest, DriversAreUnloadedPerMaskAndOneThatStaysDoesNotStopTheUpdate) {
  devices_.stuck_handle = 2;  // DSK1 will not go
  const Bytes a = Random(64, 1);
  EXPECT_EQ(Flash(CeImage(kOsStart, 64, {{kOsStart, a}}), 0x20, 7), 0);
  EXPECT_EQ(devices_.deregistered, (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(FlashAt(kOsStart, 64), a);
  devices_.deregistered.clear();
  EXPECT_EQ(Flash(CeImage(kOsStart, 64, {{kOsStart, a}}), 0x4, 7), 0);
  EXPECT_TRUE(devices_.deregistered.empty()) << "the splash region unloads nothing";
}

TEST_F(UpdateTest, WindowLostBeforeReleaseTurnsSuccessIntoMinus101) {
  // The hook unmaps the LED window before the library releases it. The release at the end then
  // fails, and an otherwise good update reports kReleaseFailed in dwResult too.
  devices_.on_deregister = [this] {
    machine_.bus().MmUnmapIoSpace(library_.led_window(), kLedWindowSize);
  };
  EXPECT_EQ(Flash(CeImage(kOsStart, 64, {{kOsStart, Random(64, 1)}}), 0x20, 1), kReleaseFailed);
  EXPECT_EQ(request_.dwResult, kReleaseFailed);
}

TEST_F(UpdateTest, ChipThatNeverBecomesReadyFailsTheErase) {
  // Only a nonzero status is required. Under these tight limits, both chips hang for one try over
  // the first block at kOsStart.
  library_.flash().set_limits({1000, 10, 5, 2, 10, 10});
  Inject({FlashFault::Kind::kNeverReady, 0x100000, 0x40000, 3, 1});
  EXPECT_NE(Flash(CeImage(kOsStart, 64, {{kOsStart, Random(64, 1)}}), 0x4, 1), 0);
}

TEST_F(UpdateTest, NoHeapRoomForTheRamBufferReturnsMinus20WithTheResultUntouched) {
  // With no memory AllocateLargeBuffer fails. After memory is restored, the private heap gets only
  // 64 KB beyond its reserve, and the table comes straight from the memory model. The power-micro
  // request (mask 0x8) then fails with kNoRamBuffer and leaves dwResult untouched.
  machine_.memory().set_total_bytes(0);  // only a small private heap can be had below
  common::LARGE_BUFFER_ENTRY* table = library_.AllocateLargeBuffer(64);
  ASSERT_EQ(table, nullptr);
  machine_.memory().set_total_bytes(256ull << 20);
  // A heap just big enough for the reserve and a little more.
  ASSERT_TRUE(library_.heap().Create(PrivateHeap::kReserve + 0x10000));
  table = AllocateLargeBufferTable(machine_.memory(), 64);
  // A sound image, so that the request is read whole and the buffer asked
  // for.
  const Bytes image = CeImage(0x10, 4, {{0x10, {1, 2, 3, 4}}});
  FillLargeBuffer(table, image.data(), image.size());
  common::LARGE_BUFFER_INFO info{static_cast<std::uint32_t>(image.size()), table};
  request_ = {1, 0x8, kUntouched, &info};
  EXPECT_EQ(library_.FlashUpdate(&request_), kNoRamBuffer);
  EXPECT_EQ(request_.dwResult, kUntouched);
  FreeLargeBufferTable(machine_.memory(), table);
}

TEST_F(UpdateTest, RamPathRefusesDataBeyondItsBufferAndNeverClaimsThePowerMicroWasProgrammed) {
  // With the battery mask 0x1000, a 4-byte record at start + 0x1FFFE reaches past start + 0x20000
  // and is refused with kDownloadError. With mask 0x8, 16 random bytes are no valid firmware, and
  // the result is 1, not success.
  const std::uint32_t start = 0x80000000;
  EXPECT_EQ(Flash(CeImage(start, 0x30000, {{start + 0x20000 - 2, {1, 2, 3, 4}}}), 0x1000, 1),
            kDownloadError);
  EXPECT_EQ(Flash(CeImage(start, 16, {{start, Random(16, 1)}}), 0x8, 1), 1);
}

// ---------------------------------------------------------------------------
// Compressed images

TEST_F(UpdateTest, GzippedCeImageIsInflatedIntoFlash) {
  // Record a starts at an odd address, and b is 200,000 identical bytes that compress far below
  // their size. Both must land byte for byte after inflation.
  const Bytes a = Random(3001, 1), b = Bytes(200000, 0x5A);
  const Bytes image = CeImage(kOsStart, 0x50000, {{kOsStart + 1, a}, {kOsStart + 0x10000, b}});
  EXPECT_EQ(Flash(Gzip(image), 0x4, 4), 0);
  EXPECT_EQ(FlashAt(kOsStart + 1, a.size()), a);
  EXPECT_EQ(FlashAt(kOsStart + 0x10000, b.size()), b);
}

// Flips the lowest bit of the byte from_end bytes before the end. 8 hits the first byte of the
// gzip trailer's CRC-32, and 4 the first byte of its length field.
Bytes WithTrailerByte(Bytes gz, std::size_t from_end) {
  gz[gz.size() - from_end] ^= 0x01;
  return gz;
}

struct BadGzipCase {
  const char* name;
  Bytes image;
  std::int32_t status;
};

class BadGzipImage : public UpdateTest, public ::testing::WithParamInterface<BadGzipCase> {};

// Every case must fail before the range is erased: the prefilled bytes stay, and neither bank
// counts an erase.
TEST_P(BadGzipImage, FailsWithItsStatus) {
  const Bytes before = Random(16, 8);
  Prefill(kOsStart, before);
  EXPECT_EQ(Flash(GetParam().image, 0x4, 4), GetParam().status);
  EXPECT_EQ(FlashAt(kOsStart, 16), before) << "the whole image is read before its range is erased";
  EXPECT_EQ(ErasesInEitherBank(), 0u);
}

const Bytes kSmallCe = CeImage(kOsStart, 0x1000, {{kOsStart, Random(0x1000, 11)}});

// A whole gzip member of a header-only image: shorter than the gzip header
// and the first 64 bytes of input that the library reads before erasing.
Bytes TinyGzip() {
  const Bytes gz = Gzip(CeImage(kOsStart, 0x1000, {}));
  EXPECT_LT(gz.size(), 74u);
  return gz;
}

// Sets the gzip header's flag byte to the file-name bit without adding a name. The library refuses
// this as bad compression.
Bytes NamedGzip() {
  Bytes gz = Gzip(kSmallCe);
  gz[3] = 0x08;
  return gz;
}

// TenBytes is a bare gzip header with no data. NoTrailer drops the 8-byte trailer.
// RecordTextInside gives kNotCeImage, because only a CE image is accepted inside gzip.
INSTANTIATE_TEST_SUITE_P(
    Images, BadGzipImage,
    ::testing::Values(
        BadGzipCase{"WrongCrc", WithTrailerByte(Gzip(kSmallCe), 8), kBadChecksum},
        BadGzipCase{"WrongSize", WithTrailerByte(Gzip(kSmallCe), 4), kBadChecksum},
        BadGzipCase{"StoredFileName", NamedGzip(), kBadCompression},
        BadGzipCase{"RecordTextInside", Gzip(ToBytes(RecordText(0x1D, Random(64, 1)))),
                    kNotCeImage},
        BadGzipCase{"ShorterThanTheCeHeader", Cut(Gzip(kSmallCe), 20), kDownloadError},
        BadGzipCase{"TenBytes", Bytes{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3}, kCantRead},
        BadGzipCase{"ShorterThan74Bytes", TinyGzip(), kCantRead},
        BadGzipCase{"NoTrailer", Cut(Gzip(kSmallCe), 8), kCantRead},
        BadGzipCase{"CutInsideTheImage",
                    Cut(Gzip(CeImage(kOsStart, 0x10000, {{kOsStart, Random(0x10000, 3)}})), 2000),
                    kDownloadError}),
    [](const auto& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------
// Record text

TEST_F(UpdateTest, RecordTextLandsInItsPartition) {
  // 0x9000 bytes land at the start of partition 0x1D, and the next 0x1000 bytes read erased. The
  // context records the partition index and the byte count.
  const Bytes data = Random(0x9000, 5);
  EXPECT_EQ(Flash(ToBytes(RecordText(0x1D, data)), 0x4, 2), 0);
  EXPECT_EQ(FlashAt(kSplash, data.size()), data);
  EXPECT_TRUE(Erased(kSplash + 0x9000, 0x1000));
  EXPECT_EQ(library_.context().partition_index, 0x1D);
  EXPECT_EQ(library_.context().bytes_written, data.size());
}

TEST_F(UpdateTest, TwoRecordTextImagesInOneBufferAreBothWritten) {
  const Bytes a = Random(0x100, 5), b = Random(0x80, 6);
  // Less than a record's worth after the last end record is the normal end.
  const std::string text = RecordText(0x1D, a) + RecordText(3, b) + "\r\n";
  EXPECT_EQ(Flash(ToBytes(text), 0x4, 2), 0);
  EXPECT_EQ(FlashAt(kSplash, a.size()), a);
  EXPECT_EQ(FlashAt(kAtFlashBase, b.size()), b);
}

// The header text is the partition index in two hex digits and the size in eight, here 0x1D and
// 0x100. After the address-break record, the data record at 0x30 lands at kSplash + 0x30. The 0x20
// bytes between the two 16-byte pieces stay erased.
TEST_F(UpdateTest, DataAfterAnAddressBreakLandsWhereItBelongs) {
  using namespace converters::image;
  const Bytes a = Random(16, 1), b = Random(16, 2);
  std::string text = Record(kRecordHeader, 0, "1D00000100") + Record(kRecordStartData, 0, "01");
  AppendRecord(text, kRecordHexData, 0, a.data(), a.size());
  text += Record(kRecordAddressBreak, 0, "00000020");
  AppendRecord(text, kRecordHexData, 0x30, b.data(), b.size());
  AppendRecord(text, kRecordEndFile, 0, nullptr, 0);
  EXPECT_EQ(Flash(ToBytes(text), 0x4, 2), 0);
  EXPECT_EQ(FlashAt(kSplash, 16), a);
  EXPECT_TRUE(Erased(kSplash + 16, 0x20)) << "the gap stays erased";
  EXPECT_EQ(FlashAt(kSplash + 0x30, 16), b);
}

struct BadTextCase {
  const char* name;
  std::string text;
  std::int32_t status;
};

class BadRecordText : public UpdateTest, public ::testing::WithParamInterface<BadTextCase> {};

// Every case is refused before erasing: the prefilled bytes stay, and neither bank counts an
// erase.
TEST_P(BadRecordText, FailsWithItsStatus) {
  const Bytes before = Random(16, 8);
  Prefill(kSplash, before);
  EXPECT_EQ(Flash(ToBytes(GetParam().text), 0x4, 2), GetParam().status);
  EXPECT_EQ(FlashAt(kSplash, 16), before)
      << "the whole text is read before its partition is erased";
  EXPECT_EQ(ErasesInEitherBank(), 0u);
}

// A header record whose text is the partition index followed by the size.
std::string Header(const char* index_size) {
  return Record(converters::image::kRecordHeader, 0, index_size);
}
// A type-0 data record carrying the bytes at a 16-bit address.
std::string Data(std::uint16_t address, const Bytes& bytes) {
  std::string text;
  converters::image::AppendRecord(text, 0, address, bytes.data(), bytes.size());
  return text;
}
const std::string kEnd = ":00000001FF\r\n";

// Flips the low bit of the last character before the first CR LF found from offset 20, so that
// record's checksum no longer matches.
std::string BadChecksum() {
  std::string text = Header("1D00000004") + Data(0, {1, 2, 3, 4}) + kEnd;
  text[text.find("\r\n", 20) - 1] ^= 1;
  return text;
}

// Size 0x50000 exceeds the 0x40000 the fixture gives partition 0x1D. Partition 5 is never placed
// in this fixture. Data at 0 and then at 4, after only two bytes, leaves a gap and gives
// kNotContiguous.
INSTANTIATE_TEST_SUITE_P(
    Images, BadRecordText,
    ::testing::Values(
        BadTextCase{"LargerThanItsPartition", Header("1D00050000") + Data(0, {1}) + kEnd,
                    kImageTooLarge},
        BadTextCase{"IndexOutsideTheTable", Header("2100000004") + Data(0, {1}) + kEnd,
                    kInvalidRecord},
        BadTextCase{"UnplacedPartition", Header("0500000004") + Data(0, {1}) + kEnd,
                    kInvalidRecord},
        BadTextCase{"NoHeader", Data(0, {1, 2}) + kEnd, kNotRecordText},
        BadTextCase{"BadDataChecksum", BadChecksum(), kBadChecksum},
        BadTextCase{"UnknownType", Header("1D00000004") + Record(0xA7, 0, "xx") + kEnd,
                    kBadRecordType},
        BadTextCase{"SecondHeader", Header("1D00000004") + Header("1D00000004") + kEnd,
                    kInvalidRecord},
        BadTextCase{"NotContiguous", Header("1D00000010") + Data(0, {1, 2}) + Data(4, {3}) + kEnd,
                    kNotContiguous},
        BadTextCase{"MissingEndRecord", Header("1D00000004") + Data(0, {1, 2, 3, 4}), kCantRead},
        BadTextCase{"DataBeyondThePartition",
                    Header("1D00000004") + Record(0xA3, 0, "0004") + Data(0, {1}) + kEnd,
                    kNotContiguous},
        BadTextCase{"WrongComment", Header("1D00000004") + Record(0xA2, 0, "hello") + kEnd,
                    kInvalidRecord},
        // After an end record only the next image's header may follow.
        BadTextCase{"SecondHeaderWithoutItsColon",
                    Header("1D00000004") + Data(0, {1, 2, 3, 4}) + kEnd + ";" +
                        Header("0300000004").substr(1) + Data(0, {5, 6, 7, 8}) + kEnd,
                    kNotRecordText},
        BadTextCase{"TextAfterTheEndRecord",
                    Header("1D00000004") + Data(0, {1, 2, 3, 4}) + kEnd + "garbage\r\n",
                    kNotRecordText}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(UpdateTest, BadLineAfterTheDataLeavesThePartitionAsItWas) {
  // 5000 bytes of good records, more than the write-behind buffer holds,
  // before the line that is no record.
  const Bytes data = Random(5000, 19);
  // 0x1388 is 5000, and the loop emits 25 data records of 200 bytes.
  std::string text = Header("1D00001388");
  for (std::size_t at = 0; at < data.size(); at += 200)
    text += Data(static_cast<std::uint16_t>(at), Bytes(data.begin() + at, data.begin() + at + 200));
  const Bytes old = Random(5000, 20);
  Prefill(kSplash, old);
  // The two bad lines are a non-hex length and a non-hex digit in the address. Each must give
  // kInvalidRecord, with the partition and the erase count unchanged.
  for (const std::string bad : {":ZZ000000\r\n", ":0400G000010203040A\r\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Flash(ToBytes(text + bad + kEnd), 0x4, 2), kInvalidRecord);
    EXPECT_EQ(FlashAt(kSplash, old.size()), old) << "refused before the partition was erased";
    EXPECT_EQ(ErasesInEitherBank(), 0u);
  }
}

TEST_F(UpdateTest, ExpansionOfA82RecordFollowsRepeatsAndModes) {
  using namespace converters::image;
  // The header declares 6 bytes, and the compressed record must expand to six 0x41 bytes. The
  // seventh byte stays erased.
  std::string text =
      Record(kRecordHeader, 0, "1D00000006") + Record(kRecordCompressed, 0, "|05A{41}") + kEnd;
  EXPECT_EQ(Flash(ToBytes(text), 0x4, 2), 0);
  EXPECT_EQ(FlashAt(kSplash, 7), (Bytes{0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0xFF}));
}

TEST_F(UpdateTest, PartitionAtTheFlashBaseOfAP30PartNeedsItsComment) {
  // The default board is a 0x881B part: no comment needed.
  EXPECT_EQ(Flash(ToBytes(Header("0300000004") + Data(0, {1, 2, 3, 4}) + kEnd), 0x4, 2), 0);
  machine_.driver_globals().Write(platform::device::hardware::driver_globals::kDevice, 2, 0x881A);
  // The chip itself is still the one on the board, so this only changes
  // what the boot loader reports, which is what the rule looks at.
  EXPECT_EQ(Flash(ToBytes(Header("0300000004") + Data(0, {1, 2, 3, 4}) + kEnd), 0x4, 2),
            kInvalidRecord);
  // The comment record carries p30 with its terminating zero byte. With it, the same partition-3
  // image is accepted and lands at the flash base.
  std::string comment = "p30";
  comment.push_back('\0');
  EXPECT_EQ(
      Flash(ToBytes(Header("0300000004") + Record(0xA2, 0, comment) + Data(0, {5, 6, 7, 8}) + kEnd),
            0x4, 2),
      0);
  EXPECT_EQ(FlashAt(kAtFlashBase, 4), (Bytes{5, 6, 7, 8}));
}

TEST_F(UpdateTest, LineEndOfTheHeaderFixesEveryOtherLineEnd) {
  // The loop drops the CR of every CR LF after the header's own. The header ends in CR LF and
  // every later record in LF alone, so the update must fail.
  std::string text = Header("1D00000004") + Data(0, {1, 2, 3, 4}) + kEnd;
  for (std::size_t at = text.find('\n') + 1; at != std::string::npos; at = text.find("\r\n", at))
    text.erase(at, 1);
  EXPECT_NE(Flash(ToBytes(text), 0x4, 2), 0) << "LF-only records after a CR LF header are misread";
}

TEST_F(UpdateTest, ProgressBandIsDrawnOnTheScreen) {
  const Bytes data = Random(0x8000, 5);
  EXPECT_EQ(Flash(ToBytes(RecordText(0x1D, data)), 0x4, 2), 0);
  // The bar is set back to 0 once the download is done, before the action.
  EXPECT_EQ(library_.display().last_percent(), 0u);
  // Row 315 lies just below the error bar's rows. Differing from the background at row 10 shows
  // that the progress band was drawn there.
  EXPECT_NE(Pixel(315, 5), Pixel(10, 10));
}

}  // namespace
}  // namespace flashlib::b

namespace flashlib::b {
namespace {

TEST_F(UpdateTest, PartitionSharingABlockKeepsItsNeighboursBytes) {
  // A partition that starts and ends inside one erase block.
  constexpr std::uint32_t kShared = 0xBC180100;
  PutPlatformPartition(machine_.partition_table().bytes(), 4, kShared, 0x1000);
  const Bytes below = Random(0x100, 1), above = Random(0x200, 2), data = Random(0x800, 3);
  Prefill(kShared - 0x100, below);
  Prefill(kShared + 0x1000, above);
  EXPECT_EQ(Flash(ToBytes(RecordText(4, data)), 0x4, 2), 0);
  EXPECT_EQ(FlashAt(kShared, data.size()), data);
  EXPECT_TRUE(Erased(kShared + 0x800, 0x800));
  EXPECT_EQ(FlashAt(kShared - 0x100, below.size()), below);
  EXPECT_EQ(FlashAt(kShared + 0x1000, above.size()), above);
}

TEST_F(UpdateTest, WriteFailureBehindTheRecordTextBufferIsMinus10) {
  // kSplash - kAtFlashBase is partition 0x1D's bank offset, so the partition's first 0x1000 bytes
  // fail to program. The write of the buffered record data fails, and kHexWriteFailed is both
  // returned and put in dwResult.
  Inject({FlashFault::Kind::kProgramError, kSplash - kAtFlashBase, 0x1000});
  EXPECT_EQ(Flash(ToBytes(RecordText(0x1D, Random(0x2000, 4))), 0x4, 2), kHexWriteFailed);
  EXPECT_EQ(request_.dwResult, kHexWriteFailed);
}

}  // namespace
}  // namespace flashlib::b

namespace flashlib::b {
namespace {

struct PartitionCase {
  const char* name;
  std::uint32_t start_value;
  std::uint32_t units;
  std::uint16_t flags;
  std::uint8_t shift;
  std::uint32_t start;
  std::uint32_t size;
};

class PartitionTableEntry : public ::testing::TestWithParam<PartitionCase> {};

TEST_P(PartitionTableEntry, StartAndSizeFollowTheFlags) {
  const PartitionCase& c = GetParam();
  Bytes table(kPartitionTableBytes, 0xFF);
  // The table is all 0xFF except one 64-byte entry at 64 * 6. It holds the start value at +32 and
  // size units at +36, both little-endian, flags at +40 and the shift at +48. The table is
  // converted against the flash base 0x9C000000.
  const std::size_t at = 64 * (5 + 1);  // platform entry 6 is library entry 5
  for (int b = 0; b < 4; ++b)
    table[at + 32 + b] = static_cast<std::uint8_t>(c.start_value >> (8 * b));
  for (int b = 0; b < 4; ++b) table[at + 36 + b] = static_cast<std::uint8_t>(c.units >> (8 * b));
  table[at + 40] = static_cast<std::uint8_t>(c.flags);
  table[at + 41] = static_cast<std::uint8_t>(c.flags >> 8);
  table[at + 48] = c.shift;
  PartitionEntry entries[kPartitionEntries];
  ConvertPartitionTable(table, 0x9C000000, entries);
  EXPECT_EQ(entries[5].index, 5);
  EXPECT_EQ(entries[5].start, c.start);
  EXPECT_EQ(entries[5].size, c.size);
  EXPECT_EQ(entries[32].start, 0xFFFFFFFFu) << "entry 32 is never read";
}

// Size is units << shift: 4 << 16 = 0x40000 and 2 << 18 = 0x80000. With flags 0x10 the start value
// is used as given. 0x2F01 with flag 0x02 and 0x8003 with none give 0xBC040000 and 0xBC0C0000, one
// and three 0x40000 steps above 0xBC000000. 0x0003 without a flag is unplaced. A shift of 32, or a
// start plus size past 4 GB, gives size 0.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PartitionTableEntry,
    ::testing::Values(PartitionCase{"Absolute", 0xBC100000, 4, 0x10, 16, 0xBC100000, 0x40000},
                      PartitionCase{"InUnits", 0x2F01, 2, 0x02, 18, 0xBC040000, 0x80000},
                      PartitionCase{"FromTheFlashBase", 0x8003, 1, 0x00, 18, 0xBC0C0000, 0x40000},
                      PartitionCase{"NoStartBit", 0x0003, 1, 0x00, 18, 0xFFFFFFFF, 0},
                      PartitionCase{"ShiftTooLarge", 0xBC100000, 4, 0x10, 32, 0xBC100000, 0},
                      PartitionCase{"PastFourGigabytes", 0xFFFF0000, 0x20000, 0x10, 0, 0xFFFFFFFF,
                                    0}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace flashlib::b

namespace flashlib::b {
namespace {

struct HeapCase {
  const char* name;
  std::size_t heap;  // bytes the private heap holds
  int format;        // 0 record text, 1 small gzip, 2 gzip that needs zlib's window
  std::int32_t status;
};

class SmallPrivateHeap : public UpdateTest, public ::testing::WithParamInterface<HeapCase> {};

// The private heap is created after the buffer table, with kReserve plus the case's bytes. The
// work buffers the update asks for must come from what is left, and a shortfall must come back as
// a status in both places.
TEST_P(SmallPrivateHeap, WorkBufferThatDoesNotFitIsAStatusNotACrash) {
  const HeapCase& c = GetParam();
  const Bytes data = Random(c.format == 2 ? 0x20000 : 0x100, 1);
  const auto length = static_cast<std::uint32_t>(data.size());
  const Bytes image = c.format == 0 ? ToBytes(RecordText(0x1D, data))
                                    : Gzip(CeImage(kOsStart, length, {{kOsStart, data}}));
  common::LARGE_BUFFER_ENTRY* table =
      library_.AllocateLargeBuffer(static_cast<std::uint32_t>(image.size()));
  ASSERT_NE(table, nullptr);
  ASSERT_TRUE(library_.heap().Create(PrivateHeap::kReserve + c.heap));
  FillLargeBuffer(table, image.data(), image.size());
  common::LARGE_BUFFER_INFO info{static_cast<std::uint32_t>(image.size()), table};
  request_ = {7, 0x4, kUntouched, &info};
  EXPECT_EQ(library_.FlashUpdate(&request_), c.status);
  EXPECT_EQ(request_.dwResult, c.status);
  library_.FreeLargeBuffer(table);
}

// Record text needs an expansion buffer and a write-behind buffer: 0x1000 holds neither, 0x4000
// only the first, 0x6000 both. Gzip needs room for zlib, and the 128 KB image needs room for its
// window as well; 0x10000 is enough.
INSTANTIATE_TEST_SUITE_P(Heaps, SmallPrivateHeap,
                         ::testing::Values(HeapCase{"NoExpansionBuffer", 0x1000, 0, kNoWorkBuffer},
                                           HeapCase{"NoWriteBehindBuffer", 0x4000, 0, kNoHexBuffer},
                                           HeapCase{"RecordTextFits", 0x6000, 0, 0},
                                           HeapCase{"NoRoomForZlib", 0x2000, 1, kNoWorkBuffer},
                                           HeapCase{"NoRoomForTheWindow", 0x3000, 2, kNoWorkBuffer},
                                           HeapCase{"GzipFits", 0x10000, 2, 0}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace flashlib::b

// ---------------------------------------------------------------------------
// Power-micro firmware and battery data through FlashUpdate

namespace flashlib::b {
namespace {

// Screen dumps go to ROMLIFT_BINARY_DIR when it is set, otherwise to the test temp dir. The
// screens/flashlib folder under it is created if missing.
std::filesystem::path ScreenDump(const std::string& name) {
  const char* binary = std::getenv("ROMLIFT_BINARY_DIR");
  const std::filesystem::path folder =
      std::filesystem::path(binary ? binary : ::testing::TempDir()) / "screens" / "flashlib";
  std::filesystem::create_directories(folder);
  return folder / (name + ".png");
}

// A 16 KB firmware (the board's default part) with its marker and checksum.
Bytes PowerMicroFirmware() {
  Bytes firmware = Random(16384, 21);
  std::fill(firmware.begin() + 4096, firmware.begin() + 4096 + 256, 0xFF);  // two empty pages
  firmware[258] = 2;
  firmware[1] = 0;
  std::uint8_t sum = 0;
  for (auto b : firmware) sum = static_cast<std::uint8_t>(sum + b);
  firmware[1] = static_cast<std::uint8_t>(0x100 - sum);
  return firmware;
}

// Battery data for the board's default battery (part 21001xx).
Bytes BatteryData() {
  Bytes data = Random(256, 22);
  data[1] = 4;
  const std::uint32_t part = 2100142;
  for (int i = 0; i < 4; ++i) data[2 + i] = static_cast<std::uint8_t>(part >> (8 * i));
  data[0] = 0;
  std::uint8_t sum = 0;
  for (int i = 0; i < 156; ++i) sum = static_cast<std::uint8_t>(sum + data[i]);
  data[0] = static_cast<std::uint8_t>(0x100 - sum);
  return data;
}

struct SpecialCase {
  const char* name;
  std::uint32_t mask;
  std::uint32_t format;  // 1 CE .bin, 2 record text, 4 gzip
};

class SpecialUpdate : public UpdateTest, public ::testing::WithParamInterface<SpecialCase> {
 protected:
  // Wraps the payload in the case's format: a CE image at 0x80000000, the same image gzipped, or
  // record text for partition 3 (firmware) or 12 (battery).
  Bytes Packed(const Bytes& payload) {
    const std::uint32_t start = 0x80000000;
    const auto size = static_cast<std::uint32_t>(payload.size());
    const Bytes ce = CeImage(start, size, {{start, payload}});
    switch (GetParam().format) {
      case 2:
        return ToBytes(RecordText(GetParam().mask == 0x8 ? 3 : 12, payload));
      case 4:
        return Gzip(ce);
      default:
        return ce;
    }
  }
};

TEST_P(SpecialUpdate, ProgramsFromTheRamBufferWithInterruptsOffAndLeavesTheRebootToTheClient) {
  const bool firmware = GetParam().mask == kMaskPowerMicro;
  const Bytes payload = firmware ? PowerMicroFirmware() : BatteryData();
  auto& micro = machine_.power_micro();
  const Bytes battery_before = micro.battery();
  // The boot-kind byte is preset to 0x5A, so the later cold boot shows whether it was rewritten.
  machine_.driver_globals().Write(kBootKindOffset, 1, 0x5A);
  std::vector<std::string> violations;
  machine_.interrupts().SetViolationHandler(
      [&](std::string_view what) { violations.emplace_back(what); });
  bool on_during_update = false;
  bool dumped = false;
  // Runs for each word the power micro receives. It notes whether interrupts were ever on, and the
  // first time progress reaches 50 percent it dumps the screen and checks a bar pixel.
  micro.set_observer([&](std::uint32_t) {
    on_during_update = on_during_update || machine_.interrupts().Enabled();
    if (!dumped && library_.display().last_percent() >= 50) {
      dumped = true;
      machine_.frame_buffer().DumpPng(
          ScreenDump(std::string("special-") + GetParam().name + "-50"));
      EXPECT_EQ(Pixel(307, 60), 0x086Du) << "the bar is not half filled";
    }
  });
  const std::uint64_t start = machine_.clock().NowNs();

  ASSERT_EQ(Flash(Packed(payload), GetParam().mask), 0);
  micro.set_observer({});
  EXPECT_EQ(request_.dwResult, 0);
  EXPECT_TRUE(dumped);
  EXPECT_FALSE(on_during_update);
  EXPECT_TRUE(violations.empty()) << violations.front();
  EXPECT_TRUE(resets_.empty());
  EXPECT_EQ(QueryPostUpdateAction(GetParam().mask),
            firmware ? common::kActionColdBootAtEnd : common::kActionNone);
  EXPECT_TRUE(micro.monitoring());
  if (firmware) {
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), micro.flash().begin()));
    EXPECT_EQ(micro.fuse_words().size(), 2u);
    // Two 10 ms waits for each of 8064 words: minutes of terminal time.
    EXPECT_GT(machine_.clock().NowNs() - start, 160ull * 1'000'000'000);
    // Firmware programming removes handle 4, the SPI driver; battery data leaves every driver
    // loaded.
    EXPECT_NE(std::find(devices_.deregistered.begin(), devices_.deregistered.end(), 4u),
              devices_.deregistered.end());
  } else {
    // Bytes 15 to 159 come from the payload, while bytes 6 to 14 keep the micro's previous values.
    EXPECT_TRUE(
        std::equal(payload.begin() + 15, payload.begin() + 160, micro.battery().begin() + 15));
    EXPECT_TRUE(std::equal(battery_before.begin() + 6, battery_before.begin() + 15,
                           micro.battery().begin() + 6));
    EXPECT_TRUE(devices_.deregistered.empty()) << "the SPI driver stays for the battery";
  }
  EXPECT_EQ(library_.power_micro_route(), firmware);

  // The client's cold boot afterwards: through the link and with the boot
  // kind byte after a firmware update, straight into the data register after
  // a battery update.
  const std::size_t words_before = micro.received().size();
  EXPECT_EQ(library_.FlashColdBoot(), 0);  // the test's reset hook returns
  EXPECT_EQ(resets_.size(), 5u);
  const std::vector<std::uint32_t> words(
      micro.received().begin() + static_cast<std::ptrdiff_t>(words_before), micro.received().end());
  // Five cold reset words in every case. After firmware each reset also sends a 0x20000000 query
  // and clears the boot-kind byte to 0. After battery data neither happens, and the byte keeps
  // 0x5A.
  EXPECT_EQ(std::count(words.begin(), words.end(), kColdResetWord), 5);
  EXPECT_EQ(std::count(words.begin(), words.end(), 0x20000000u), firmware ? 5 : 0) << "queries";
  EXPECT_EQ(machine_.driver_globals().Read(kBootKindOffset, 1), firmware ? 0u : 0x5Au);
  EXPECT_EQ(micro.reset_requests().size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Images, SpecialUpdate,
                         ::testing::Values(SpecialCase{"FirmwareCeImage", 0x8, 1},
                                           SpecialCase{"FirmwareRecordText", 0x8, 2},
                                           SpecialCase{"FirmwareGzip", 0x8, 4},
                                           SpecialCase{"BatteryCeImage", 0x1000, 1},
                                           SpecialCase{"BatteryRecordText", 0x1000, 2},
                                           SpecialCase{"BatteryGzip", 0x1000, 4}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(UpdateTest, FirmwareFailureAfterTheEraseIsReportedWithoutAReboot) {
  // The micro refuses after its erase. Status 1 comes back in dwResult too, and no reset follows.
  machine_.power_micro().faults().refuse_after_erase = 1000;
  const Bytes firmware = PowerMicroFirmware();
  EXPECT_EQ(Flash(CeImage(0x80000000, 16384, {{0x80000000, firmware}}), 0x8), 1);
  EXPECT_EQ(request_.dwResult, 1);
  EXPECT_TRUE(resets_.empty());
}

TEST_F(UpdateTest, BatteryFailureIsReturnedAsItsStatus) {
  Bytes data = BatteryData();
  // Changing byte 1 after the checksum was set makes the data fail with status 8, and monitoring
  // is running again afterwards.
  data[1] = 5;
  EXPECT_EQ(Flash(CeImage(0x80000000, 256, {{0x80000000, data}}), 0x1000), 8);
  EXPECT_TRUE(machine_.power_micro().monitoring());
}

TEST(BluetoothExports, MessagesGoToTheKernelDebugOutputAndTheWaitsSleep) {
  Machine machine({}, {});
  FakeRegistry registry;
  std::string debug;
  Library library(machine, registry, [&](std::string_view text) { debug += text; });
  const std::uint64_t start = machine.clock().NowNs();
  // BlueToothDnld(1) prints its entry and enable messages, waits at least a simulated second and
  // leaves bits 1:0 at 01. BlueToothReset is then called with interrupts off, and its sleep must
  // raise a violation.
  EXPECT_EQ(library.BlueToothDnld(1), 1u);
  EXPECT_EQ(debug, "+BlueToothDnld\r\n-BlueToothDnldEnable\r\n");
  EXPECT_GE(machine.clock().NowNs() - start, 1'000'000'000ull);
  EXPECT_EQ(machine.bluetooth().value() & 0x3, 0x1u) << "download mode: bit 1 clear, bit 0 set";
  // A sleep gives the processor away, which interrupts must allow.
  std::vector<std::string> violations;
  machine.interrupts().SetViolationHandler(
      [&](std::string_view what) { violations.emplace_back(what); });
  machine.interrupts().Disable();
  EXPECT_EQ(library.BlueToothReset(), 1u);
  machine.interrupts().Enable();
  EXPECT_FALSE(violations.empty());
}

}  // namespace
}  // namespace flashlib::b
