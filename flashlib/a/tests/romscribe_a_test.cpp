// RomScribe-a on the older simulated board: board control register 1 and
// its mutex, the reset sequence and marker bytes, the 64 KB erase steps of
// the first 256 KB, and the older reading of record text, each case checked
// on the flash contents and on what the board saw.
#include "flashlib/a/romscribe_a.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "flashlib/large_buffer.h"
#include "flashlib/status.h"
#include "flashlib/tests/image_builders.h"
#include "platform/device/hardware/machine.h"

namespace flashlib::a {
namespace {

using namespace flashlib::testing;
using platform::device::hardware::BoardKind;
using platform::device::hardware::BoardRegisterWrite;
using platform::device::hardware::HardwareProfile;
using platform::device::hardware::Machine;

// The flash bank's base; At and Fill turn a flash address into an offset into chip 0's contents by
// clearing bit 29 and subtracting this.
constexpr std::uint32_t kBank = 0x80000000;
constexpr std::uint32_t kFlash = 0xA0000000;  // uncached alias, region 1 (64 KB blocks)
constexpr std::uint32_t kImageStart = 0xA0200000;
constexpr std::uint32_t kPartition = 4;
constexpr std::uint32_t kSplashMask = 0x4;

// Every read succeeds whatever the key: 240 for CxScreen, 320 for CyScreen and 16 for any other
// name, while KeyExists knows only the one display driver key.
class FakeRegistry : public RegistryReader {
 public:
  bool KeyExists(std::string_view key) override { return key == "Drivers\\Display\\Intel"; }
  Dword ReadDword(std::string_view, std::string_view name) override {
    if (name == "CxScreen") return {true, 240, 0};
    if (name == "CyScreen") return {true, 320, 0};
    return {true, 16, 0};
  }
};

// The named mutex of the platform's drivers, as the test wants it to behave.
class FakeMutexes : public NamedMutexes {
 public:
  enum class Mode { kFree, kHeld, kCannotOpen };
  // Counts itself in open_handles for its lifetime, so a test sees 0 again only once the library
  // has destroyed every handle it opened.
  class FakeHandle : public Handle {
   public:
    explicit FakeHandle(FakeMutexes& owner) : owner_(owner) { ++owner_.open_handles; }
    ~FakeHandle() override { --owner_.open_handles; }
    // Records the timeout asked for; in kHeld mode the wait fails as a timeout would and the mutex
    // is not marked taken.
    bool Wait(std::uint32_t ms) override {
      owner_.waited_ms = ms;
      if (owner_.mode == Mode::kHeld) return false;
      owner_.taken = true;
      return true;
    }
    void Release() override {
      owner_.taken = false;
      ++owner_.releases;
    }

   private:
    FakeMutexes& owner_;
  };

  // Every name asked for is recorded, even when opening fails; kCannotOpen reports error 5 through
  // error and gives no handle.
  std::unique_ptr<Handle> Open(std::string_view name, std::uint32_t* error) override {
    opened.emplace_back(name);
    if (mode == Mode::kCannotOpen) {
      *error = 5;
      return nullptr;
    }
    return std::make_unique<FakeHandle>(*this);
  }

  Mode mode = Mode::kFree;
  std::vector<std::string> opened;
  int open_handles = 0;
  int releases = 0;
  bool taken = false;
  std::uint32_t waited_ms = 0;
};

// Each test starts with partition kPartition in the boot loader's table at kImageStart, 0x40000
// bytes long, and ends by checking that the library left interrupts enabled.
class RomScribeA : public ::testing::Test {
 protected:
  explicit RomScribeA(HardwareProfile profile = HardwareProfile::ForBoard(BoardKind::kA))
      : machine_({}, std::move(profile)) {
    PutPartition(machine_.partition_table().bytes(), kPartition, kImageStart, 0x40000);
  }
  ~RomScribeA() override { EXPECT_TRUE(machine_.interrupts().Enabled()) << "interrupts left off"; }

