#include "platform/device/hardware/nor_flash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/device/hardware/address_space.h"
#include "platform/device/hardware/tests/temp_folder.h"

namespace platform::device::hardware {
namespace {

constexpr std::uint32_t kBase = 0xA0000000;  // uncached alias of the bank window

// One bank of two 0x881A chips (bottom parameter blocks, 64-byte buffers) on
// the bus, talked to with raw commands as a driver would.
class NorFlashTest : public ::testing::Test {
 protected:
  NorFlashTest() { bus_.MapFixed(0x80000000, bank_.size(), bank_); }

  void Cmd(std::uint32_t offset, std::uint32_t command) {
    bus_.Write32(kBase + offset, command * 0x10001);
  }
  std::uint32_t Status(std::uint32_t offset) {
    Cmd(offset, 0x70);
    return bus_.Read32(kBase + offset);
  }
  // Waits in virtual time until both chips are ready; returns the status.
  std::uint32_t WaitReady(std::uint32_t offset) {
    for (int i = 0; i < 100000; ++i) {
      const std::uint32_t s = bus_.Read32(kBase + offset);
      if ((s & 0x00800080) == 0x00800080) return s;
    }
    return bus_.Read32(kBase + offset);
  }
  std::uint32_t ReadArray(std::uint32_t offset) {
    Cmd(offset, 0xFF);
    return bus_.Read32(kBase + offset);
  }
  std::uint32_t EraseBlock(std::uint32_t offset) {
    Cmd(offset, 0x50);
    Cmd(offset, 0x20);
    Cmd(offset, 0xD0);
    return WaitReady(offset);
  }
  std::uint32_t ProgramWord(std::uint32_t offset, std::uint32_t value) {
    Cmd(offset, 0x40);
    bus_.Write32(kBase + offset, value);
    return WaitReady(offset);
  }
  std::uint32_t BufferedProgram(std::uint32_t offset, const std::vector<std::uint32_t>& words,
                                std::uint32_t count_offset) {
    Cmd(count_offset, 0xE8);
    WaitReady(count_offset);
    bus_.Write32(kBase + count_offset, static_cast<std::uint32_t>(words.size() - 1) * 0x10001);
    for (std::size_t i = 0; i < words.size(); ++i)
      bus_.Write32(kBase + offset + 4 * static_cast<std::uint32_t>(i), words[i]);
    Cmd(count_offset, 0xD0);
    return WaitReady(count_offset);
  }

