// The NOR driver of RomScribe-b against the chip model: every case checks the
// result and what the flash holds afterwards.
#include "flashlib/b/romscribe_b.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "flashlib/status.h"
#include "platform/device/hardware/interrupts.h"

namespace flashlib::b {
namespace {

using platform::device::hardware::FlashFault;
using platform::device::hardware::HardwareProfile;
using platform::device::hardware::InterruptsOff;
using platform::device::hardware::Machine;
using platform::device::hardware::NorFlashBank;

// Tests address the flash through this alias. Flash() and Put() subtract it to get a byte offset
// into the bank model, so kFlash + 0x40000 is bank offset 0x40000. It differs from the board's
// 0x9C000000 base only in bit 29.
constexpr std::uint32_t kFlash = 0xBC000000;  // uncached alias of the flash base
// 16 MB: the size of the single bank BoardWith declares, and the length the driver reports for its
// first region.
constexpr std::uint32_t kFlashSize = 0x01000000;
// A 256 KB main erase block. The first 256 KB of the flash are split into 64 KB parameter blocks
// instead, as the block-size and erase-count tests expect.
constexpr std::uint32_t kBlock = 0x40000;

// Registry stub. The display key exists only while has_key is set. A name missing from values
// reads as a failure with error code 2, which the geometry reader prints as Error 0x2. Tests erase
// entries or clear has_key to make each read fail in turn.
class FakeRegistry : public RegistryReader {
 public:
  bool KeyExists(std::string_view key) override { return key == kDisplayKey && has_key; }
  Dword ReadDword(std::string_view, std::string_view name) override {
    auto it = values.find(std::string(name));
    if (it == values.end()) return {false, 0, 2};
    return {true, it->second, 0};
  }
  bool has_key = true;
  std::map<std::string, std::uint32_t> values{{"CxScreen", 240}, {"CyScreen", 320}, {"Bpp", 16}};
};

// Board with one bank at the cached base 0x9C000000. The same base, size and device id are
// repeated in the profile's single-bank fields. Only the device id varies between tests: 0x881A by
// default, 0x0018 for the older chip.
HardwareProfile BoardWith(std::uint16_t device) {
  HardwareProfile profile;
  profile.flash_banks = {{"0", 0x9C000000, kFlashSize, device}};
  profile.flash_base = 0x9C000000;
  profile.flash_size = kFlashSize;
  profile.flash_device = device;
  return profile;
}

// Deterministic bytes: the same n and seed always give the same vector, so a test can rebuild what
// it expects to read back. Each byte is the low 8 bits of one mt19937 draw.
std::vector<std::uint8_t> Random(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

// Fixture that owns the simulated machine and a Library on it. Every test built on it runs with
// one flash bank and an initialised driver. The destructor checks the hardware state the driver
// must leave behind.
class FlashDriverTest : public ::testing::Test {
 protected:
  // The large-buffer table is allocated before InitializeFlash and freed in the destructor. Both
  // steps use EXPECT, so a failure is reported but the test body still runs.
  explicit FlashDriverTest(std::uint16_t device = 0x881A) : machine_({}, BoardWith(device)) {
    table_ = library_.AllocateLargeBuffer(0);
    EXPECT_NE(table_, nullptr);
    EXPECT_TRUE(library_.InitializeFlash());
  }
  // Write enable must be off after every test. Unless a test made a chip hang for ever, both chips
  // must also be back in read-array mode.
  ~FlashDriverTest() override {
    EXPECT_FALSE(machine_.board().write_enable().on) << "write enable left on";
    if (chips_can_settle_) {
      EXPECT_TRUE(bank().InReadArrayMode()) << "chips not left in read-array mode";
    }
    library_.FreeLargeBuffer(table_);
  }

  NorFlashBank& bank() { return machine_.flash(0); }
  NorFlash& flash() { return library_.flash(); }
  // Copies the whole bank and slices [address, address + n) out of it. address must be an uncached
  // alias inside the bank, because nothing here checks the bounds.
  std::vector<std::uint8_t> Flash(std::uint32_t address, std::uint32_t n) {
    const auto all = bank().contents();
    return {all.begin() + (address - kFlash), all.begin() + (address - kFlash + n)};
  }
  // Seeds the bank model directly, bypassing the driver, so a test can tell which bytes the driver
  // left alone.
  void Put(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    bank().Fill(address - kFlash, bytes);
  }
  // The driver runs with interrupts off, as inside FlashUpdate; anything that
  // may block aborts the test.
  std::int32_t Erase(std::uint32_t address, std::uint32_t length) {
    InterruptsOff off(machine_.interrupts());
    return flash().EraseRange(address, length);
  }
  std::int32_t Write(std::uint32_t address, const void* data, std::uint32_t length) {
    InterruptsOff off(machine_.interrupts());
    return flash().FlashWrite(address, data, length);
  }
  // Counts block erases as the bank model sees them. Each block erase is counted once per chip of
  // the two-chip bank, so erasing one block adds 2.
  std::uint64_t ChipErases() { return machine_.flash(0).stats().block_erases; }

  Machine machine_;
  FakeRegistry registry_;
  Library library_{machine_, registry_};
  common::LARGE_BUFFER_ENTRY* table_ = nullptr;
  bool chips_can_settle_ = true;  // false once a chip is made to hang for ever
};

// Region 0 starts at kFlash and spans the whole bank. Region 1 is fixed at 0xBD300000 whatever the
// board declares. kFlash + kFlashSize is 0xBD000000, the first byte after region 0 and below
// region 1, so BlockSize returns 0 there. The cached 0x9C000010 must still resolve to region 0.
TEST_F(FlashDriverTest, RegionsComeFromTheDriverGlobalsPlusTheFixedSecondBank) {
  const auto regions = flash().regions();
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0].start, kFlash);
  EXPECT_EQ(regions[0].length, kFlashSize);
  EXPECT_EQ(regions[1].start, 0xBD300000u);
  EXPECT_EQ(flash().write_buffer(), 64u);
  EXPECT_EQ(flash().BlockSize(kFlash + 0x10000), 0x10000u) << "parameter block";
  EXPECT_EQ(flash().BlockSize(kFlash + 0x40000), kBlock);
  EXPECT_EQ(flash().BlockSize(0xBD000000), 0u);
  EXPECT_EQ(flash().GetRegionIndex(0x9C000010), 0) << "the cached alias is the same flash";
}

// The first pair changes only the maker, and the second keeps maker 0x89 while changing only the
// device. Each must make InitializeFlash fail on its own.
TEST(FlashDriverInit, UnknownMakerOrChipIsRefused) {
  for (auto [maker, device] :
       {std::pair<std::uint16_t, std::uint16_t>{0x01, 0x881A}, {0x89, 0x1234}}) {
    HardwareProfile profile = BoardWith(0x881A);
    profile.flash_manufacturer = maker;
    profile.flash_device = device;
    Machine machine({}, profile);
    FakeRegistry registry;
    Library library(machine, registry);
    EXPECT_FALSE(library.InitializeFlash()) << maker << " " << device;
  }
}

// The image is kBlock + 1000 bytes, so it ends inside the next block. The write address, set
// before the write, must then have advanced by exactly the image length. improper_sequences counts
// command sequences the chip model rejected, so it must stay 0.
TEST_F(FlashDriverTest, EraseWriteAndVerifyWholeBlocks) {
  Put(kFlash + kBlock, Random(2 * kBlock, 1));
  ASSERT_EQ(Erase(kFlash + kBlock, 2 * kBlock), kOk);
  EXPECT_EQ(Flash(kFlash + kBlock, 2 * kBlock), std::vector<std::uint8_t>(2 * kBlock, 0xFF));
  const auto image = Random(kBlock + 1000, 2);
  flash().SetWriteAddress(kFlash + kBlock);
  ASSERT_EQ(Write(kFlash + kBlock, image.data(), static_cast<std::uint32_t>(image.size())), kOk);
  EXPECT_EQ(Flash(kFlash + kBlock, static_cast<std::uint32_t>(image.size())), image);
  EXPECT_EQ(flash().write_address(), kFlash + kBlock + image.size());
  EXPECT_EQ(bank().stats().improper_sequences, 0u);
}

// The range starts 1001 bytes into block 1 and runs kBlock + 5 bytes, ending 1006 bytes into block
// 2. Both blocks are erased whole. The driver must therefore restore the 1001 bytes before the
// range and the kBlock - 1006 bytes after it.
TEST_F(FlashDriverTest, UnalignedEraseKeepsTheBytesOutsideItsRange) {
  const auto before = Random(3 * kBlock, 3);
  Put(kFlash + kBlock, before);
  const std::uint32_t from = kFlash + kBlock + 1001, length = kBlock + 5;
  ASSERT_EQ(Erase(from, length), kOk);
  auto expected = before;
  std::fill(expected.begin() + 1001, expected.begin() + 1001 + length, 0xFF);
  EXPECT_EQ(Flash(kFlash + kBlock, 3 * kBlock), expected);
}

// Two main-block lengths from kFlash cover 0x80000 bytes. The first 0x40000 are four 64 KB
// parameter blocks and the rest is one 256 KB block, so 5 erases on each of two chips give 10. One
// byte at 0x10005 lies in the second parameter block and costs only that block.
TEST_F(FlashDriverTest, ParameterBlocksEraseIn64KStepsThen256K) {
  ASSERT_EQ(Erase(kFlash, 2 * kBlock), kOk);
  EXPECT_EQ(ChipErases(), 2u * (4 + 1)) << "four parameter blocks and one main block, per chip";
  const std::uint64_t before = ChipErases();
  ASSERT_EQ(Erase(kFlash + 0x10000 + 5, 1), kOk);
  EXPECT_EQ(ChipErases() - before, 2u) << "one byte: one 64 KB block";
}

// The region's last byte lies in a 256 KB main block. Erasing it costs exactly one block on each
// chip and must not run past the region end.
TEST_F(FlashDriverTest, OneByteAtTheRegionsLastByteErasesOneBlock) {
  Put(kFlash + kFlashSize - kBlock, Random(kBlock, 4));
  ASSERT_EQ(Erase(kFlash + kFlashSize - 1, 1), kOk);
  EXPECT_EQ(ChipErases(), 2u);
  EXPECT_EQ(Flash(kFlash + kFlashSize - 1, 1)[0], 0xFF);
}

// With length 0xFFFFFFFF the end address wraps around 32 bits, so a check on the wrapped end alone
// would pass. Both ranges must be refused before any block is touched, which leaves the last
// block's bytes and the erase count unchanged.
TEST_F(FlashDriverTest, EraseReachingPastTheFlashIsRefusedBeforeAnyBlockIsErased) {
  const auto before = Random(kBlock, 5);
  Put(kFlash + kFlashSize - kBlock, before);
  // One block past the end, and a length that runs past 4 GB.
  EXPECT_EQ(Erase(kFlash + kFlashSize - kBlock, 2 * kBlock), kEraseOutsideFlash);
  EXPECT_EQ(Erase(kFlash + kFlashSize - kBlock, 0xFFFFFFFF), kEraseOutsideFlash);
  EXPECT_EQ(Flash(kFlash + kFlashSize - kBlock, kBlock), before);
  EXPECT_EQ(ChipErases(), 0u);
}

// 0xBD000000 lies between the two regions. A 4-byte write 3 bytes before the end reaches one byte
// past it, so it counts as outside. Address 0 and a null source are invalid parameters, and a
// zero-length erase succeeds. None of these calls may erase or program anything.
TEST_F(FlashDriverTest, RangesOutsideEveryRegionTouchNothing) {
  EXPECT_EQ(Erase(0xBD000000, 16), kEraseOutsideFlash);
  const std::uint8_t data[8] = {};
  EXPECT_EQ(Write(kFlash + kFlashSize - 4, data, 8), kWriteOutsideFlash);
  EXPECT_EQ(Write(kFlash + kFlashSize - 3, data, 4), kWriteOutsideFlash)
      << "the partial last word counts";
  EXPECT_EQ(Write(0, data, 8), kInvalidParameter);
  EXPECT_EQ(Write(kFlash, nullptr, 8), kInvalidParameter);
  EXPECT_EQ(Erase(kFlash + 3, 0), kOk);
  EXPECT_EQ(ChipErases(), 0u);
  EXPECT_EQ(bank().stats().word_programs + bank().stats().buffer_programs, 0u);
}

// LockBlock(1, kBlock, true) locks that block in chip 1 only. The erase must unlock it before
// erasing, and the lock must be gone afterwards.
TEST_F(FlashDriverTest, BlockLockedInOneChipIsUnlockedAndErased) {
  Put(kFlash + kBlock, Random(kBlock, 6));
  bank().LockBlock(1, kBlock, true);
  ASSERT_EQ(Erase(kFlash + kBlock, kBlock), kOk);
  EXPECT_EQ(Flash(kFlash + kBlock, kBlock), std::vector<std::uint8_t>(kBlock, 0xFF));
  EXPECT_FALSE(bank().IsBlockLocked(1, kBlock));
}

// LockDown makes chip 1 refuse the unlock. Each 32-bit word is split between the chips: bytes 0
// and 1 belong to chip 0, bytes 2 and 3 to chip 1. The loop therefore checks byte 0 of every word
// for chip 0's erase and byte 2 for chip 1's kept data.
TEST_F(FlashDriverTest, ChipThatRefusesUnlockFailsAfterAllTries) {
  const auto before = Random(kBlock, 7);
  Put(kFlash + kBlock, before);
  bank().LockBlock(1, kBlock, true);
  bank().LockDown(1, true);
  EXPECT_EQ(Erase(kFlash + kBlock, kBlock), kFlashFailed);
  const auto after = Flash(kFlash + kBlock, kBlock);
  for (std::uint32_t i = 0; i < kBlock; i += 4) {
    ASSERT_EQ(after[i], 0xFF) << "chip 0 erased its half";
    ASSERT_EQ(after[i + 2], before[i + 2]) << "chip 1 kept its half";
  }
}

// The fault never clears, so every try fails. Four tries, each erasing the block on both chips,
// make 2 * 4 block erases.
TEST_F(FlashDriverTest, PersistentEraseErrorFailsAfterFourTries) {
  bank().Inject({FlashFault::Kind::kEraseError, kBlock, 4, 1, -1});
  EXPECT_EQ(Erase(kFlash + kBlock, kBlock), kFlashFailed);
  EXPECT_EQ(ChipErases(), 2u * 4);
}

// This fault hits chip 1 for one try only. A retry then erases the block, and the range reads back
// as all 0xFF.
TEST_F(FlashDriverTest, PassingEraseErrorIsRetried) {
  bank().Inject({FlashFault::Kind::kEraseError, kBlock, 4, 2, 1});
  Put(kFlash + kBlock, Random(kBlock, 8));
  EXPECT_EQ(Erase(kFlash + kBlock, kBlock), kOk);
  EXPECT_EQ(Flash(kFlash + kBlock, kBlock), std::vector<std::uint8_t>(kBlock, 0xFF));
}

// The fault sits at 0x100 inside a 512-byte write. The driver must give up within 5 ms of
// simulated time, and the word at 0x100 must still read erased. The first 0x80 bytes, programmed
// before the failing part, must already match the image.
TEST_F(FlashDriverTest, ProgramErrorInABufferFailsAndLeavesTheWordsUnwritten) {
  bank().Inject({FlashFault::Kind::kProgramError, 0x100, 4, 1, -1});
  const auto image = Random(512, 9);
  const std::uint64_t start = machine_.clock().NowNs();
  EXPECT_EQ(Write(kFlash, image.data(), 512), kFlashFailed);
  EXPECT_LT(machine_.clock().NowNs() - start, 5'000'000u)
      << "gave up at once, no wait on the array";
  EXPECT_EQ(Flash(kFlash + 0x100, 2), (std::vector<std::uint8_t>{0xFF, 0xFF}));
  EXPECT_EQ(Flash(kFlash, 0x80), std::vector<std::uint8_t>(image.begin(), image.begin() + 0x80));
}

// Nine bytes from 0x201 start inside the word at 0x200, which the fault covers. The partial head
// word is programmed first, so that step fails.
TEST_F(FlashDriverTest, ProgramErrorInAnUnalignedHeadWordFails) {
  bank().Inject({FlashFault::Kind::kProgramError, 0x200, 4, 3, -1});
  const auto image = Random(9, 10);
  EXPECT_EQ(Write(kFlash + 0x201, image.data(), 9), kFlashFailed);
}

TEST_F(FlashDriverTest, PassingProgramErrorInAWordIsRetried) {
  // Error bits are sticky: a retry must clear them to see its own result.
  bank().Inject({FlashFault::Kind::kProgramError, 0x300, 4, 3, 1});
  // One byte at 0x301 programs the word at 0x300 with 0xFF in its other three bytes, leaving them
  // erased. The fault hits both chips for one try and then clears.
  const std::uint8_t byte = 0x5A;
  EXPECT_EQ(Write(kFlash + 0x301, &byte, 1), kOk);
  EXPECT_EQ(Flash(kFlash + 0x300, 4), (std::vector<std::uint8_t>{0xFF, 0x5A, 0xFF, 0xFF}));
}

// Reads of the word at 0x440, inside the written range 0x400 to 0x500, come back with bit 8
// flipped. The programmed data compares unequal, and the write reports a verify mismatch rather
// than a program failure.
TEST_F(FlashDriverTest, ReadBackDifferenceIsAVerifyMismatch) {
  bank().Inject({FlashFault::Kind::kReadFlip, 0x440, 4, 3, -1, 0x00000100});
  const auto image = Random(256, 11);
  EXPECT_EQ(Write(kFlash + 0x400, image.data(), 256), kVerifyMismatch);
}

// Chip 1 never becomes ready, so the erase stops at the poll limit. The return value is the status
// read at that point, 0x80 with chip 0 ready and chip 1 busy, not a fixed error code.
// chips_can_settle_ is cleared because chip 1 never finishes.
TEST_F(FlashDriverTest, ChipThatNeverBecomesReadyFailsWithItsStatusWithinThePollLimit) {
  DriverLimits limits;
  limits.max_polls = 20'000;  // chip 0 needs 1 ms, 10,000 polls
  flash().set_limits(limits);
  bank().Inject({FlashFault::Kind::kNeverReady, kBlock, 4, 2, -1});
  chips_can_settle_ = false;
  const std::uint64_t start = machine_.clock().NowNs();
  EXPECT_EQ(Erase(kFlash + kBlock, kBlock), 0x00000080) << "chip 0 ready, chip 1 busy";
  EXPECT_LT(machine_.clock().NowNs() - start, 10'000'000u) << "bounded by the poll limit";
}

// With both chips busy the status read is 0. That must not count as done, so once the 2000 polls
// run out the erase returns kFlashFailed.
TEST_F(FlashDriverTest, BothChipsBusyForeverIsAFailureNotSuccess) {
  DriverLimits limits;
  limits.max_polls = 2000;
  flash().set_limits(limits);
  bank().Inject({FlashFault::Kind::kNeverReady, kBlock, 4, 3, -1});
  chips_can_settle_ = false;
  EXPECT_EQ(Erase(kFlash + kBlock, kBlock), kFlashFailed) << "a status of 0 must not read as done";
}

// The poll limit keeps its default, so only the 5 ms program timeout ends the wait. The simulated
// time must be at least 5 ms and under 50 ms. The bytes before the hung range at 0x80 must already
// hold the image.
TEST_F(FlashDriverTest, NeverReadyWriteStopsOnTheBoardTimer) {
  DriverLimits limits;  // 2^32 polls, but the timer bounds the wait
  limits.program_timeout_ms = 5;
  flash().set_limits(limits);
  bank().Inject({FlashFault::Kind::kNeverReady, 0x80, 0x80, 3, -1});
  chips_can_settle_ = false;
  const auto image = Random(256, 12);
  const std::uint64_t start = machine_.clock().NowNs();
  EXPECT_EQ(Write(kFlash, image.data(), 256), kFlashFailed);
  EXPECT_GE(machine_.clock().NowNs() - start, 5'000'000u) << "the whole time-out is waited";
  EXPECT_LT(machine_.clock().NowNs() - start, 50'000'000u);
  EXPECT_EQ(Flash(kFlash, 0x80), std::vector<std::uint8_t>(image.begin(), image.begin() + 0x80));
}

// The source image.data() + 1 is misaligned, so the write needs a realignment buffer from the
// private heap. With the whole heap taken the write is refused as an invalid parameter. The same
// call succeeds once that memory is released.
TEST_F(FlashDriverTest, RealignmentWithoutHeapRoomIs87) {
  PrivateHeap& heap = library_.heap();
  void* all = heap.Allocate(heap.available());
  const auto image = Random(65, 13);
  EXPECT_EQ(Write(kFlash + 0x1000, image.data() + 1, 64), kInvalidParameter);
  heap.Release(all);
  EXPECT_EQ(Write(kFlash + 0x1000, image.data() + 1, 64), kOk);
}

// Erasing 100 bytes 2000 bytes into a block means saving the rest of the block on the heap. With
// only 1000 bytes of heap left, the driver must report kOutOfMemory before erasing anything.
TEST_F(FlashDriverTest, UnalignedEraseWithoutHeapRoomToKeepNeighboursErasesNothing) {
  const auto before = Random(kBlock, 17);
  Put(kFlash + kBlock, before);
  PrivateHeap& heap = library_.heap();
  void* all = heap.Allocate(heap.available() - 1000);
  EXPECT_EQ(Erase(kFlash + kBlock + 2000, 100), kOutOfMemory);
  EXPECT_EQ(Flash(kFlash + kBlock, kBlock), before);
  EXPECT_EQ(ChipErases(), 0u);
  heap.Release(all);
}

// One write shape. The target lies 256 + offset bytes into a 1 KB area that starts at a block
// boundary, and data_skew moves the source pointer past the start of its allocation.
struct WriteCase {
  const char* name;
  std::uint32_t offset;  // from a 128-byte aligned flash address
  std::uint32_t length;
  std::uint32_t data_skew;  // misalignment of the source pointer
};

class FlashWriteShapes : public FlashDriverTest, public ::testing::WithParamInterface<WriteCase> {};

// Every byte of the range is written, every byte around it keeps what it held.
TEST_P(FlashWriteShapes, WritesExactlyItsBytes) {
  const WriteCase& c = GetParam();
  const std::uint32_t area = kFlash + kBlock;
  auto before = Random(1024, 14);
  // The target range is preset to 0xFF, so writing it needs no erase. Every other byte of the area
  // holds random data that must survive the write.
  std::fill(before.begin() + 256 + c.offset, before.begin() + 256 + c.offset + c.length, 0xFF);
  Put(area, before);
  // The 8 spare bytes let data_skew be up to 8 without reading past the source vector.
  const auto source = Random(c.length + 8, 15);
  const std::uint8_t* data = source.data() + c.data_skew;
  ASSERT_EQ(Write(area + 256 + c.offset, data, c.length), kOk);
  auto expected = before;
  std::copy(data, data + c.length, expected.begin() + 256 + c.offset);
  EXPECT_EQ(Flash(area, 1024), expected);
  EXPECT_EQ(bank().stats().improper_sequences, 0u);
}

// TwoBytesAcrossAWord straddles a word boundary. ShortPieceEndingPastAWindow writes 32 bytes from
// offset 120, across the 128-byte boundary. HeadMiddleAndTail starts at the last byte of a word
// from a source skewed by 1, so it needs a one-byte head and then 75 whole words.
INSTANTIATE_TEST_SUITE_P(Cases, FlashWriteShapes,
                         ::testing::Values(WriteCase{"OneByteAtOddAddress", 1, 1, 0},
                                           WriteCase{"OneByteAtLastByteOfWord", 3, 1, 0},
                                           WriteCase{"TwoBytesAtOddAddress", 1, 2, 0},
                                           WriteCase{"TwoBytesAcrossAWord", 3, 2, 0},
                                           WriteCase{"SevenBytesAtAddressEnding01", 1, 7, 0},
                                           WriteCase{"ThreeBytesAligned", 0, 3, 0},
                                           WriteCase{"FiveBytesAtEvenAddress", 2, 5, 0},
                                           WriteCase{"UnalignedSourcePointer", 0, 200, 3},
                                           WriteCase{"ShortPieceEndingPastAWindow", 128 - 8, 32, 0},
                                           WriteCase{"HeadMiddleAndTail", 3, 301, 1},
                                           WriteCase{"WholeWindows", 0, 512, 0}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Device 0x0018 changes only the chip id BoardWith gives the board. The fixture's setup and checks
// stay the same.
class OlderChipDriverTest : public FlashDriverTest {
 protected:
  OlderChipDriverTest() : FlashDriverTest(0x0018) {}
};

// The driver reports a 32-byte write buffer for this chip. A 1000-byte write starting 20 bytes
// into a window must split at each 32-byte boundary without an improper command sequence.
TEST_F(OlderChipDriverTest, ThirtyTwoByteBuffersAreWrittenInTheirOwnWindows) {
  EXPECT_EQ(flash().write_buffer(), 32u);
  const auto image = Random(1000, 16);
  ASSERT_EQ(Write(kFlash + 0x2000 + 20, image.data(), 1000), kOk);
  EXPECT_EQ(Flash(kFlash + 0x2000 + 20, 1000), image);
  EXPECT_EQ(bank().stats().improper_sequences, 0u);
}

// InitializeDisplay takes 240 x 320 at 16 bpp from the fake registry. After the two-block erase
// the progress is 100 percent. The pixel at row 307, column 229 holds 0x086D, the value the
// power-micro test expects in the filled part of the bar.
TEST_F(FlashDriverTest, DisplayComesFromTheRegistryAndShowsEraseProgress) {
  ASSERT_TRUE(library_.InitializeDisplay());
  ASSERT_EQ(Erase(kFlash + kBlock, 2 * kBlock), kOk);
  EXPECT_EQ(library_.display().last_percent(), 100u);
  EXPECT_EQ(machine_.frame_buffer().RawPixel(307, 229), 0x086Du);
}

// In the scope the first buffer is freed, a 10-byte one is kept, and a 300,000-byte one is made
// and freed. After the library is destroyed, one live allocation remains: the kept table. A second
// library on 0x70000 bytes of memory must refuse 1,000,000 bytes without leaving any new
// allocation.
TEST(LargeBufferExports, RepeatedAllocationsAndRefusalsLeaveNothingBehind) {
  Machine machine({}, BoardWith(0x881A));
  FakeRegistry registry;
  {
    Library library(machine, registry);
    common::LARGE_BUFFER_ENTRY* first = library.AllocateLargeBuffer(100'000);
    ASSERT_NE(first, nullptr);
    library.FreeLargeBuffer(first);
    library.AllocateLargeBuffer(10);
    common::LARGE_BUFFER_ENTRY* second = library.AllocateLargeBuffer(300'000);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(library.FreeLargeBuffer(second), 1u);
    // Leak only the small table on purpose: its chunks are all that remain.
  }
  const std::size_t small_table_chunks = machine.memory().LiveAllocations();
  EXPECT_EQ(small_table_chunks, 1u) << "the first heap was given back when the second was made";
  machine.memory().set_total_bytes(0x70000);  // room for a heap, not for the image
  Library library(machine, registry);
  EXPECT_EQ(library.AllocateLargeBuffer(1'000'000), nullptr);
  EXPECT_EQ(machine.memory().LiveAllocations(), small_table_chunks);
}

// With all values present nothing is printed. A missing Bpp still yields a geometry, with bpp 0,
// and prints nothing. A missing CyScreen makes the read fail and prints the fake's error code 2. A
// missing key prints the opening failure. Every message ends in CR LF.
TEST(DisplayRegistry, MissingValuesAreReportedOnTheKernelDebugOutput) {
  FakeRegistry registry;
  std::vector<std::string> said;
  auto say = [&](std::string_view text) { said.emplace_back(text); };
  ASSERT_TRUE(ReadDisplayGeometry(registry, say).has_value());
  registry.values.erase("Bpp");
  EXPECT_EQ(ReadDisplayGeometry(registry, say)->bpp, 0u);
  registry.values.erase("CyScreen");
  EXPECT_FALSE(ReadDisplayGeometry(registry, say).has_value());
  registry.has_key = false;
  EXPECT_FALSE(ReadDisplayGeometry(registry, say).has_value());
  EXPECT_EQ(said, (std::vector<std::string>{"Failed to get display y value, Error 0x2\r\n",
                                            "Failed opening \\Drivers\\Display\\Intel\r\n"}));
}

}  // namespace
}  // namespace flashlib::b