  // Hands image to FlashUpdate as a caller does, through a large-buffer table sized to it, and
  // frees the table whatever the status; request_ is a member so a test can read what FlashUpdate
  // left in it.
  std::int32_t Flash(const Bytes& image, std::uint32_t mask = kSplashMask) {
    common::LARGE_BUFFER_ENTRY* table =
        library_.AllocateLargeBuffer(static_cast<std::uint32_t>(image.size()));
    EXPECT_NE(table, nullptr);
    EXPECT_TRUE(FillLargeBuffer(table, image.data(), image.size()));
    common::LARGE_BUFFER_INFO info{static_cast<std::uint32_t>(image.size()), table};
    request_ = {7, mask, 0x5A5A, &info};
    const std::int32_t status = library_.FlashUpdate(&request_);
    library_.FreeLargeBuffer(table);
    return status;
  }
  // Reads n bytes of chip 0 at a cached or uncached flash address: 0xA0200000 loses bit 29 to
  // become 0x80200000, and minus kBank gives offset 0x200000.
  Bytes At(std::uint32_t address, std::size_t n) {
    const auto all = machine_.flash(0).contents();
    const std::uint32_t at = (address & ~0x20000000u) - kBank;
    return {all.begin() + at, all.begin() + at + n};
  }
  // Presets chip 0's contents at a flash address, mapped as in At, so a test can see what an
  // update erases or keeps.
  void Fill(std::uint32_t address, const Bytes& bytes) {
    machine_.flash(0).Fill((address & ~0x20000000u) - kBank, bytes);
  }
  std::uint32_t Shadow() { return machine_.bus().Read32(kControlShadow); }