  VirtualClock clock_;
  AddressSpace bus_{clock_};
  WriteEnableLine write_enable_{true};
  NorFlashBank bank_{"t", 0x881A, clock_, write_enable_, {}};
};

TEST_F(NorFlashTest, GeometryComesFromTheChipsOwnIdentifier) {
  EXPECT_EQ(bank_.size(), 16u * 1024 * 1024);
  // Read-identifier mode answers per chip.
  Cmd(0, 0x90);
  EXPECT_EQ(bus_.Read32(kBase), 0x00890089u);
  EXPECT_EQ(bus_.Read32(kBase + 4), 0x881A881Au);
  EXPECT_EQ(FindChipGeometry(0x1234), nullptr);
}

TEST_F(NorFlashTest, ProgrammingOnlyClearsBitsAndEraseSetsTheWholeBlock) {
  EXPECT_EQ(ProgramWord(0x100, 0x0F0F0F0F), 0x00800080u);
  EXPECT_EQ(ProgramWord(0x100, 0xFFFF00FF), 0x00800080u);
  EXPECT_EQ(ReadArray(0x100), 0x0F0F000Fu);
  // A parameter block on this part is 32 KB per chip: 64 KB of bus.
  ProgramWord(0x10000, 0);
  EXPECT_EQ(EraseBlock(0x100), 0x00800080u);
  EXPECT_EQ(ReadArray(0x100), 0xFFFFFFFFu);
  EXPECT_EQ(ReadArray(0x10000), 0u) << "the next parameter block must survive";
}

TEST_F(NorFlashTest, BusyChipShowsStatusWithoutReadyUntilItsTimeHasPassed) {
  Cmd(0x40000, 0x20);
  Cmd(0x40000, 0xD0);
  Cmd(0x40000, 0xFF);  // lost: the chip is busy
  EXPECT_EQ(bus_.Read32(kBase + 0x40000) & 0x00800080, 0u);
  clock_.Advance(ChipTiming{}.block_erase_ns);
  EXPECT_EQ(bus_.Read32(kBase + 0x40000), 0x00800080u) << "still in status mode";
  EXPECT_EQ(ReadArray(0x40000), 0xFFFFFFFFu);
}

// Status polls shorten the wait in real time, never in device time: the
// chip turns ready no earlier than its programmed time, and a driver that
// reads status once and goes on without seeing ready still loses its next
// command.
struct SkippedWait {
  const char* name;
  std::uint32_t command;  // starts the operation at 0x40000
  std::uint64_t busy_ns;
};

class NorFlashSkippedWaitTest : public NorFlashTest,
                                public ::testing::WithParamInterface<SkippedWait> {};

TEST_P(NorFlashSkippedWaitTest, ReadyComesAtTheProgrammedTimeAndNotAfterOnePoll) {
  const SkippedWait& c = GetParam();
  if (c.command == 0x20) {
    Cmd(0x40000, 0x20);
    Cmd(0x40000, 0xD0);
  } else {
    Cmd(0x40000, 0x40);
    bus_.Write32(kBase + 0x40000, 0x12345678);
  }
  const std::uint64_t started = clock_.NowNs();
  EXPECT_EQ(bus_.Read32(kBase + 0x40000) & 0x00800080, 0u) << "busy right after the start";
  // A driver that does not wait for ready: its next program is lost.
  Cmd(0x40004, 0x40);
  bus_.Write32(kBase + 0x40004, 0);
  const std::uint32_t ready = WaitReady(0x40000);
  EXPECT_EQ(ready, 0x00800080u);
  EXPECT_GE(clock_.NowNs() - started, c.busy_ns) << "ready before the chip's time";
  EXPECT_LT(clock_.NowNs() - started, c.busy_ns + c.busy_ns / 10 + 1000);
  EXPECT_EQ(ReadArray(0x40004), 0xFFFFFFFFu) << "a command given while busy must be lost";
}

INSTANTIATE_TEST_SUITE_P(
    Operations, NorFlashSkippedWaitTest,
    ::testing::Values(SkippedWait{"BlockErase", 0x20, ChipTiming{}.block_erase_ns},
                      SkippedWait{"WordProgram", 0x40, ChipTiming{}.word_program_ns}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(NorFlashTest, ErrorBitsStayUntilClearStatus) {
  write_enable_.on = false;
  EXPECT_EQ(ProgramWord(0, 0), 0x00980098u) << "write-enable (VPP) error with program error";
  write_enable_.on = true;
  EXPECT_EQ(Status(0), 0x00980098u);
  Cmd(0, 0x50);
  EXPECT_EQ(Status(0), 0x00800080u);
  EXPECT_EQ(ReadArray(0), 0xFFFFFFFFu) << "nothing was programmed without write enable";
}

TEST_F(NorFlashTest, LockedBlockInOneChipRefusesEraseUntilUnlocked) {
  ProgramWord(0x80000, 0x12345678);
  bank_.LockBlock(1, 0x80000, true);
  EXPECT_EQ(EraseBlock(0x80000), 0x00A20080u) << "only the high chip reports lock and erase error";
  EXPECT_EQ(ReadArray(0x80000), 0x1234FFFFu) << "the unlocked chip erased its half";
  Cmd(0x80000, 0x50);
  Cmd(0x80000, 0x60);
  Cmd(0x80000, 0xD0);
  EXPECT_FALSE(bank_.IsBlockLocked(1, 0x80000));
  EXPECT_EQ(EraseBlock(0x80000), 0x00800080u);
  EXPECT_EQ(ReadArray(0x80000), 0xFFFFFFFFu);
}

TEST_F(NorFlashTest, LockedDownChipRefusesUnlock) {
  bank_.LockBlock(0, 0x80000, true);
  bank_.LockDown(0, true);
  Cmd(0x80000, 0x60);
  Cmd(0x80000, 0xD0);
  EXPECT_TRUE(bank_.IsBlockLocked(0, 0x80000));
  EXPECT_EQ(Status(0x80000) & 0x20, 0x20u);
}

TEST_F(NorFlashTest, BufferedProgramWithinOneWindowProgramsAllWords) {
  std::vector<std::uint32_t> words(32);
  for (std::uint32_t i = 0; i < 32; ++i) words[i] = 0x01010101u * i;
  EXPECT_EQ(BufferedProgram(0x200, words, 0x200), 0x00800080u);
  for (std::uint32_t i = 0; i < 32; ++i) EXPECT_EQ(ReadArray(0x200 + 4 * i), words[i]);
  EXPECT_EQ(bank_.stats().buffer_programs, 2u);  // one per chip
}

struct BadBuffer {
  const char* name;
  std::uint32_t offset;
  std::size_t words;
};

class NorFlashBadBufferTest : public NorFlashTest,
                              public ::testing::WithParamInterface<BadBuffer> {};

TEST_P(NorFlashBadBufferTest, IsRefusedAsImproperSequenceAndProgramsNothing) {
  const BadBuffer& c = GetParam();
  std::vector<std::uint32_t> words(c.words, 0);
  EXPECT_EQ(BufferedProgram(c.offset, words, c.offset), 0x00B000B0u);
  for (std::uint32_t i = 0; i < c.words; ++i) EXPECT_EQ(ReadArray(c.offset + 4 * i), 0xFFFFFFFFu);
}

INSTANTIATE_TEST_SUITE_P(Cases, NorFlashBadBufferTest,
                         ::testing::Values(BadBuffer{"CrossesWriteBufferWindow", 0x100 - 8, 4},
                                           BadBuffer{"MoreWordsThanTheBuffer", 0x100, 33},
                                           BadBuffer{"CrossesIntoNextBlock", 0x10000 - 4, 2}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(NorFlashTest, InjectedFaultsShowAsTheChipWouldReportThem) {
  bank_.Inject({FlashFault::Kind::kEraseError, 0x40000, 4, 2, 1});
  EXPECT_EQ(EraseBlock(0x40000), 0x00A00080u);
  Cmd(0x40000, 0x50);
  EXPECT_EQ(EraseBlock(0x40000), 0x00800080u) << "the fault hit only once";

  bank_.Inject({FlashFault::Kind::kProgramError, 0x300, 4, 1, -1});
  EXPECT_EQ(ProgramWord(0x300, 0), 0x00800090u);
  EXPECT_EQ(ReadArray(0x300), 0x0000FFFFu) << "a failed program leaves its chip's half alone";

  bank_.Inject({FlashFault::Kind::kReadFlip, 0x400, 4, 3, -1, 0x00010000});
  EXPECT_EQ(ReadArray(0x400), 0xFFFEFFFFu);
  EXPECT_EQ(bank_.contents()[0x402], 0xFF) << "the stored bit is right, only reads flip";

  bank_.Inject({FlashFault::Kind::kNeverReady, 0x500, 4, 3, -1});
  Cmd(0x500, 0x40);
  bus_.Write32(kBase + 0x500, 0);
  clock_.Advance(3'600'000'000'000ull);
  EXPECT_EQ(bus_.Read32(kBase + 0x500) & 0x00800080, 0u);
}

// What a read shows, on either bus, for each width: the stored bytes only
// while every chip the read reaches is in read-array mode, idle and without
// an armed read fault; the chip's own answer otherwise.  Bytes 11 22 33 44
// are stored at bus offset 0.
enum class ChipState {
  kArray,
  kBusy,
  kStatus,
  kIdentifier,
  kLowChipInStatus,
  kHighChipInStatus,
  kReadFault
};

struct ArrayRead {
  const char* name;
  unsigned bus_width;
  ChipState state;
  unsigned width;  // of the read, in bits
  std::uint32_t offset;
  std::uint32_t expected;
};

class NorFlashArrayReadTest : public ::testing::TestWithParam<ArrayRead> {
 protected:
  VirtualClock clock_;
  AddressSpace bus_{clock_};
  WriteEnableLine write_enable_{true};
};

TEST_P(NorFlashArrayReadTest, ShowsTheStoredBytesOnlyInReadArrayMode) {
  const ArrayRead& c = GetParam();
  NorFlashBank bank("t", c.bus_width == 16 ? 0x0016 : 0x881A, clock_, write_enable_, {}, {},
                    c.bus_width);
  bus_.MapFixed(0x80000000, bank.size(), bank);
  bank.Fill(0, std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44});
  auto command = [&](std::uint16_t value) {
    if (c.bus_width == 16) {
      bus_.Write16(kBase, value);
    } else {
      bus_.Write32(kBase, value * 0x10001u);
    }
  };
  switch (c.state) {
    case ChipState::kArray:
      break;
    case ChipState::kBusy:
      // Programming the bytes already stored changes nothing but the mode.
      command(0x40);
      if (c.bus_width == 16) {
        bus_.Write16(kBase, 0x2211);
      } else {
        bus_.Write32(kBase, 0x44332211);
      }
      break;
    case ChipState::kStatus:
      command(0x70);
      break;
    case ChipState::kIdentifier:
      command(0x90);
      break;
    case ChipState::kLowChipInStatus:
      bus_.Write16(kBase, 0x70);
      break;
    case ChipState::kHighChipInStatus:
      bus_.Write16(kBase + 2, 0x70);
      break;
    case ChipState::kReadFault:
      bank.Inject(
          {FlashFault::Kind::kReadFlip, 0, 4, 3, -1, c.bus_width == 16 ? 0x0100u : 0x00010000u});
      break;
  }
  std::uint32_t got = 0;
  if (c.width == 32) got = bus_.Read32(kBase + c.offset);
  if (c.width == 16) got = bus_.Read16(kBase + c.offset);
  if (c.width == 8) got = bus_.Read8(kBase + c.offset);
  EXPECT_EQ(got, c.expected) << std::hex << "0x" << got;
  EXPECT_EQ(bank.contents()[3], 0x44) << "reads never change what is stored";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NorFlashArrayReadTest,
    ::testing::Values(
        ArrayRead{"Bus32Array32", 32, ChipState::kArray, 32, 0, 0x44332211},
        ArrayRead{"Bus32Array16High", 32, ChipState::kArray, 16, 2, 0x4433},
        ArrayRead{"Bus32Array8", 32, ChipState::kArray, 8, 3, 0x44},
        ArrayRead{"Bus32Busy32", 32, ChipState::kBusy, 32, 0, 0},
        ArrayRead{"Bus32Busy16High", 32, ChipState::kBusy, 16, 2, 0},
        ArrayRead{"Bus32Busy8", 32, ChipState::kBusy, 8, 1, 0},
        ArrayRead{"Bus32Status32", 32, ChipState::kStatus, 32, 0, 0x00800080},
        ArrayRead{"Bus32Status8", 32, ChipState::kStatus, 8, 0, 0x80},
        ArrayRead{"Bus32Identifier32", 32, ChipState::kIdentifier, 32, 0, 0x00890089},
        ArrayRead{"Bus32IdentifierDevice16", 32, ChipState::kIdentifier, 16, 6, 0x881A},
        ArrayRead{"Bus32LowChipInStatus32", 32, ChipState::kLowChipInStatus, 32, 0, 0x44330080},
        ArrayRead{"Bus32LowChipInStatusLow16", 32, ChipState::kLowChipInStatus, 16, 0, 0x0080},
        ArrayRead{"Bus32LowChipInStatusHigh16", 32, ChipState::kLowChipInStatus, 16, 2, 0x4433},
        ArrayRead{"Bus32HighChipInStatus32", 32, ChipState::kHighChipInStatus, 32, 0, 0x00802211},
        ArrayRead{"Bus32HighChipInStatusLow8", 32, ChipState::kHighChipInStatus, 8, 1, 0x22},
        ArrayRead{"Bus32ReadFault32", 32, ChipState::kReadFault, 32, 0, 0x44322211},
        ArrayRead{"Bus32ReadFault8", 32, ChipState::kReadFault, 8, 2, 0x32},
        ArrayRead{"Bus16Array32", 16, ChipState::kArray, 32, 0, 0x44332211},
        ArrayRead{"Bus16Array16", 16, ChipState::kArray, 16, 2, 0x4433},
        ArrayRead{"Bus16Array8", 16, ChipState::kArray, 8, 1, 0x22},
        ArrayRead{"Bus16Busy32", 16, ChipState::kBusy, 32, 0, 0},
        ArrayRead{"Bus16Busy8", 16, ChipState::kBusy, 8, 3, 0},
        ArrayRead{"Bus16Status32", 16, ChipState::kStatus, 32, 0, 0x00800080},
        ArrayRead{"Bus16Status16", 16, ChipState::kStatus, 16, 2, 0x0080},
        ArrayRead{"Bus16Identifier32", 16, ChipState::kIdentifier, 32, 0, 0x00160089},
        ArrayRead{"Bus16ReadFault32", 16, ChipState::kReadFault, 32, 0, 0x45332311},
        ArrayRead{"Bus16ReadFault16", 16, ChipState::kReadFault, 16, 0, 0x2311}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// An erase leaves every byte of its block erased, in the bank and in its
// file, whichever words of it were programmed before, and nothing outside it.
struct EraseAfterProgram {
  const char* name;
  std::uint32_t block;   // bus offset of the block
  std::uint32_t length;  // bus bytes of the block
  std::uint32_t word;    // bus offset programmed before the erase
  std::uint32_t value;   // what was programmed there (0xFFFF in a half: that chip untouched)
};

class NorFlashEraseTest : public ::testing::TestWithParam<EraseAfterProgram> {};

TEST_P(NorFlashEraseTest, TheWholeBlockReadsErasedAgainAfterAReboot) {
  const auto& c = GetParam();
  const auto folder = testing_support::MakeTempFolder("nor_erase");
  ASSERT_FALSE(folder.empty());
  VirtualClock clock;
  WriteEnableLine we{true};
  {
    NorFlashBank bank("e", 0x881A, clock, we, folder);
    AddressSpace bus(clock);
    bus.MapFixed(0x80000000, bank.size(), bank);
    auto cmd = [&](std::uint32_t offset, std::uint32_t command) {
      bus.Write32(kBase + offset, command * 0x10001);
    };
    auto wait = [&](std::uint32_t offset) {
      for (int i = 0; i < 100000 && (bus.Read32(kBase + offset) & 0x00800080) != 0x00800080; ++i) {
      }
      return bus.Read32(kBase + offset);
    };
    // Neighbours on both sides that must keep what they hold.
    const std::array<std::uint8_t, 4> kept{0x12, 0x34, 0x56, 0x78};
    if (c.block != 0) bank.Fill(c.block - 4, kept);
    bank.Fill(c.block + c.length, kept);
    cmd(c.word, 0x40);
    bus.Write32(kBase + c.word, c.value);
    ASSERT_EQ(wait(c.word), 0x00800080u);
    ASSERT_EQ(bank.contents()[c.word] | (bank.contents()[c.word + 2] << 16), c.value & 0x00FF00FF);
    cmd(c.block, 0x20);
    cmd(c.block, 0xD0);
    ASSERT_EQ(wait(c.block), 0x00800080u);
  }
  NorFlashBank again("e", 0x881A, clock, we, folder);
  const auto bytes = again.contents();
  for (std::uint32_t at = c.block; at < c.block + c.length; ++at) {
    ASSERT_EQ(bytes[at], 0xFF) << std::hex << "byte 0x" << at;
  }
  if (c.block != 0) {
    EXPECT_EQ(bytes[c.block - 1], 0x78);
  }
  EXPECT_EQ(bytes[c.block + c.length], 0x12);
  std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NorFlashEraseTest,
    ::testing::Values(
        EraseAfterProgram{"ParameterBlockFirstWordBothChips", 0x10000, 0x10000, 0x10000, 0},
        EraseAfterProgram{"ParameterBlockLastWordLowChip", 0x10000, 0x10000, 0x1FFFC, 0xFFFF0000},
        EraseAfterProgram{"MainBlockMiddleHighChip", 0x100000, 0x40000, 0x120000, 0x0000FFFF},
        EraseAfterProgram{"MainBlockLastWordBothChips", 0x100000, 0x40000, 0x13FFFC, 0x5A5A5A5A},
        EraseAfterProgram{"FirstBlockFirstWord", 0, 0x10000, 0, 0x00010002}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(NorFlashPersistence, ContentsAndLocksSurviveAReboot) {
  const auto folder = testing_support::MakeTempFolder("nor_persist");
  ASSERT_FALSE(folder.empty());
  VirtualClock clock;
  WriteEnableLine we{true};
  {
    NorFlashBank bank("p", 0x0016, clock, we, folder);
    const std::array<std::uint8_t, 4> data{1, 2, 3, 4};
    bank.Fill(0x1000, data);
    bank.LockBlock(1, 0x40000, true);
  }
  NorFlashBank again("p", 0x0016, clock, we, folder);
  EXPECT_EQ(again.contents()[0x1000], 1);
  EXPECT_EQ(again.contents()[0x1003], 4);
  EXPECT_EQ(again.contents()[0x1004], 0xFF);
  EXPECT_TRUE(again.IsBlockLocked(1, 0x40000));
  EXPECT_FALSE(again.IsBlockLocked(0, 0x40000));
  std::filesystem::remove_all(folder);
}

// A bank on a file changes only the stretches it stored into: Flush writes
// those and leaves every other byte of the file as it is now, even where
// another writer changed it after the bank was made; a stretch the bank
// never looked at reads from the file as it is when first read.
TEST(NorFlashPersistence, FlushWritesOnlyWhatTheBankChanged) {
  const auto folder = testing_support::MakeTempFolder("nor_flush");
  ASSERT_FALSE(folder.empty());
  VirtualClock clock;
  WriteEnableLine we{true};
  const auto file = folder / "flash-f.bin";
  auto put = [&](std::uint32_t at, const std::string& bytes) {
    std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(at);
    io.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  auto get = [&](std::uint32_t at, std::size_t n) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(at);
    std::string bytes(n, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(n));
    return bytes;
  };
  NorFlashBank bank("f", 0x0016, clock, we, folder);  // 8 MB of bus
  AddressSpace bus(clock);
  bus.MapFixed(0x80000000, bank.size(), bank);
  // Changed behind the bank's back, far from what it writes.
  put(0x600000, "\x11\x22\x33\x44");
  bus.Write32(kBase + 0x1000, 0x00400040);
  bus.Write32(kBase + 0x1000, 0x5A5AA5A5);
  for (int i = 0; i < 1000 && (bus.Read32(kBase + 0x1000) & 0x00800080) != 0x00800080; ++i) {
  }
  bus.Write32(kBase + 0x1000, 0x00FF00FF);
  EXPECT_EQ(get(0x1000, 4), "\xA5\xA5\x5A\x5A");
  EXPECT_EQ(get(0x600000, 4), "\x11\x22\x33\x44");
  EXPECT_EQ(bus.Read32(kBase + 0x600000), 0x44332211u);
  EXPECT_EQ(get(0x1004, 4), "\xFF\xFF\xFF\xFF");
  std::filesystem::remove_all(folder);
}

// A burst over the bus does what the same accesses one by one do: the same
// bytes stored, chip states, statuses, virtual time and access count, in
// the states where the bank takes it whole and in those where it does not.
struct BurstCase {
  const char* name;
  enum class Setup { kCollecting, kShortCount, kReadArray, kReadStatus, kReadFault } setup;
  bool compare;            // a compare burst (else a write burst)
  std::uint32_t mismatch;  // compare: index of the word that differs (>= count: none)
  // Write: where the words go (0: where the count was written) and in how
  // many bursts.
  std::uint32_t burst_at = 0;
  std::uint32_t pieces = 1;
};

class NorFlashBurstTest : public ::testing::TestWithParam<BurstCase> {};

TEST_P(NorFlashBurstTest, DoesWhatTheSingleAccessesDo) {
  const auto& c = GetParam();
  constexpr std::uint32_t kAt = 0x20040;  // a main block, window-aligned
  constexpr std::uint32_t kCount = 8;
  struct Rig {
    VirtualClock clock;
    AddressSpace bus{clock};
    WriteEnableLine we{true};
    NorFlashBank bank{"b", 0x881A, clock, we, {}};
    Rig() { bus.MapFixed(0x80000000, bank.size(), bank); }
    void Cmd(std::uint32_t command) { bus.Write32(kBase + kAt, command * 0x10001); }
  };
  // Words that are also commands, so a chip in a read mode acts on them.
  std::vector<std::uint32_t> words = {0x12345678, 0x00200020, 0x00D000D0, 0xCAFEF00D,
                                      0x00700070, 0x9ABCDEF0, 0x00500050, 0x0F0F0F0F};
  std::vector<std::uint8_t> expected(4 * kCount);
  auto prepare = [&](Rig& rig) {
    std::vector<std::uint8_t> stored(4 * kCount);
    for (std::uint32_t i = 0; i < 4 * kCount; ++i)
      stored[i] = static_cast<std::uint8_t>(0x30 + 7 * i);
    rig.bank.Fill(kAt, stored);
    expected = stored;
    if (c.mismatch < kCount) expected[4 * c.mismatch + 1] ^= 0x40;
    switch (c.setup) {
      case BurstCase::Setup::kCollecting:
      case BurstCase::Setup::kShortCount:
        rig.Cmd(0xE8);
        rig.bus.Read32(kBase + kAt);
        rig.Cmd(c.setup == BurstCase::Setup::kCollecting ? kCount - 1 : 2);
        break;
      case BurstCase::Setup::kReadArray:
        rig.Cmd(0xFF);
        break;
      case BurstCase::Setup::kReadStatus:
        rig.Cmd(0x70);
        break;
      case BurstCase::Setup::kReadFault:
        rig.bank.Inject({FlashFault::Kind::kReadFlip, kAt + 8, 4, 3, -1, 0x00010001});
        break;
    }
  };
  Rig burst, single;
  prepare(burst);
  prepare(single);
  std::uint32_t burst_matched = 0, single_matched = 0;
  if (c.compare) {
    burst_matched = burst.bus.CompareBurst32(kBase + kAt, expected.data(), kCount);
    for (; single_matched < kCount; ++single_matched) {
      std::uint32_t want;
      std::memcpy(&want, expected.data() + 4 * single_matched, 4);
      if (single.bus.Read32(kBase + kAt + 4 * single_matched) != want) break;
    }
  } else {
    const std::uint32_t at = c.burst_at != 0 ? c.burst_at : kAt;
    const std::uint32_t piece = kCount / c.pieces;
    for (std::uint32_t i = 0; i < kCount; i += piece)
      burst.bus.WriteBurst32(kBase + at + 4 * i, words.data() + i, piece);
    for (std::uint32_t i = 0; i < kCount; ++i) single.bus.Write32(kBase + at + 4 * i, words[i]);
    burst.Cmd(0xD0);
    single.Cmd(0xD0);
  }
  EXPECT_EQ(burst_matched, single_matched);
  EXPECT_EQ(burst.clock.NowNs(), single.clock.NowNs());
  EXPECT_EQ(burst.bus.accesses(), single.bus.accesses());
  for (unsigned lane = 0; lane < 2; ++lane)
    EXPECT_EQ(burst.bank.ChipStatus(lane), single.bank.ChipStatus(lane));
  EXPECT_EQ(burst.bank.stats().buffer_programs, single.bank.stats().buffer_programs);
  EXPECT_EQ(burst.bank.stats().block_erases, single.bank.stats().block_erases);
  EXPECT_EQ(burst.bank.stats().improper_sequences, single.bank.stats().improper_sequences);
  EXPECT_EQ(burst.bank.InReadArrayMode(), single.bank.InReadArrayMode());
  const auto a = burst.bank.contents(), b = single.bank.contents();
  EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin()));
  // What the next read shows (a status or the array) is the same as well.
  EXPECT_EQ(burst.bus.Read32(kBase + kAt), single.bus.Read32(kBase + kAt));
  if (c.setup == BurstCase::Setup::kCollecting && !c.compare && c.burst_at == 0) {
    // And the burst was programmed: each word cleared what it had to.
    for (int i = 0; i < 1000 && (burst.bus.Read32(kBase + kAt) & 0x00800080) != 0x00800080; ++i) {
    }
    burst.Cmd(0xFF);
    for (std::uint32_t i = 0; i < kCount; ++i) {
      std::uint32_t before;
      std::memcpy(&before, expected.data() + 4 * i, 4);
      EXPECT_EQ(burst.bus.Read32(kBase + kAt + 4 * i), before & words[i]) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NorFlashBurstTest,
    ::testing::Values(
        BurstCase{"WriteWhileBothChipsCollect", BurstCase::Setup::kCollecting, false, 99},
        BurstCase{"WriteInTwoBursts", BurstCase::Setup::kCollecting, false, 99, 0, 2},
        BurstCase{"WriteInEightBursts", BurstCase::Setup::kCollecting, false, 99, 0, 8},
        // Words 28 to 35 of a chip's 32-word write-buffer window: the last
        // four lie in the next window, an improper sequence.
        BurstCase{"WriteAcrossTwoWindows", BurstCase::Setup::kCollecting, false, 99, 0x20070},
        BurstCase{"WriteAcrossTwoWindowsInTwoBursts", BurstCase::Setup::kCollecting, false, 99,
                  0x20070, 2},
        // The words in another block than the one the count was written to.
        BurstCase{"WriteInAnotherBlock", BurstCase::Setup::kCollecting, false, 99, 0x60040},
        BurstCase{"WritePastTheAnnouncedCount", BurstCase::Setup::kShortCount, false, 99},
        BurstCase{"WriteInReadArrayModeIsCommands", BurstCase::Setup::kReadArray, false, 99},
        BurstCase{"CompareAllMatch", BurstCase::Setup::kReadArray, true, 99},
        BurstCase{"CompareFirstDiffers", BurstCase::Setup::kReadArray, true, 0},
        BurstCase{"CompareMiddleDiffers", BurstCase::Setup::kReadArray, true, 5},
        BurstCase{"CompareInReadStatusMode", BurstCase::Setup::kReadStatus, true, 99},
        BurstCase{"CompareWithAReadFaultArmed", BurstCase::Setup::kReadFault, true, 99}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace platform::device::hardware

namespace platform::device::hardware {
namespace {

// Random driver work (commands of either width to either chip, buffered and
// single-word programs whole and broken, erases, locks, the write-enable
// line going off, status polls and array reads of every width, write and
// compare bursts) on two banks: a plain one, which takes whatever
// shortcuts the model has, and one with a fault armed that never fires,
// which makes every access take the chips' general path (its write bursts
// are made as single writes too).  Every read, the virtual time, the access
// count, each chip's status, the counters and in the end every stored byte
// are the same.
TEST(NorFlashShortcuts, RandomDriverWorkDoesWhatTheGeneralPathDoes) {
  struct Config {
    std::uint16_t device;
    unsigned bus_width;
  };
  for (const Config config : {Config{0x881A, 32}, Config{0x0018, 32}, Config{0x0016, 16}}) {
    for (unsigned seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(::testing::Message()
                   << "device " << std::hex << config.device << std::dec << " seed " << seed);
      struct Rig {
        VirtualClock clock;
        AddressSpace bus{clock};
        WriteEnableLine we{true};
        NorFlashBank bank;
        std::vector<std::uint64_t> seen;  // what each read answered
        Rig(const Config& c, bool general) : bank("r", c.device, clock, we, {}, {}, c.bus_width) {
          bus.MapFixed(0x80000000, bank.size(), bank);
          if (general) bank.Inject({FlashFault::Kind::kReadFlip, 0, 0xFFFFFFFF, 3, 0, 0xFFFF});
        }
      };
      Rig plain(config, false), general(config, true);
      std::mt19937 random(seed);
      auto below = [&](std::uint32_t n) {
        return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random);
      };
      const bool wide = config.bus_width == 32;
      const std::uint32_t unit = wide ? 4 : 2;
      // The bus bytes of one buffered program: every chip's write buffer.
      const std::uint32_t window =
          FindChipGeometry(config.device)->write_buffer * (config.bus_width / 16);
      // A few places (the first blocks and a main block, window-aligned
      // mostly) so that programs meet what earlier ones stored.
      auto place = [&]() -> std::uint32_t {
        const std::uint32_t base = below(4) == 0 ? 0x60000 : 0x10000 * below(2);
        return base + window * below(6) + (below(4) == 0 ? unit * below(window / unit) : 0);
      };
      const std::uint32_t commands[] = {0xFF, 0x70, 0x90, 0x50, 0x20, 0xD0,
                                        0x40, 0x10, 0xE8, 0x60, 0x01, 0x37};
      auto both = [](std::uint32_t command) { return command * 0x10001u; };
      std::uint32_t at = place();
      for (int step = 0; step < 1500; ++step) {
        const std::uint32_t what = below(100);
        if (what < 40) at = place();
        std::vector<std::uint32_t> words(1 + below(wide ? 36 : 18));
        for (auto& w : words)
          w = below(3) == 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(random());
        const std::uint32_t command = commands[below(std::size(commands))];
        const std::uint32_t polls = below(12);
        const unsigned lane = below(2);
        const std::uint32_t compare_count = 1 + below(40);
        // Every choice is drawn once, before both banks get the same work.
        const bool long_count = below(8) == 0, other_window = below(10) == 0;
        const bool one_chip_confirm = below(10) == 0, status_for_confirm = below(20) == 0;
        const bool alternate = below(2) == 0, read_array_first = below(2) == 0;
        const bool flip = below(3) == 0, uneven = below(10) == 0;
        const std::uint32_t flipped = below(compare_count);
        // A compare expects what was meant to be stored, as a driver checks
        // its writes.
        std::vector<std::uint8_t> expected(4 * compare_count);
        const auto stored = general.bank.contents((at & ~3u), 4 * compare_count);
        std::copy(stored.begin(), stored.end(), expected.begin());
        if (flip) expected[4 * flipped] ^= 0x10;
        for (Rig* rig : {&plain, &general}) {
          AddressSpace& bus = rig->bus;
          const std::uint32_t a = kBase + at;
          auto cmd = [&](std::uint32_t c) {
            wide ? bus.Write32(a, both(c)) : bus.Write16(a, static_cast<std::uint16_t>(c));
          };
          auto poll = [&] {
            for (std::uint32_t i = 0; i < polls; ++i)
              rig->seen.push_back(wide ? bus.Read32(a) : bus.Read16(a));
          };
          if (what < 30) {
            // A buffered program: count, words, confirm; now and then a
            // count past the buffer, words past the count or the window,
            // or a confirm only one chip gets.
            cmd(0xE8);
            poll();
            const std::uint32_t count =
                long_count ? static_cast<std::uint32_t>(words.size())
                           : std::min<std::uint32_t>(static_cast<std::uint32_t>(words.size()),
                                                     window / unit);
            // Uneven: the chip `lane` is given fewer words than the other,
            // which gets the rest alone.
            const std::uint32_t both_count = uneven && wide && count > 1 ? count - 1 : count;
            const std::uint32_t short_count = lane == 0 ? (both_count - 1) | ((count - 1) << 16)
                                                        : (count - 1) | ((both_count - 1) << 16);
            wide ? bus.Write32(a, uneven ? short_count : both(count - 1))
                 : bus.Write16(a, static_cast<std::uint16_t>(count - 1));
            const std::uint32_t data_at = other_window ? a + window : a;
            if (wide && rig == &plain) {
              bus.WriteBurst32(data_at, words.data(), both_count);
            } else {
              for (std::uint32_t i = 0; i < both_count; ++i)
                wide ? bus.Write32(data_at + 4 * i, words[i])
                     : bus.Write16(data_at + 2 * i, static_cast<std::uint16_t>(words[i]));
            }
            for (std::uint32_t i = both_count; i < count; ++i)
              bus.Write16(data_at + 4 * i + 2 * (lane ^ 1), static_cast<std::uint16_t>(words[i]));
            if (one_chip_confirm && wide)
              bus.Write16(a + 2 * lane, 0xD0);
            else
              cmd(status_for_confirm ? 0x70 : 0xD0);
            poll();
          } else if (what < 40) {
            cmd(alternate ? 0x40 : 0x10);
            wide ? bus.Write32(a, words[0]) : bus.Write16(a, static_cast<std::uint16_t>(words[0]));
            poll();
          } else if (what < 45) {
            cmd(0x20);
            cmd(0xD0);
            poll();
          } else if (what < 50) {
            cmd(0x60);
            cmd(alternate ? 0x01 : 0xD0);
          } else if (what < 52) {
            rig->we.on = !rig->we.on;
          } else if (what < 62) {
            // One chip alone.
            bus.Write16(a + (wide ? 2 * lane : 0), static_cast<std::uint16_t>(command));
          } else if (what < 75) {
            cmd(command);
            poll();
          } else if (what < 85) {
            cmd(0xFF);
            rig->seen.push_back(bus.Read32(a & ~3u));
            rig->seen.push_back(bus.Read16(a + 2 * lane));
            rig->seen.push_back(bus.Read8(a + lane + 1));
          } else {
            // In any mode the chips are in.
            if (read_array_first) cmd(0xFF);
            rig->seen.push_back(bus.CompareBurst32(a & ~3u, expected.data(), compare_count));
          }
        }
        ASSERT_EQ(plain.seen, general.seen) << "step " << step;
        ASSERT_EQ(plain.clock.NowNs(), general.clock.NowNs()) << "step " << step;
        ASSERT_EQ(plain.bus.accesses(), general.bus.accesses()) << "step " << step;
        for (unsigned l = 0; l < config.bus_width / 16; ++l)
          ASSERT_EQ(plain.bank.ChipStatus(l), general.bank.ChipStatus(l)) << "step " << step;
        ASSERT_EQ(plain.bank.InReadArrayMode(), general.bank.InReadArrayMode());
        ASSERT_EQ(plain.bank.stats().buffer_programs, general.bank.stats().buffer_programs);
        ASSERT_EQ(plain.bank.stats().word_programs, general.bank.stats().word_programs);
        ASSERT_EQ(plain.bank.stats().block_erases, general.bank.stats().block_erases);
        ASSERT_EQ(plain.bank.stats().improper_sequences, general.bank.stats().improper_sequences);
      }
      const auto a = plain.bank.contents(0, 0x80000), b = general.bank.contents(0, 0x80000);
      ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin()));
      EXPECT_GT(plain.bank.stats().buffer_programs, 20u) << "the work programs something";
    }
  }
}

}  // namespace
}  // namespace platform::device::hardware
