// RomScribe-c on the newer simulated board: verify blocks in every spelling,
// the 16-bit flash region, the version record and the reboots, each case
// checked on the flash contents and on what the board saw.
#include "flashlib/c/romscribe_c.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "flashlib/large_buffer.h"
#include "flashlib/status.h"
#include "flashlib/tests/image_builders.h"
#include "platform/device/hardware/machine.h"

namespace flashlib::c {
namespace {

using namespace flashlib::testing;
using platform::device::hardware::BoardKind;
using platform::device::hardware::FlashFault;
using platform::device::hardware::HardwareProfile;
using platform::device::hardware::Machine;

// Bank bases as seen with bit 29 cleared; the uncached addresses used below carry 0x20000000 on
// top.
constexpr std::uint32_t kBank0 = 0x9C000000;  // 32-bit bank, region 1
constexpr std::uint32_t kBank1 = 0x9E000000;  // 16-bit bank
// Minus bit 29 this is 0x9C200000, offset 0x200000 into bank 0.
constexpr std::uint32_t kImageStart = 0xBC200000;
constexpr std::uint32_t kWide = 4;    // partition on the 32-bit region
constexpr std::uint32_t kNarrow = 5;  // partition on the 16-bit region
// Offset 0x20000 into bank 1; the end is offset 0x1000000.
constexpr std::uint32_t kNarrowStart = 0xBE020000;
constexpr std::uint32_t kNarrowEnd = 0xBF000000;
// RAM word the verify conditions read; the constructor plants kFact there.
constexpr std::uint32_t kFactWord = 0x8C1F1F00;  // board RAM the tests state facts about
constexpr std::uint32_t kFact = 0x12345678;
constexpr std::uint32_t kSplashMask = 0x4;  // a region with no post-update action

class FakeRegistry : public RegistryReader {
 public:
  // Only the display key exists. The width reads 240 and the height 320, and any other name, the
  // depth included, reads 16.
  bool KeyExists(std::string_view key) override { return key == "Drivers\\Display"; }
  Dword ReadDword(std::string_view, std::string_view name) override {
    if (name == "CxScreen") return {true, 240, 0};
    if (name == "CyScreen") return {true, 320, 0};
    return {true, 16, 0};
  }
};

class FakeDisplayDriver : public DisplayDriver {
 public:
  std::optional<std::uint32_t> FrameBufferAddress() override {
    // Gives the board's frame buffer, so display set-up finds a frame buffer and the test does not
    // depend on it.
    return platform::device::hardware::kFrameBufferPhysical;
  }
};

class RomScribeC : public ::testing::Test {
 protected:
  // Derived fixtures pass an altered board profile. Partitions 4 and 5 each get 0x40000 bytes, one
  // in each bank, before any test runs.
  explicit RomScribeC(HardwareProfile profile = HardwareProfile::ForBoard(BoardKind::kC))
      : machine_({}, std::move(profile)) {
    auto& table = machine_.partition_table().bytes();
    PutPartition(table, kWide, kImageStart, 0x40000);
    PutPartition(table, kNarrow, kNarrowStart, 0x40000);
    machine_.bus().Write32(kFactWord, kFact);
  }
  // Every test, passing or failing, must leave the interrupts enabled.
  ~RomScribeC() override { EXPECT_TRUE(machine_.interrupts().Enabled()) << "interrupts left off"; }

  // One whole update through a large buffer sized to the image. The default mask names a region
  // with no post-update action, so no reboot follows.
  std::int32_t Flash(const Bytes& image, std::uint32_t mask = kSplashMask) {
    common::LARGE_BUFFER_ENTRY* table =
        library_.AllocateLargeBuffer(static_cast<std::uint32_t>(image.size()));
    EXPECT_NE(table, nullptr);
    EXPECT_TRUE(FillLargeBuffer(table, image.data(), image.size()));
    common::LARGE_BUFFER_INFO info{static_cast<std::uint32_t>(image.size()), table};
    // 0x5A5A is left in the result field so tests can see whether the library wrote it; request_
    // outlives the call for that reason.
    request_ = {7, mask, 0x5A5A, &info};
    const std::int32_t status = library_.FlashUpdate(&request_);
    library_.FreeLargeBuffer(table);
    return status;
  }