  Machine machine_;
  FakeRegistry registry_;
  FakeMutexes mutexes_;
  std::vector<std::string> debug_;
  // Declared after the machine, the fakes and debug_ so those are built before the library takes
  // them; each debug text the library writes lands in debug_ as one string.
  Library library_{
      machine_,
      {&registry_, nullptr, nullptr, [this](std::string_view text) { debug_.emplace_back(text); }},
      &mutexes_};
  common::FLASH_UPDATE_REQUEST request_{};
};

// ---------------------------------------------------------------------------
// Board control register 1

struct ControlCase {
  const char* name;
  std::uint32_t set, clear;
  bool skip_mutex;
  FakeMutexes::Mode mutex;
  std::uint32_t result;
  std::uint32_t shadow_after;  // from 0x00F00002
  const char* message;         // written to the debug output, or ""
};

class ControlRegister : public RomScribeA, public ::testing::WithParamInterface<ControlCase> {};

// Each case starts from the shadow 0x00F00002; an accepted update writes its new value once to
// register 1 and into the shadow, a refused one changes neither.
TEST_P(ControlRegister, ChangesTheRegisterOnlyWhenAllowed) {
  const ControlCase& c = GetParam();
  machine_.bus().Write32(kControlShadow, 0x00F00002);
  mutexes_.mode = c.mutex;
  EXPECT_EQ(library_.set_BCRVal1(c.set, c.clear, c.skip_mutex), c.result);
  EXPECT_EQ(Shadow(), c.shadow_after);
  const auto& writes = machine_.register_writes();
  if (c.result == 1) {
    EXPECT_EQ(writes, (std::vector<BoardRegisterWrite>{{kControlRegister1, c.shadow_after}}));
  } else {
    EXPECT_TRUE(writes.empty()) << "a refused update writes nothing";
  }
  EXPECT_EQ(mutexes_.open_handles, 0) << "the mutex handle is closed after use";
  EXPECT_FALSE(mutexes_.taken) << "a taken mutex is released";
  if (c.skip_mutex) {
    EXPECT_TRUE(mutexes_.opened.empty());
  } else if (c.result == 1 || c.mutex == FakeMutexes::Mode::kHeld) {
    EXPECT_EQ(mutexes_.opened, std::vector<std::string>{"K27_BcR1"});
    EXPECT_EQ(mutexes_.waited_ms, 1000u);
  }
  // An empty message means the case does not check the debug output.
  if (*c.message) {
    ASSERT_FALSE(debug_.empty());
    EXPECT_EQ(debug_.back(), c.message);
  }
}

// For example 0x00F00002 | 0x10001 gives 0x00F10003 even with the mutex held, since skip_mutex
// bypasses it, and 0x00F00002 & ~0x00F00001 gives 0x00000002; refused values are printed in hex,
// so set 0x10 shows as 10.
INSTANTIATE_TEST_SUITE_P(
    Updates, ControlRegister,
    ::testing::Values(
        ControlCase{"SetBitZero", 1, 0, false, FakeMutexes::Mode::kFree, 1, 0x00F00003, ""},
        ControlCase{"ClearWithHighBits", 0, 0x00F00001, false, FakeMutexes::Mode::kFree, 1,
                    0x00000002, ""},
        ControlCase{"SkipTheMutex", 0x10001, 0, true, FakeMutexes::Mode::kHeld, 1, 0x00F10003, ""},
        ControlCase{"SetSixteenIsRefused", 0x10, 0, false, FakeMutexes::Mode::kFree, 0, 0x00F00002,
                    "Wrong Parameter in set_BCRVal1.. 10 0\r\n"},
        ControlCase{"LowBitsNotExactlyOne", 3, 0, false, FakeMutexes::Mode::kFree, 0, 0x00F00002,
                    "Wrong Parameter in set_BCRVal1.. 3 0\r\n"},
        ControlCase{"MutexCannotBeOpened", 1, 0, false, FakeMutexes::Mode::kCannotOpen, 0,
                    0x00F00002, "Error 5 in BCR1 CreateMutex\r\n"},
        ControlCase{"MutexWaitRunsOut", 1, 0, false, FakeMutexes::Mode::kHeld, 0, 0x00F00002, ""}),
    [](const auto& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------
// Reboots

const std::vector<BoardRegisterWrite> kResetSequence = {
    {kControlRegister1, 0x00F00002 & ~0x4000001u},
    {kControlRegister1, 0x00F00002 & ~0x4000001u & ~0x1000001u},
    {0xB0E00054, 0x0},
    {0xB0F0001C, 0x0},
    {0xB0E00024, 2},
    {0xB0E0000C, 0x2},
    {0xB0F0001C, 0x10},
    {0xB0E0000C, 0x0},
    {0xB0E00054, 0x4},
};

// Cold and warm boot must write the same register sequence; only the cold boot also leaves the
// marker word.
TEST_F(RomScribeA, ColdBootWritesTheMarkersAndRunsTheResetSequence) {
  machine_.bus().Write32(kControlShadow, 0x00F00002);
  EXPECT_EQ(library_.FlashColdBoot(), 0) << "it returns only when the reset did not happen";
  EXPECT_EQ(machine_.register_writes(), kResetSequence);
  EXPECT_EQ(machine_.resets(), std::vector<std::string>{"board reset"});
  EXPECT_EQ(machine_.bus().Read32(0xA800080C), 0xA5A50001u);  // 1 at 0C, 0 at 0D, 0xA5 at 0E and 0F
  EXPECT_TRUE(mutexes_.opened.empty()) << "the reset sequence takes no mutex";
}

TEST_F(RomScribeA, WarmBootRunsTheSequenceWithoutMarkers) {
  machine_.bus().Write32(kControlShadow, 0x00F00002);
  EXPECT_EQ(library_.FlashWarmBoot(), 0);
  EXPECT_EQ(machine_.register_writes(), kResetSequence);
  // After a warm boot the marker word stays 0.
  EXPECT_EQ(machine_.bus().Read32(0xA800080C), 0u);
}

// An update with region mask 0x1 into partition 1 writes the image and returns kRebootReturned,
// since the simulated reset comes back to the caller; the machine logs two board resets.
TEST_F(RomScribeA, OperatingSystemImageResetsTheBoardAfterWriting) {
  const Bytes data = Random(3000, 1);
  PutPartition(machine_.partition_table().bytes(), 1, 0xA0040000, 0x100000);
  EXPECT_EQ(Flash(CeImage(0xA0040000, 0x40000, {{0xA0040000, data}}), 0x1), kRebootReturned);
  EXPECT_EQ(At(0xA0040000, data.size()), data);
  EXPECT_EQ(machine_.resets(), (std::vector<std::string>{"board reset", "board reset"}));
}

// ---------------------------------------------------------------------------
// Erasing and writing

TEST_F(RomScribeA, EraseAcrossTheFirstQuarterMegabyteStepsBy64KAndKeepsItsNeighbours) {
  // The heap and the flash driver are set up directly, without FlashUpdate, so only EraseRange's
  // own erases are counted.
  ASSERT_TRUE(library_.heap().Create());
  ASSERT_TRUE(library_.InitializeFlash());
  const Bytes below = Random(0x10000, 2), above = Random(0x10000, 3);
  Fill(kFlash, below);                         // [0, 64 KB): outside the range
  Fill(kFlash + 0x10000, Random(0x60000, 4));  // the range
  Fill(kFlash + 0x70000, above);               // shares the chip block erased last
  // The range 0x10000 to 0x70000 is 0x60000 / 0x10000 = 6 blocks of 64 KB, each erased on both
  // chips: 12 block erases.
  EXPECT_EQ(library_.flash().EraseRange(kFlash + 0x10000, 0x60000), 0);
  EXPECT_EQ(machine_.flash(0).stats().block_erases, 2 * 6u)
      << "64 KB steps throughout, both chips each";
  // The 64 KB on each side come through unchanged while the range itself reads back all 0xFF.
  EXPECT_EQ(At(kFlash, below.size()), below);
  EXPECT_EQ(At(kFlash + 0x70000, above.size()), above);
  const Bytes range = At(kFlash + 0x10000, 0x60000);
  EXPECT_TRUE(std::all_of(range.begin(), range.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

// The 16 bytes at 0x30000 lie past the 20000-byte image but inside the 0x40000-byte partition;
// finding them 0xFF shows the whole partition is erased, not only the part written.
TEST_F(RomScribeA, RecordTextErasesItsPartitionAtTheHeader) {
  const Bytes data = Random(20000, 5);
  Fill(kImageStart + 0x30000, Random(16, 6));  // inside the partition, past the image
  EXPECT_EQ(Flash(ToBytes(RecordText(kPartition, data))), 0);
  EXPECT_EQ(At(kImageStart, data.size()), data);
  EXPECT_EQ(At(kImageStart + 0x30000, 16), Bytes(16, 0xFF));
}

// The boot loader's entry for the partition in each form it may be written
// in; this board knows no multiplied form, so such an entry is read as a
// relative one (a multiplied reading would place it at 0x08200000, outside
// the flash).
struct StartFormCase {
  const char* name;
  std::uint32_t start_value, units;
  std::uint16_t flags;
  std::uint8_t unit_shift;
};

class PartitionStartForms : public RomScribeA,
                            public ::testing::WithParamInterface<StartFormCase> {};

TEST_P(PartitionStartForms, RecordTextLandsAtThePartitionsStart) {
  const StartFormCase& c = GetParam();
  auto& table = machine_.partition_table().bytes();
  // Entry n of the table is 64 bytes at 64 * (n + 1), so partition 4 starts at byte 320; start,
  // units and flags go little-endian at 32, 36 and 40, the unit shift at 48.
  const std::size_t at = 64 * (kPartition + 1);
  auto put = [&](std::size_t offset, std::uint32_t value, unsigned width) {
    for (unsigned b = 0; b < width; ++b)
      table[at + offset + b] = static_cast<std::uint8_t>(value >> (8 * b));
  };
  put(32, c.start_value, 4);
  put(36, c.units, 4);
  put(40, c.flags, 2);
  table[at + 48] = c.unit_shift;
  const Bytes data = Random(5000, 20);
  EXPECT_EQ(Flash(ToBytes(RecordText(kPartition, data))), 0);
  EXPECT_EQ(At(kImageStart, data.size()), data);
}

// Each form places the partition at kImageStart: 0x20 shifted by 16 and 0x200 shifted by 12 both
// give 0x200000, kImageStart's offset from kFlash, and 4 << 16 and 0x40 << 12 both give the
// 0x40000 size.
INSTANTIATE_TEST_SUITE_P(RomScribeA, PartitionStartForms,
                         ::testing::Values(StartFormCase{"Absolute", kImageStart, 0x40000, 0x10, 0},
                                           StartFormCase{"Relative", 0x8000 | 0x20, 4, 0, 16},
                                           StartFormCase{"MultipliedReadAsRelative", 0x8000 | 0x200,
                                                         0x40, 0x2, 12}),
                         [](const auto& test) { return std::string(test.param.name); });

// A type 0xA2 record among the image's records must neither stop the update nor change what is
// written.
TEST_F(RomScribeA, CommentRecordsAreSkippedUnexamined) {
  std::string comment = Record(0xA2, 0, "any text");
  comment[comment.size() - 3] ^= 1;  // a wrong checksum is not looked at either
  const Bytes data = Random(4000, 7);
  EXPECT_EQ(Flash(ToBytes(RecordText(kPartition, data, comment))), 0);
  EXPECT_EQ(At(kImageStart, data.size()), data);
}

// A plain data record of 0xAB bytes, its length written in either case.
std::string LengthInCase(bool lower) {
  // The same seed gives the same bytes, so UpperCaseRecordHeadIsRead rebuilds the expected data
  // with Random(0xAB, 8).
  const Bytes data = Random(0xAB, 8);
  std::string text = RecordText(kPartition, {});  // header, start and end records
  const std::string end = Record(0x01, 0, "");
  // Drops the end record, taken to be exactly what Record(0x01, 0, "") returns, so the hand-built
  // record goes before it.
  text.resize(text.size() - end.size());
  std::string record = Record(0x00, 0, "");
  std::string hex;
  // The checksum covers the length byte 0xAB, the zero address and type, which add nothing, and
  // each data byte; the two's complement is kept to 8 bits, so a sum ending in 0x00 gives 00, not
  // 100.
  std::uint32_t sum = 0xAB;
  char pair[3];
  for (std::uint8_t b : data) {
    std::snprintf(pair, sizeof pair, "%02X", b);
    hex += pair;
    sum += b;
  }
  std::snprintf(pair, sizeof pair, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
  // Reuses whatever line ending Record puts after a record.
  const std::string line_end = record.substr(record.find_last_not_of("\r\n") + 1);
  // Only the length field differs between the two forms; address, type, data and checksum digits
  // are upper case in both.
  record = std::string(lower ? ":ab000000" : ":AB000000") + hex + pair + line_end;
  return text + record + end;
}

TEST_F(RomScribeA, LowerCaseRecordHeadIsRefused) {
  EXPECT_EQ(Flash(ToBytes(LengthInCase(true))), kInvalidRecord);
}

TEST_F(RomScribeA, UpperCaseRecordHeadIsRead) {
  EXPECT_EQ(Flash(ToBytes(LengthInCase(false))), 0);
  EXPECT_EQ(At(kImageStart, 0xAB), Random(0xAB, 8));
}

// ---------------------------------------------------------------------------
// Exports without hardware, and the initialisation

TEST_F(RomScribeA, BluetoothExportsDoNothing) {
  EXPECT_EQ(library_.BlueToothDnld(0), 1u);
  EXPECT_EQ(library_.BlueToothDnld(7), 1u);
  EXPECT_EQ(library_.BlueToothReset(), 1u);
  EXPECT_TRUE(machine_.register_writes().empty());
}

TEST_F(RomScribeA, TheLargestTableSizeIsRefused) {
  // A size this close to the uint32 limit gets no table at all.
  EXPECT_EQ(library_.AllocateLargeBuffer(0xFFFFFFF8u), nullptr);
}

class UnknownChipA : public RomScribeA {
 protected:
  // Board a's profile with only its flash device id changed, so the library meets a chip it does
  // not expect.
  static HardwareProfile Profile() {
    HardwareProfile profile = HardwareProfile::ForBoard(BoardKind::kA);
    profile.flash_device = 0x881B;  // a part of the other boards
    return profile;
  }
  UnknownChipA() : RomScribeA(Profile()) {}
};

// Initialisation fails before anything is erased: FlashUpdate returns kInitFailed, the request's
// result keeps the 0x5A5A Flash put there, and the debug output names the problem.
TEST_F(UnknownChipA, FailsTheInitialisationAndSaysWhy) {
  EXPECT_EQ(Flash(CeImage(kImageStart, 0x40000, {{kImageStart, Random(64, 9)}})), kInitFailed);
  EXPECT_EQ(request_.dwResult, 0x5A5A);
  EXPECT_NE(
      std::find(debug_.begin(), debug_.end(), "!!! WRONG FLASH DevID from Driver_Globals!!!\r\n"),
      debug_.end());
  EXPECT_EQ(machine_.flash(0).stats().block_erases, 0u);
}

}  // namespace
}  // namespace flashlib::a