  Bytes Wide(std::uint32_t address, std::size_t n) {
    const auto all = machine_.flash(0).contents();
    // Clears bit 29 and subtracts the bank base; for example, kImageStart gives 0xBC200000 →
    // 0x9C200000 → offset 0x200000.
    const std::uint32_t at = (address & ~0x20000000u) - kBank0;
    return {all.begin() + at, all.begin() + at + n};
  }
  Bytes Narrow(std::uint32_t address, std::size_t n) {
    const auto all = machine_.flash(1).contents();
    const std::uint32_t at = (address & ~0x20000000u) - kBank1;
    return {all.begin() + at, all.begin() + at + n};
  }
  // Block erases in both banks together; zero means no erase happened anywhere.
  std::uint64_t Erases() {
    return machine_.flash(0).stats().block_erases + machine_.flash(1).stats().block_erases;
  }
  std::uint8_t Globals(std::uint32_t offset) { return machine_.driver_globals().bytes()[offset]; }

  Machine machine_;
  FakeRegistry registry_;
  FakeDisplayDriver display_;
  std::vector<std::string> debug_;
  // No device manager is given, and debug text is collected in order. The fields above are
  // declared first so they exist before the library is built.
  Library library_{machine_, {&registry_, nullptr, &display_, [this](std::string_view text) {
                                debug_.emplace_back(text);
                              }}};
  common::FLASH_UPDATE_REQUEST request_{};
};

// ---------------------------------------------------------------------------
// Verify blocks before a CE image, plain and inside gzip

struct VerifyCase {
  const char* name;
  std::vector<std::string> lines;  // without line ends
  // Whether the condition block should pass against kFact at kFactWord.
  bool holds;
  // Every line of the block, "Verify" included, uses this end.
  const char* line_end = "\n";
};

class VerifyBlocks : public RomScribeC, public ::testing::WithParamInterface<VerifyCase> {
 protected:
  // Builds the "Verify" line, each condition line, then a CE image for the wide partition with one
  // record of `data` at 0x100 past its start.
  Bytes Image(const Bytes& data) {
    const VerifyCase& c = GetParam();
    std::string block = std::string("Verify") + c.line_end;
    for (const auto& line : c.lines) block += line + c.line_end;
    Bytes image(block.begin(), block.end());
    const Bytes ce = CeImage(kImageStart, 0x40000, {{kImageStart + 0x100, data}});
    image.insert(image.end(), ce.begin(), ce.end());
    return image;
  }
};

TEST_P(VerifyBlocks, PlainImageIsWrittenOnlyWhenTheBlockHolds) {
  const Bytes data = Random(5000, 1);
  // Four 0x11 bytes at image offset 0x10 (bank offset 0x200010) survive only if nothing is erased.
  machine_.flash(0).Fill((kImageStart & ~0x20000000u) - kBank0 + 0x10, Bytes(4, 0x11));
  // A passing block writes the image; a failing one must stop before the CE image is touched.
  EXPECT_EQ(Flash(Image(data)), GetParam().holds ? 0 : kVerifyFailed);
  if (GetParam().holds) {
    EXPECT_EQ(Wide(kImageStart + 0x100, data.size()), data);
  } else {
    EXPECT_EQ(Erases(), 0u) << "a failed verify block erases nothing";
    EXPECT_EQ(Wide(kImageStart + 0x10, 4), Bytes(4, 0x11));
  }
}

TEST_P(VerifyBlocks, InsideGzipTheFailureIsMinusSixteen) {
  const Bytes data = Random(5000, 2);
  // The whole block-plus-image is compressed, so the verify block is read from inflated output.
  EXPECT_EQ(Flash(Gzip(Image(data))), GetParam().holds ? 0 : kVerifyFailedInGzip);
  if (GetParam().holds) {
    EXPECT_EQ(Wide(kImageStart + 0x100, data.size()), data);
  } else {
    EXPECT_EQ(Erases(), 0u);
  }
}

// Conditions read the word at kFactWord, 0x12345678. With "an", 0x12345678 & 8 = 8 holds and &
// 0x80000001 = 0 does not. "gt" and "lt" compare unsigned, so a value below FFFFFFFF holds. A
// trailing X ends the block, "|" lets either line pass and "#" demands its own chain hold. The
// blanks at positions 9 and 21 are required, while position 12 is not examined. An unknown
// operator or joiner, a non-hex digit or a block never ended by X all fail.
INSTANTIATE_TEST_SUITE_P(
    Conditions, VerifyBlocks,
    ::testing::Values(
        VerifyCase{"EqHolds", {"8C1F1F00 eq 12345678 X"}, true},
        VerifyCase{"EqDiffers", {"8C1F1F00 eq 12345679 X"}, false},
        VerifyCase{"UpperCaseOperatorAndSmallJoiner", {"8C1F1F00 EQ 12345678 x"}, true},
        VerifyCase{"OrPassesWhenTheSecondHolds",
                   {"8C1F1F00 eq 00000000 |", "8C1F1F00 eq 12345678 X"},
                   true},
        VerifyCase{"OrPassesWhenTheFirstHolds",
                   {"8C1F1F00 ne 00000000 |", "8C1F1F00 eq 00000001 X"},
                   true},
        VerifyCase{
            "OrFailsWhenNeitherHolds", {"8C1F1F00 eq 00000000 |", "8C1F1F00 eq 00000001 X"}, false},
        VerifyCase{"HashChainMustHoldOnItsOwn",
                   {"8C1F1F00 eq 00000000 #", "8C1F1F00 eq 12345678 X"},
                   false},
        VerifyCase{"TwoChainsThatHold", {"8C1F1F00 eq 12345678 #", "8C1F1F00 an 00000008 X"}, true},
        VerifyCase{"AndWithNoCommonBits", {"8C1F1F00 an 80000001 X"}, false},
        VerifyCase{"GreaterIsUnsigned", {"8C1F1F00 gt 0x000001 X"}, true},
        VerifyCase{"LessIsUnsigned", {"8C1F1F00 lt FFFFFFFF X"}, true},
        VerifyCase{"LessFails", {"8C1F1F00 lt 12345678 X"}, false},
        VerifyCase{"SeparatorIsNotExamined", {"8C1F1F00 eq:12345678 X"}, true},
        VerifyCase{"CrLfLines", {"8C1F1F00 eq 12345678 X"}, true, "\r\n"},
        VerifyCase{"UnmappedAddressIsFalseNotAFault", {"70000000 ne 00000000 X"}, false},
        VerifyCase{"UnknownOperator", {"8C1F1F00 ge 12345678 X"}, false},
        VerifyCase{"UnknownJoiner", {"8C1F1F00 eq 12345678 Y"}, false},
        VerifyCase{"NoBlankAtPositionNine", {"8C1F1F00-eq 12345678 X"}, false},
        VerifyCase{"NoBlankAtPositionTwentyOne", {"8C1F1F00 eq 12345678-X"}, false},
        VerifyCase{"NotHexadecimal", {"8C1F1G00 eq 12345678 X"}, false},
        VerifyCase{"BlockNeverEnds", {"8C1F1F00 eq 12345678 #"}, false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(RomScribeC, MixedLineEndsAreMalformed) {
  // The header line ends in CRLF but the condition line in LF; the mix fails the block before any
  // erase.
  const std::string block = "Verify\r\n8C1F1F00 eq 12345678 X\n";
  Bytes image(block.begin(), block.end());
  const Bytes ce = CeImage(kImageStart, 0x40000, {{kImageStart, Random(64, 3)}});
  image.insert(image.end(), ce.begin(), ce.end());
  EXPECT_EQ(Flash(image), kVerifyFailed);
  EXPECT_EQ(Erases(), 0u);
}

TEST_F(RomScribeC, GzipTrailerIsCheckedWithTheVerifyBlockInIt) {
  const std::string block = "Verify\n8C1F1F00 eq 12345678 X\n";
  Bytes image(block.begin(), block.end());
  const Bytes data = Random(3000, 4);
  const Bytes ce = CeImage(kImageStart, 0x40000, {{kImageStart, data}});
  image.insert(image.end(), ce.begin(), ce.end());
  Bytes gz = Gzip(image);
  // The gzip trailer is CRC-32 then size; size-8 is the CRC's first byte. Corrupting it gives a
  // checksum failure although the verify block passed, so the CRC covers the block too.
  gz[gz.size() - 8] ^= 0x01;  // the CRC-32 of what was inflated
  EXPECT_EQ(Flash(gz), kBadChecksum);
}

// ---------------------------------------------------------------------------
// Verify records in record text

struct RecordCase {
  const char* name;
  // Eight address digits, two operator letters, eight value digits and one joiner: 8 + 2 + 8 + 1 =
  // 19.
  std::vector<std::string> records;  // 0xA5 data, 19 characters each
  std::int32_t status;
};

class VerifyRecords : public RomScribeC, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(VerifyRecords, AreJudgedBeforeAnythingIsErased) {
  std::string extra;
  // The records are placed ahead of the data records of the partition's image.
  for (const auto& data : GetParam().records) extra += Record(0xA5, 0, data);
  const Bytes data = Random(10000, 5);
  EXPECT_EQ(Flash(ToBytes(RecordText(kWide, data, extra))), GetParam().status);
  if (GetParam().status == 0) {
    EXPECT_EQ(Wide(kImageStart, data.size()), data);
  } else {
    // Verify records are judged before the first data record erases the partition.
    EXPECT_EQ(Erases(), 0u);
  }
  // Only a false condition is logged; a malformed record aborts quietly with kInvalidRecord.
  const bool said = std::find(debug_.begin(), debug_.end(),
                              "*** Verify failed, dwRet = -36, 0xffffffdc") != debug_.end();
  EXPECT_EQ(said, GetParam().status == kVerifyFailed);
}

// Unlike the verify block, an unknown operator or a short record is malformed rather than false.
// The value in the short record has seven digits. An unmapped address still reads as false, not as
// a fault.
INSTANTIATE_TEST_SUITE_P(
    Records, VerifyRecords,
    ::testing::Values(
        RecordCase{"Holds", {"8C1F1F00eq12345678X"}, 0},
        RecordCase{"False", {"8C1F1F00ne12345678X"}, kVerifyFailed},
        RecordCase{"OrChainAcrossRecords", {"8C1F1F00eq00000000|", "8C1F1F00EQ12345678x"}, 0},
        RecordCase{"UnknownOperatorIsMalformed", {"8C1F1F00xx12345678X"}, kInvalidRecord},
        RecordCase{"ShortRecordIsMalformed", {"8C1F1F00eq1234567X"}, kInvalidRecord},
        RecordCase{"UnmappedAddressIsFalse", {"70000000eq00000000X"}, kVerifyFailed}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(RomScribeC, CommentRecordsAreSkippedUnexamined) {
  // Neither the text nor the checksum of an 0xA2 record matters here.
  std::string comment = Record(0xA2, 0, "not p30 at all");
  // Corrupts a character three from the end of the record.
  comment[comment.size() - 3] ^= 1;
  const Bytes data = Random(4000, 6);
  // With skip_comment_records on, the comment is passed over before it is decoded. Text other than
  // "p30" would otherwise abort the image.
  EXPECT_EQ(Flash(ToBytes(RecordText(kWide, data, comment))), 0);
  EXPECT_EQ(Wide(kImageStart, data.size()), data);
}

// ---------------------------------------------------------------------------
// The 16-bit region

TEST_F(RomScribeC, RecordTextOnTheSixteenBitRegionGoesOutInHalfwords) {
  // 70001 bytes: more than 64 KB and odd, so the last byte fills only half a halfword.
  const Bytes data = Random(70001, 7);
  EXPECT_EQ(Flash(ToBytes(RecordText(kNarrow, data))), 0);
  EXPECT_EQ(Narrow(kNarrowStart, data.size()), data);
  EXPECT_GT(machine_.flash(1).stats().buffer_programs, 0u);
  EXPECT_EQ(machine_.flash(1).stats().improper_sequences, 0u);
  // The narrow partition lies wholly in bank 1, so bank 0 is never erased.
  EXPECT_EQ(machine_.flash(0).stats().block_erases, 0u);
}

struct NarrowWrite {
  const char* name;
  std::uint32_t address;
  std::uint32_t length;
};

class NarrowWrites : public RomScribeC, public ::testing::WithParamInterface<NarrowWrite> {};

TEST_P(NarrowWrites, KeepTheNeighbouringBytesAndStayInTheRegion) {
  // Builds the heap, globals mapping and flash driver by hand so FlashWrite can be called without
  // an update.
  ASSERT_TRUE(library_.heap().Create());
  ASSERT_TRUE(library_.MapDriverGlobals());
  ASSERT_TRUE(library_.InitializeFlash());
  const NarrowWrite& w = GetParam();
  // The bytes around the write hold a pattern that programming may only keep.
  const std::uint32_t around = w.address - 8;
  const Bytes before = Random(w.length + 16, 8);
  machine_.flash(1).Fill((around & ~0x20000000u) - kBank1, before);
  const Bytes data(w.length, 0x00);  // clears bits only: any old pattern can take it
  EXPECT_EQ(library_.flash().FlashWrite(w.address, data.data(), w.length), 0);
  Bytes expected = before;
  // Only the written span should change, to zeros.
  std::fill(expected.begin() + 8, expected.begin() + 8 + w.length, 0x00);
  EXPECT_EQ(Narrow(around, expected.size()), expected);
  EXPECT_EQ(machine_.flash(1).stats().improper_sequences, 0u);
}

// Odd starts and ends force halfword completion with the flash's own neighbouring bytes. 0x13B +
// 200 crosses a write-buffer boundary. The last case's checked window, kNarrowEnd - 24 for 23
// bytes, ends one byte short of the region's end.
INSTANTIATE_TEST_SUITE_P(
    Writes, NarrowWrites,
    ::testing::Values(NarrowWrite{"FiveBytesAtAnEvenAddress", kNarrowStart + 0x100, 5},
                      NarrowWrite{"OddStartAndOddEnd", kNarrowStart + 0x101, 6},
                      NarrowWrite{"AcrossAWriteBufferWindow", kNarrowStart + 0x13B, 200},
                      NarrowWrite{"OddTailAtTheRegionEnd", kNarrowEnd - 16, 7}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(RomScribeC, FiveByteWriteIsTwoHalfwordsAndOneCompletedHalfword) {
  ASSERT_TRUE(library_.heap().Create());
  ASSERT_TRUE(library_.MapDriverGlobals());
  ASSERT_TRUE(library_.InitializeFlash());
  // Sets the flash byte after the fifth data byte (offset 0x105) so the completed halfword must
  // carry it back unchanged.
  machine_.flash(1).Fill((kNarrowStart & ~0x20000000u) - kBank1 + 0x105, Bytes{0x5A});
  const std::uint8_t data[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(library_.flash().FlashWrite(kNarrowStart + 0x100, data, 5), 0);
  EXPECT_EQ(Narrow(kNarrowStart + 0x100, 6), (Bytes{1, 2, 3, 4, 5, 0x5A}));
  // Bytes 0-3 go as whole halfwords in one buffer program; the odd fifth byte is paired with the
  // stored 0x5A in one word program.
  EXPECT_EQ(machine_.flash(1).stats().buffer_programs, 1u);  // the two whole halfwords
  EXPECT_EQ(machine_.flash(1).stats().word_programs, 1u);  // the fifth byte with the flash's sixth
}

TEST_F(RomScribeC, EraseOutsideOneRegionIsRefusedBeforeAnyBlock) {
  ASSERT_TRUE(library_.heap().Create());
  ASSERT_TRUE(library_.MapDriverGlobals());
  ASSERT_TRUE(library_.InitializeFlash());
  // 0xBDFC0000 + 0x80000 = 0xBE040000, which runs from the end of bank 0 into bank 1. Erases must
  // stay in one region, so the whole range is refused.
  EXPECT_EQ(library_.flash().EraseRange(0xBDFC0000, 0x80000), kEraseOutsideFlash);
  EXPECT_EQ(Erases(), 0u);
}

TEST_F(RomScribeC, ProgramFaultsAreTriedFiveTimes) {
  const Bytes data = Random(4096, 9);
  // Four failing tries of every chip operation in the image's first window.
  machine_.flash(0).Inject({FlashFault::Kind::kProgramError, 0x200000, 64, 3, 8});
  EXPECT_EQ(Flash(CeImage(kImageStart, 0x40000, {{kImageStart, data}})), 0);
  EXPECT_EQ(Wide(kImageStart, data.size()), data);
}

// ---------------------------------------------------------------------------
// Initialisation, formats and the post-update action

TEST_F(RomScribeC, UnknownFormatSkipsThePostUpdateAction) {
  // Mask 0x1 would normally be followed by a reboot; the unknown format skips it, so no reset and
  // no watchdog.
  EXPECT_EQ(Flash(Random(4096, 10), 0x1), kUnknownFormat);
  EXPECT_TRUE(machine_.resets().empty());
  EXPECT_FALSE(machine_.os_timer().watchdog_armed());
}

TEST_F(RomScribeC, FlashUpdateEndsWithItsDebugMessage) {
  EXPECT_EQ(Flash(CeImage(kImageStart, 0x40000, {{kImageStart, Random(64, 11)}})), 0);
  ASSERT_FALSE(debug_.empty());
  // The profile's returning_message is always the last debug line of an update.
  EXPECT_EQ(debug_.back(), "\n System Interrupts enabled Returning FlashUpdate\r\n");
}

class UnknownChip : public RomScribeC {
 protected:
  static HardwareProfile Profile() {
    HardwareProfile profile = HardwareProfile::ForBoard(BoardKind::kC);
    // 0x1234 appears nowhere in kChips, so the flash cannot be identified.
    profile.flash_device = 0x1234;
    return profile;
  }
  UnknownChip() : RomScribeC(Profile()) {}
};

TEST_F(UnknownChip, FailsTheInitialisation) {
  EXPECT_EQ(Flash(CeImage(kImageStart, 0x40000, {{kImageStart, Random(64, 12)}})), kInitFailed);
  // Initialisation fails before the result field is written; the fixture's 0x5A5A is still there.
  EXPECT_EQ(request_.dwResult, 0x5A5A);
  EXPECT_EQ(Erases(), 0u);
}

// ---------------------------------------------------------------------------
// Version record

TEST(QueryVersionInfo, FillsTheSixtyFourByteRecord) {
  std::uint8_t record[64];
  // Every byte starts as 0xCC, so any byte the call leaves alone fails the comparison.
  std::memset(record, 0xCC, sizeof record);
  EXPECT_EQ(QueryVersionInfo(record), 1u);
  // Version 7 in little-endian order, then the date with its NUL at 4, the platform at 16, the OS
  // at 27, and major and minor at 38 and 39. The rest of the array is 0, so the reserved bytes
  // must come back 0.
  std::uint8_t expected[64] = {7,   0,   0,   0,   'A', 'u', 'g', ' ', ' ', '5', ' ', '2', '0', '0',
                               '8', 0,   'K', 'T', '6', '4', '0', '0', 0,   0,   0,   0,   0,   'W',
                               'I', 'N', 'C', 'E', '4', '2', '0', 0,   0,   0,   1,   6};
  EXPECT_EQ(std::memcmp(record, expected, 64), 0);
}

TEST(QueryVersionInfo, NullPointerWritesNothing) { EXPECT_EQ(QueryVersionInfo(nullptr), 0u); }

// ---------------------------------------------------------------------------
// Reboots

TEST_F(RomScribeC, ColdBootWritesTheBootDataAndDropsTheResetLine) {
  // Bytes 2060 to 2089 are set to 0xEE, so each byte the reset writes and each it leaves can be
  // told apart.
  for (std::uint32_t i = 2060; i < 2090; ++i) machine_.driver_globals().bytes()[i] = 0xEE;
  EXPECT_EQ(library_.FlashColdBoot(), 0);
  EXPECT_EQ(machine_.resets(), std::vector<std::string>{"reset line"});
  // The boot-data word, the three bytes after the cold flag (from the 32-bit write of 1) and the
  // boot kind are 0.
  for (std::uint32_t i : {2060u, 2061u, 2062u, 2063u, 2077u, 2078u, 2079u, 2088u})
    EXPECT_EQ(Globals(i), 0) << i;
  EXPECT_EQ(Globals(2076), 1);
}

TEST_F(RomScribeC, WarmBootWritesOnlyTheBootKind) {
  for (std::uint32_t i = 2060; i < 2090; ++i) machine_.driver_globals().bytes()[i] = 0xEE;
  EXPECT_EQ(library_.FlashWarmBoot(), 0);
  EXPECT_EQ(machine_.resets(), std::vector<std::string>{"reset line"});
  EXPECT_EQ(Globals(2088), 1);
  // A warm boot leaves the boot-data word and the cold flag untouched.
  EXPECT_EQ(Globals(2076), 0xEE);
  EXPECT_EQ(Globals(2060), 0xEE);
}

class IgnoredResetLine : public RomScribeC {
 protected:
  static HardwareProfile Profile() {
    HardwareProfile profile = HardwareProfile::ForBoard(BoardKind::kC);
    // The board ignores the GPIO reset, so only the watchdog can reset it.
    profile.reset_ignored = true;
    return profile;
  }
  IgnoredResetLine() : RomScribeC(Profile()) {}
};

TEST_F(IgnoredResetLine, WatchdogResetsAStaticColdBootTenSecondsLater) {
  // Mask 0x1 is followed by a static cold boot, which arms the watchdog and comes back with
  // kRebootReturned.
  EXPECT_EQ(Flash(CeImage(kImageStart, 0x40000, {{kImageStart, Random(64, 13)}}), 0x1),
            kRebootReturned);
  EXPECT_EQ(request_.dwResult, kRebootReturned);
  EXPECT_TRUE(machine_.resets().empty());
  // 9.9 s of simulated time is short of the 32,500,000 ticks the watchdog was set ahead.
  machine_.RunFor(9'900'000'000ull);
  EXPECT_TRUE(machine_.resets().empty()) << "not before ten seconds";
  // Another 0.2 s passes the ten-second mark, and the watchdog resets the board.
  machine_.RunFor(200'000'000ull);
  EXPECT_EQ(machine_.resets(), std::vector<std::string>{"watchdog"});
}

}  // namespace
}  // namespace flashlib::c
