/*
 * Exercises the simulated machine through its bus and devices: cached and uncached aliases of the
 * flash window, faults on unmapped or unaligned access, windows mapped with MmMapIoSpace, and fill
 * bursts checked against single writes. Further tests cover the board's write-enable registers,
 * the timer, the interrupt guard, the system memory allocator, the frame buffer's pixel layouts
 * and PNG dumps, and flash and screen state kept in a hardware folder. Each test builds its own
 * Machine from SmallProfile, so no device state carries from one test to the next. Tests that use
 * files remove their temporary folder at the end.
 */
#include "platform/device/hardware/machine.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/device/hardware/png.h"
#include "platform/device/hardware/tests/temp_folder.h"

namespace platform::device::hardware {
namespace {

// One flash bank named "0" at 0x9C000000, 8 MiB (0x00800000 bytes) long, with device 0x0016. The
// bank entry repeats the base and device given in the profile's own fields. Later tests rely on
// this size to find the bank's last word and the first address past it.
HardwareProfile SmallProfile() {
  HardwareProfile profile;
  profile.flash_banks = {{"0", 0x9C000000, 0, 0x0016}};
  profile.flash_base = 0x9C000000;
  profile.flash_size = 0x00800000;
  profile.flash_device = 0x0016;
  return profile;
}

TEST(AddressSpace, CachedAndUncachedAliasesReachTheSameDevice) {
  Machine machine({}, SmallProfile());
  auto& bus = machine.bus();
  // A bank with nothing filled into it reads as erased, with every bit set.
  EXPECT_EQ(bus.Read32(0x9C000000), 0xFFFFFFFFu);
  machine.flash(0).Fill(0, std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44});
  // Bytes are assembled little-endian: 11 22 33 44 at offset 0 read back as 0x44332211.
  EXPECT_EQ(bus.Read32(0x9C000000), 0x44332211u);
  // 0xBC000000 is the same offset 0 seen through the other alias, and it shows the bytes just
  // filled.
  EXPECT_EQ(bus.Read32(0xBC000000), 0x44332211u);
  // A 16-bit read at offset 2 takes bytes 33 and 44, giving 0x4433.
  EXPECT_EQ(bus.Read16(0xBC000002), 0x4433u);
  EXPECT_EQ(bus.Read8(0xBC000001), 0x22u);
}

TEST(AddressSpace, AccessesOutsideEveryWindowOrUnalignedAreDataAborts) {
  Machine machine({}, SmallProfile());
  auto& bus = machine.bus();
  // 0xBC000000 + 0x00800000 is the first byte past the 8 MiB bank.
  EXPECT_THROW(bus.Read32(0xBC800000), BusFault) << "one past the bank";
  EXPECT_THROW(bus.Write32(0x00001000, 1), BusFault);
  // An aligned window is not enough: a 32-bit read at offset 2 and a 16-bit read at an odd offset
  // both fault.
  EXPECT_THROW(bus.Read32(0xBC000002), BusFault);
  EXPECT_THROW(bus.Read16(0xBC000001), BusFault);
}

TEST(AddressSpace, MmMapIoSpaceMapsDevicesByPhysicalAddressUntilUnmapped) {
  Machine machine({}, SmallProfile());
  auto& bus = machine.bus();
  // The call returns the mapped virtual address, or 0 when the request fails, as the checks below
  // use.
  const std::uint32_t globals = bus.MmMapIoSpace(kDriverGlobalsPhysical, kDriverGlobalsSize, false);
  ASSERT_NE(globals, 0u);
  EXPECT_EQ(bus.Read32(globals + driver_globals::kFlashBase), 0x9C000000u);
  EXPECT_EQ(bus.Read16(globals + driver_globals::kDevice), 0x0016u);
  // One byte more than the globals device holds cannot be mapped.
  EXPECT_EQ(bus.MmMapIoSpace(kDriverGlobalsPhysical, kDriverGlobalsSize + 1, false), 0u)
      << "no device covers the whole range";
  EXPECT_EQ(bus.MmMapIoSpace(0x12345000, 4, false), 0u);
  // Only the first mapping is live; the two refused requests added none.
  EXPECT_EQ(bus.LiveMappings(), 1u);
  // Unmapping needs the size that was mapped. A mismatched size is refused and leaves the window
  // live, which is why the next call can still succeed.
  EXPECT_FALSE(bus.MmUnmapIoSpace(globals, 16));
  EXPECT_TRUE(bus.MmUnmapIoSpace(globals, kDriverGlobalsSize));
  EXPECT_THROW(bus.Read32(globals), BusFault);
}

// Two windows used in turn (a driver polling a chip and reading the timer)
// are both served from the bus's memory of recent windows; unmapping one
// makes it fault at once, whichever was used last.
TEST(AddressSpace, AWindowUsedInTurnWithAnotherFaultsOnceUnmapped) {
  // Both orders are run, because the last window used is the one most likely to be served without
  // a fresh lookup.
  for (const bool globals_last : {false, true}) {
    SCOPED_TRACE(globals_last ? "globals used last" : "timer used last");
    Machine machine({}, SmallProfile());
    auto& bus = machine.bus();
    const std::uint32_t globals =
        bus.MmMapIoSpace(kDriverGlobalsPhysical, kDriverGlobalsSize, false);
    const std::uint32_t timer = bus.MmMapIoSpace(kOsTimerPhysical, 0x80, false);
    ASSERT_NE(globals, 0u);
    ASSERT_NE(timer, 0u);
    for (int turn = 0; turn < 3; ++turn) {
      EXPECT_EQ(bus.Read32(globals + driver_globals::kFlashBase), 0x9C000000u);
      bus.Read32(timer + 0x10);
    }
    // One more read makes the globals window the most recent just before it is unmapped.
    if (globals_last) {
      EXPECT_EQ(bus.Read32(globals + driver_globals::kFlashBase), 0x9C000000u);
    }
    EXPECT_TRUE(bus.MmUnmapIoSpace(globals, kDriverGlobalsSize));
    EXPECT_THROW(bus.Read32(globals + driver_globals::kFlashBase), BusFault);
    const std::uint32_t before = bus.Read32(timer + 0x10);
    // One million nanoseconds at the timer's 3.25 MHz is about 3250 ticks, so the second read must
    // be larger.
    machine.clock().Advance(1'000'000);
    EXPECT_GT(bus.Read32(timer + 0x10), before) << "the other window still reaches the timer";
  }
}

// A fill burst does what its single writes would: the same bytes, the same
// bus time and count, a window made hot on the way, and a run past the end
// of the frame buffer faulting after writing what lies inside.
TEST(AddressSpace, FillBurstIsThatManySingleWrites) {
  // offset is in bytes from the start of the frame buffer, width is 1 or 2 bytes, and count is the
  // number of items written.
  struct Fill {
    std::uint32_t offset;
    unsigned width;
    std::uint16_t value;
    std::uint32_t count;
  };
  // The 240x320 panel holds 153600 bytes. 153598/2/1 and 153599/1/1 write exactly the last
  // halfword and the last byte. A count of 0 writes nothing. 153590/2/10 fits five halfwords and
  // faults on the sixth, at 153600. 153596/1/10 fits four bytes and then faults. Offset 3 with
  // width 2 is unaligned, so it faults on its first write.
  const Fill fills[] = {
      {0, 2, 0xBDF7, 240},     {480, 1, 0x5A, 7},     {2 * 240 * 300 + 10, 2, 0x086D, 100},
      {153598, 2, 0x1234, 1},  {153599, 1, 0x77, 1},  {1000, 2, 0xFFFF, 0},
      {153590, 2, 0x4321, 10}, {153596, 1, 0x99, 10}, {3, 2, 0x1111, 2},
  };
  HardwareProfile profile = SmallProfile();
  profile.screen_width = 240;
  profile.screen_height = 320;
  Machine burst({}, profile), single({}, profile);
  // Both machines map the whole frame buffer, and the second must get the same address, so that
  // identical addresses are written on each side.
  const std::uint32_t at = burst.bus().MmMapIoSpace(kFrameBufferPhysical, 240 * 320 * 2, false);
  ASSERT_EQ(single.bus().MmMapIoSpace(kFrameBufferPhysical, 240 * 320 * 2, false), at);
  for (const Fill& fill : fills) {
    SCOPED_TRACE(::testing::Message() << "fill of " << fill.count << " at " << fill.offset);
    // Another window used last: the frame buffer's is not hot.
    burst.bus().Read32(0x9C000000);
    // A flash read on each machine makes another window the most recent, so both sides start with
    // the frame buffer's window not hot.
    single.bus().Read32(0x9C000000);
    bool burst_faulted = false, single_faulted = false;
    try {
      burst.bus().FillBurst(at + fill.offset, fill.width, fill.value, fill.count);
    } catch (const BusFault&) {
      burst_faulted = true;
    }
    try {
      for (std::uint32_t i = 0; i < fill.count; ++i) {
        const std::uint32_t address = at + fill.offset + fill.width * i;
        fill.width == 1 ? single.bus().Write8(address, static_cast<std::uint8_t>(fill.value))
                        : single.bus().Write16(address, fill.value);
      }
    } catch (const BusFault&) {
      single_faulted = true;
    }
    // A fault must come at the same point on both sides, and everything written before it must
    // match: the bytes, the access count and the virtual time.
    EXPECT_EQ(burst_faulted, single_faulted);
    EXPECT_EQ(burst.frame_buffer().bytes(), single.frame_buffer().bytes());
    EXPECT_EQ(burst.bus().accesses(), single.bus().accesses());
    EXPECT_EQ(burst.clock().NowNs(), single.clock().NowNs());
  }
}

TEST(Board, WriteEnableFollowsTheSetAndClearRegisters) {
  Machine machine({}, SmallProfile());
  EXPECT_FALSE(machine.board().write_enable().on);
  // Writing the bit to the set register turns the line on; writing it to the clear register turns
  // it off.
  machine.bus().Write32(kFlashWriteEnableSet, kFlashWriteEnableBit);
  EXPECT_TRUE(machine.board().write_enable().on);
  machine.bus().Write32(kFlashWriteEnableClear, kFlashWriteEnableBit);
  EXPECT_FALSE(machine.board().write_enable().on);
}

TEST(Timer, CounterAdvancesWithVirtualTimeAt3250KHz) {
  Machine machine({}, SmallProfile());
  const std::uint32_t timer = machine.bus().MmMapIoSpace(kOsTimerPhysical, 0x80, false);
  const std::uint32_t before = machine.bus().Read32(timer + 0x10);
  machine.clock().Advance(1'000'000'000);
  const std::uint32_t after = machine.bus().Read32(timer + 0x10);
  // 10^9 ns is one second, which is 3,250,000 ticks at 3.25 MHz. The tolerance of 2 allows for
  // where the tick boundaries fall, and unsigned subtraction survives a counter wrap.
  EXPECT_NEAR(static_cast<double>(after - before), 3'250'000.0, 2.0);
}

TEST(Interrupts, GuardReportsBlockingCallsWhileInterruptsAreOff) {
  Machine machine({}, SmallProfile());
  std::vector<std::string> reported;
  // Replacing the handler stops a report from ending the run; the death test below shows what the
  // default handler does.
  machine.interrupts().SetViolationHandler(
      [&](std::string_view what) { reported.emplace_back(what); });
  // Allocating with interrupts enabled must report nothing.
  void* block = machine.memory().VirtualAlloc(100);
  EXPECT_TRUE(reported.empty());
  {
    // InterruptsOff disables interrupts for this scope and enables them again when it ends, which
    // the check after the block confirms.
    InterruptsOff off(machine.interrupts());
    machine.memory().VirtualFree(block);
  }
  // The handler receives the name of the blocking call.
  EXPECT_EQ(reported, std::vector<std::string>{"VirtualFree"});
  EXPECT_TRUE(machine.interrupts().Enabled());
}

TEST(InterruptsDeathTest, DefaultGuardFailsTheRun) {
  Machine machine({}, SmallProfile());
  machine.interrupts().Disable();
  // With interrupts left off and the default handler in place, the call must end the process with
  // this message.
  EXPECT_DEATH(machine.memory().VirtualAlloc(1), "VirtualAlloc called with interrupts off");
}

TEST(SystemMemory, FragmentationLimitsPhysicallyContiguousRuns) {
  Machine machine({}, SmallProfile());
  auto& memory = machine.memory();
  // Physical runs of at most 4 frames mean 16 pages need at least 4 runs, and so at least 3
  // breaks.
  memory.set_frames_per_run(4);
  void* block = memory.VirtualAlloc(16 * 4096);
  std::vector<std::uint32_t> frames;
  ASSERT_TRUE(memory.LockPages(block, 16 * 4096, &frames));
  ASSERT_EQ(frames.size(), 16u);
  int breaks = 0;
  // A break is any frame that is not 4096 bytes above the one before it.
  for (std::size_t i = 1; i < frames.size(); ++i) breaks += frames[i] != frames[i - 1] + 4096;
  EXPECT_GE(breaks, 3);
  EXPECT_EQ(memory.RegionSize(block), 16u * 4096);
  EXPECT_TRUE(memory.UnlockPages(block, 16 * 4096));
  EXPECT_TRUE(memory.VirtualFree(block));
  // With only 8192 bytes in total, 8193 bytes rounds up to three pages, which cannot fit.
  memory.set_total_bytes(8192);
  EXPECT_EQ(memory.VirtualAlloc(8193), nullptr);
}

// Memory given back and asked for again comes zeroed, as fresh pages do, and
// never overlaps a block still held, whatever the order of the calls.
TEST(SystemMemory, FreedMemoryComesBackZeroedAndApart) {
  struct Case {
    const char* name;
    // Every byte of each block, up to its rounded region size, is set to 0xA5, so a reused page
    // that was not zeroed would show.
    std::vector<std::size_t> sizes;  // allocated in order, every byte written
    std::vector<std::size_t> freed;  // then these indexes given back
    std::vector<std::size_t> again;  // then these sizes asked for
  };
  // "Two neighbours joined" asks for 0x20000, which only fits two freed 0x10000 blocks if they are
  // taken together. In "odd sizes", 100, 5000 and 1 hold 4096, 8192 and 4096 bytes, and 8193 asks
  // for 12288.
  const Case cases[] = {
      {"same size again", {0x10000, 0x10000, 0x10000}, {1}, {0x10000}},
      {"smaller in a larger hole", {0x60000, 0x1000}, {0}, {0x2000, 0x3000}},
      {"two neighbours joined", {0x10000, 0x10000, 0x10000, 0x1000}, {1, 2}, {0x20000}},
      {"neighbours joined across three", {0x1000, 0x2000, 0x3000, 0x1000}, {2, 0, 1}, {0x6000}},
      {"odd sizes round to pages", {100, 5000, 1}, {0, 1, 2}, {8193, 4096, 12288}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine({}, SmallProfile());
    auto& memory = machine.memory();
    std::vector<std::pair<std::uint8_t*, std::size_t>> held;
    for (std::size_t size : c.sizes) {
      auto* block = static_cast<std::uint8_t*>(memory.VirtualAlloc(size));
      ASSERT_NE(block, nullptr);
      // RegionSize gives the rounded size, so the fill covers the whole region and not only the
      // bytes asked for.
      std::memset(block, 0xA5, memory.RegionSize(block));
      held.emplace_back(block, memory.RegionSize(block));
    }
    for (std::size_t index : c.freed) {
      ASSERT_TRUE(memory.VirtualFree(held[index].first));
      held[index].first = nullptr;
    }
    for (std::size_t size : c.again) {
      auto* block = static_cast<std::uint8_t*>(memory.VirtualAlloc(size));
      ASSERT_NE(block, nullptr);
      const std::size_t region = memory.RegionSize(block);
      // The region is rounded up to whole pages, for example 8193 to 12288.
      EXPECT_EQ(region, (size + 4095) / 4096 * 4096);
      EXPECT_TRUE(std::all_of(block, block + region, [](std::uint8_t b) { return b == 0; }));
      for (const auto& [other, other_size] : held) {
        if (other == nullptr) continue;
        // The half-open ranges of the new block and each held block must not overlap.
        EXPECT_TRUE(block + region <= other || other + other_size <= block);
      }
      std::memset(block, 0x5A, region);
      held.emplace_back(block, region);
    }
    for (const auto& [block, size] : held) {
      if (block == nullptr) continue;
      EXPECT_TRUE(memory.VirtualFree(block));
    }
    // Once every block is given back, none may be left counted.
    EXPECT_EQ(memory.LiveAllocations(), 0u);
  }
}

// A block larger than the memory set aside at start still comes, and the
// memory status counts it.
TEST(SystemMemory, LargeBlocksBeyondTheUsualRange) {
  Machine machine({}, SmallProfile());
  auto& memory = machine.memory();
  // With a total of 3 GiB, the 1.5 GiB block is half of all memory.
  memory.set_total_bytes(std::uint64_t{3} << 30);
  const std::size_t size = std::size_t{3} << 29;  // 1.5 GiB
  auto* big = static_cast<std::uint8_t*>(memory.VirtualAlloc(size));
  ASSERT_NE(big, nullptr);
  // The first and last bytes of the large block must read as zero, as fresh pages do.
  EXPECT_EQ(big[0], 0);
  EXPECT_EQ(big[size - 1], 0);
  big[0] = big[size - 1] = 1;
  auto* small = static_cast<std::uint8_t*>(memory.VirtualAlloc(4096));
  ASSERT_NE(small, nullptr);
  EXPECT_TRUE(small + 4096 <= big || big + size <= small);
  // 3221225472 - 1610612736 - 4096 = 1610608640 bytes remain: both blocks are counted against the
  // total.
  EXPECT_EQ(memory.GlobalMemoryStatus().available_physical, (std::uint64_t{3} << 30) - size - 4096);
  EXPECT_TRUE(memory.VirtualFree(big));
  EXPECT_TRUE(memory.VirtualFree(small));
}

// Decodes what EncodePng wrote far enough to compare pixels.
std::vector<std::uint8_t> DecodeRgb(const std::vector<std::uint8_t>& png, std::uint32_t w,
                                    std::uint32_t h) {
  // Reading starts after the 8-byte PNG signature.
  std::size_t at = 8;
  std::vector<std::uint8_t> idat;
  // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so the next chunk
  // starts 12 + len bytes later.
  while (at + 8 <= png.size()) {
    const std::uint32_t len =
        (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
    const std::string type(png.begin() + static_cast<long>(at) + 4,
                           png.begin() + static_cast<long>(at) + 8);
    // Only the IDAT chunks matter; their data is joined into one zlib stream.
    if (type == "IDAT")
      idat.insert(idat.end(), png.begin() + static_cast<long>(at) + 8,
                  png.begin() + static_cast<long>(at + 8 + len));
    at += 12 + len;
  }
  // Each row is one filter byte followed by w*3 RGB bytes; for 4x2 that is 2 * 13 = 26 bytes.
  std::vector<std::uint8_t> raw(std::size_t{h} * (w * 3 + 1));
  uLongf size = static_cast<uLongf>(raw.size());
  // uncompress fails rather than overrun when the stream inflates to more than raw holds.
  EXPECT_EQ(uncompress(raw.data(), &size, idat.data(), static_cast<uLong>(idat.size())), Z_OK);
  std::vector<std::uint8_t> rgb;
  for (std::uint32_t y = 0; y < h; ++y)
    rgb.insert(rgb.end(), raw.begin() + y * (w * 3 + 1) + 1, raw.begin() + (y + 1) * (w * 3 + 1));
  return rgb;
}

TEST(FrameBuffer, Rgb565PixelsDumpAsTheirColours) {
  FrameBuffer fb(4, 2, PixelLayout::kRgb565);
  // In a row-major layout at 2 bytes per pixel, (y 1, x 2) on a 4-wide panel is byte 2 * (4 + 2) =
  // 12. 0xF800 has every red bit set, so red reads as 255.
  fb.Write(2 * (1 * 4 + 2), 2, 0xF800);  // (y 1, x 2) red
  fb.Write(0, 2, 0x001F);                // (0, 0) blue
  EXPECT_EQ(fb.Pixel(1, 2), (Rgb{255, 0, 0}));
  EXPECT_EQ(fb.Pixel(0, 0), (Rgb{0, 0, 255}));
  const auto png = EncodePng(4, 2, fb.ToRgb());
  // The second byte of every PNG signature is 'P'.
  ASSERT_EQ(png[1], 'P');
  EXPECT_EQ(DecodeRgb(png, 4, 2), fb.ToRgb());
}

struct LayoutCase {
  const char* name;
  PixelLayout layout;
  // white_as_read is the colour Pixel gives back after white has been set.
  Rgb white_as_read;
};

class FrameBufferLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(FrameBufferLayouts, PixelsSetByColourReadBackInEveryCorner) {
  FrameBuffer fb(5, 6, GetParam().layout);
  // These are the four corners of a 5-wide, 6-high panel, given as (y, x).
  for (auto [y, x] : {std::pair{0u, 0u}, {5u, 4u}, {0u, 4u}, {5u, 0u}}) {
    fb.SetPixel(y, x, {255, 255, 255});
    EXPECT_EQ(fb.Pixel(y, x), GetParam().white_as_read) << y << "," << x;
  }
  // A pixel never set reads as black in each layout.
  EXPECT_EQ(fb.Pixel(2, 2), (Rgb{0, 0, 0})) << "no other pixel changed";
  // Row 6 equals the height, so this pixel lies just off the panel.
  fb.SetPixel(6, 0, {255, 255, 255});  // off the panel: ignored
  EXPECT_EQ(fb.Pixel(3, 1), (Rgb{0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, FrameBufferLayouts,
    ::testing::Values(LayoutCase{"Rgb565", PixelLayout::kRgb565, {255, 255, 255}},
                      LayoutCase{"Nibbles", PixelLayout::kNibbleColumnsReversed, {255, 255, 255}},
                      LayoutCase{"Bytes", PixelLayout::kByteColumns, {255, 255, 255}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(FrameBuffer, NibbleLayoutIsColumnMajorWithRowsReversed) {
  FrameBuffer fb(3, 8, PixelLayout::kNibbleColumnsReversed);
  // (y 5, x 1): byte 1 * 4 + (8 - 5) / 2 = 5, high nibble since 3 is odd.
  fb.Write(5, 1, 0xA0);
  // Row 4 maps to byte 1 * 4 + (8 - 4) / 2 = 6, not byte 5, so it stays 0.
  EXPECT_EQ(fb.RawPixel(5, 1), 0xAu);
  EXPECT_EQ(fb.RawPixel(4, 1), 0x0u);
  // The 4-bit value 0xA widened to 8 bits is 0xAA, which is 170 in each channel.
  EXPECT_EQ(fb.Pixel(5, 1), (Rgb{170, 170, 170}));
}

// The row-at-a-time drawing the screens use must leave every layout's
// memory exactly as setting each pixel by colour would, clipped to the panel.
struct DrawCase {
  const char* name;
  PixelLayout layout;
  PixelLayout source_layout;
};

class FrameBufferDrawing : public ::testing::TestWithParam<DrawCase> {
 protected:
  static constexpr std::uint32_t kWidth = 7;
  static constexpr std::uint32_t kHeight = 10;
  // A panel whose every byte differs, so a pixel written in the wrong place shows.
  static FrameBuffer Patterned(PixelLayout layout, std::uint8_t seed) {
    FrameBuffer fb(kWidth, kHeight, layout);
    for (std::size_t i = 0; i < fb.bytes().size(); ++i)
      fb.bytes()[i] = static_cast<std::uint8_t>(seed + i * 37);
    return fb;
  }
};

TEST_P(FrameBufferDrawing, FillRectIsSetPixelOverTheClippedRectangle) {
  struct Rect {
    // Signed fields let a rectangle start above or left of the panel, or reach past its far edge.
    std::int64_t y, x, height, width;
  };
  // The cases are: the whole panel, one inside it, one hanging off the top-left (clipped to rows
  // 0-1 and columns 0-1), one off the bottom-right (rows 8-9, columns 5-6), one of zero height, a
  // single right-hand column, one wholly off the panel, and one starting at row kHeight.
  for (const Rect r :
       {Rect{0, 0, kHeight, kWidth}, Rect{2, 3, 4, 2}, Rect{-3, -2, 5, 4}, Rect{8, 5, 9, 9},
        Rect{4, 1, 0, 3}, Rect{1, 6, 2, 1}, Rect{-20, -20, 5, 5}, Rect{kHeight, 0, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << r.y << "," << r.x << " " << r.height << "x" << r.width);
    for (const Rgb colour :
         {Rgb{255, 255, 255}, Rgb{0, 0, 0}, Rgb{128, 128, 128}, Rgb{200, 30, 99}}) {
      // Both buffers start from the same pattern, so bytes shared with drawn pixels, such as the
      // other nibble, must keep their pattern.
      FrameBuffer drawn = Patterned(GetParam().layout, 1);
      FrameBuffer expected = Patterned(GetParam().layout, 1);
      drawn.FillRect(r.y, r.x, r.height, r.width, colour);
      // The expected result clamps the rectangle to [0, kHeight) x [0, kWidth) and sets each
      // remaining pixel on its own.
      for (std::int64_t y = std::max<std::int64_t>(0, r.y);
           y < std::min<std::int64_t>(kHeight, r.y + r.height); ++y)
        for (std::int64_t x = std::max<std::int64_t>(0, r.x);
             x < std::min<std::int64_t>(kWidth, r.x + r.width); ++x)
          expected.SetPixel(static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(x), colour);
      EXPECT_EQ(drawn.bytes(), expected.bytes());
    }
  }
}

TEST_P(FrameBufferDrawing, CopyRectIsSetPixelOfTheSourcePixel) {
  // The source may use a different layout from the target, so each pixel passes through its
  // colour.
  const FrameBuffer source = Patterned(GetParam().source_layout, 90);
  // The corners are half-open, (y0, x0) to (y1, x1): the whole panel, an inner block, only the
  // last pixel, and an empty rectangle because y0 equals y1.
  for (const auto& [y0, x0, y1, x1] :
       {std::array<std::uint32_t, 4>{0, 0, kHeight, kWidth},
        std::array<std::uint32_t, 4>{3, 2, 7, 5}, std::array<std::uint32_t, 4>{9, 6, 10, 7},
        std::array<std::uint32_t, 4>{4, 4, 4, 6}}) {
    SCOPED_TRACE(testing::Message() << y0 << "," << x0 << " to " << y1 << "," << x1);
    FrameBuffer copied = Patterned(GetParam().layout, 5);
    FrameBuffer expected = Patterned(GetParam().layout, 5);
    copied.CopyRect(source, y0, x0, y1, x1);
    for (std::uint32_t y = y0; y < y1; ++y)
      for (std::uint32_t x = x0; x < x1; ++x) expected.SetPixel(y, x, source.Pixel(y, x));
    EXPECT_EQ(copied.bytes(), expected.bytes());
  }
}

TEST_P(FrameBufferDrawing, DumpedPngHoldsEveryPixelsColour) {
  const auto folder = testing_support::MakeTempFolder("fb_png");
  ASSERT_FALSE(folder.empty());
  // Two different pictures one after the other through the same thread's
  // buffers: the second file holds the second picture only.
  for (const std::uint8_t seed : {3, 140}) {
    const FrameBuffer fb = Patterned(GetParam().layout, seed);
    std::vector<std::uint8_t> expected;
    for (std::uint32_t y = 0; y < kHeight; ++y)
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const Rgb p = fb.Pixel(y, x);
        expected.insert(expected.end(), {p.r, p.g, p.b});
      }
    EXPECT_EQ(fb.ToRgb(), expected);
    ASSERT_TRUE(fb.DumpPng(folder / "screen.png"));
    std::ifstream in(folder / "screen.png", std::ios::binary);
    const std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(DecodeRgb(png, kWidth, kHeight), expected) << "seed " << int{seed};
  }
  std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, FrameBufferDrawing,
    ::testing::Values(DrawCase{"Rgb565", PixelLayout::kRgb565, PixelLayout::kRgb565},
                      DrawCase{"Rgb565FromBytes", PixelLayout::kRgb565, PixelLayout::kByteColumns},
                      DrawCase{"NibblesFromRgb565", PixelLayout::kNibbleColumnsReversed,
                               PixelLayout::kRgb565},
                      DrawCase{"BytesFromRgb565", PixelLayout::kByteColumns, PixelLayout::kRgb565},
                      DrawCase{"BytesFromNibbles", PixelLayout::kByteColumns,
                               PixelLayout::kNibbleColumnsReversed}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(MachineFolder, TerminalFolderComesFromTheEnvironment) {
  setenv("ROMLIFT_TERMINAL", "/some/terminal", 1);
  // The folder is the variable's value with "hardware" appended.
  EXPECT_EQ(Machine::HardwareFolderFromEnvironment(),
            std::filesystem::path("/some/terminal/hardware"));
  unsetenv("ROMLIFT_TERMINAL");
  // Once the variable is unset, the result is an empty path.
  EXPECT_TRUE(Machine::HardwareFolderFromEnvironment().empty());
}

TEST(MachineFolder, FlashAndScreenSurviveANewMachineOnTheSameFolder) {
  const auto folder = testing_support::MakeTempFolder("machine_reboot");
  ASSERT_FALSE(folder.empty());
  {
    // The machine is destroyed at the end of this block, and that must leave its flash and screen
    // in the folder for the checks below.
    Machine machine(Machine::HardwareFolder(folder), SmallProfile());
    machine.flash(0).Fill(8, std::vector<std::uint8_t>{0xAB});
    machine.frame_buffer().Write(0, 2, 0x1234);
  }
  const auto png = folder / "screen.png";
  // DumpSavedScreen makes the PNG from the saved screen with no machine running. For a folder
  // holding nothing it returns false.
  EXPECT_TRUE(DumpSavedScreen(Machine::HardwareFolder(folder), png));
  std::ifstream dumped(png, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(dumped)), {});
  ASSERT_GT(bytes.size(), 8u);
  // With no screen size in SmallProfile, the saved screen decodes as 240 by 320.
  const auto rgb = DecodeRgb(bytes, 240, 320);
  // 0x1234 has a blue field of 0x14, which is 20 of 31; widened to 8 bits that is 0xA5, 165.
  EXPECT_EQ(rgb[2], 0xA5) << "blue of 0x1234 at (0, 0)";
  EXPECT_FALSE(DumpSavedScreen(folder / "nothing", png));

  Machine again(Machine::HardwareFolder(folder), SmallProfile());
  // Offset 8 of the bank, reached through the uncached alias, holds the 0xAB filled before.
  EXPECT_EQ(again.bus().Read8(0xBC000008), 0xABu);
  EXPECT_EQ(again.frame_buffer().RawPixel(0, 0), 0x1234u);
  EXPECT_TRUE(std::filesystem::exists(folder / "hardware" / "flash-0.bin"));
  std::filesystem::remove_all(folder);
}

// A bank's file is the chip's bytes: a new one, or one of another size (a
// profile whose chip changed), is erased from end to end, on disk as well as
// through the bus.
TEST(MachineFolder, NewOrResizedFlashFilesAreErasedThroughout) {
  const auto folder = testing_support::MakeTempFolder("machine_erased");
  ASSERT_FALSE(folder.empty());
  const auto file = Machine::HardwareFolder(folder) / "flash-0.bin";
  // The three cases are: no file, a file smaller than the bank (4 KiB), and a larger one (32 MiB
  // against 8 MiB).
  for (const std::uintmax_t stale :
       {std::uintmax_t{0}, std::uintmax_t{4096}, std::uintmax_t{0x02000000}}) {
    SCOPED_TRACE(stale);
    std::filesystem::remove_all(Machine::HardwareFolder(folder));
    if (stale != 0) {
      std::filesystem::create_directories(Machine::HardwareFolder(folder));
      // At most 64 zero bytes are written, and resize_file pads the rest with zeros, so every byte
      // the machine does not erase stays 0 and would fail the count of 0xFF below.
      std::ofstream(file, std::ios::binary) << std::string(stale > 64 ? 64 : stale, '\0');
      std::filesystem::resize_file(file, stale);
    }
    {
      Machine machine(Machine::HardwareFolder(folder), SmallProfile());
      EXPECT_EQ(machine.bus().Read32(0xBC000000), 0xFFFFFFFFu);
      // This reads the bank's last word: base + 0x00800000 - 4.
      EXPECT_EQ(machine.bus().Read32(0xBC000000 + SmallProfile().flash_size - 4), 0xFFFFFFFFu);
    }
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    // After the machine closes, the file must be exactly the bank's size, whatever size it had
    // before.
    ASSERT_EQ(bytes.size(), SmallProfile().flash_size);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), static_cast<char>(0xFF)),
              static_cast<std::ptrdiff_t>(bytes.size()));
  }
  std::filesystem::remove_all(folder);
}

// Flash files made ahead of a machine (a terminal made with its flash): a new
// or resized file is erased throughout; one of the right size is kept as it
// is, and the machine started afterwards sees it unchanged.
TEST(MachineFolder, FlashFilesMadeAheadAreErasedOrKept) {
  const auto folder = testing_support::MakeTempFolder("machine_made_ahead");
  ASSERT_FALSE(folder.empty());
  const auto hardware = Machine::HardwareFolder(folder);
  const auto file = hardware / "flash-0.bin";
  const std::uintmax_t size = SmallProfile().flash_size;
  struct Case {
    std::uintmax_t stale;  // 0: no file
    bool kept;
  };
  // Only a file of exactly the bank's size is kept; a missing or 4096-byte file is erased.
  for (const Case& c : {Case{0, false}, Case{4096, false}, Case{size, true}}) {
    SCOPED_TRACE(c.stale);
    std::filesystem::remove_all(hardware);
    if (c.stale != 0) {
      std::filesystem::create_directories(hardware);
      // The file starts with 64 bytes of 0x11, so a kept file reads 0x11111111 through the bus
      // below.
      std::ofstream(file, std::ios::binary) << std::string(64, '\x11');
      std::filesystem::resize_file(file, c.stale);
    }
    const auto read = [&] {
      std::ifstream in(file, std::ios::binary);
      return std::vector<char>((std::istreambuf_iterator<char>(in)), {});
    };
    const std::vector<char> before = read();
    std::string error;
    // The flash files are made without a Machine, and the machine started afterwards must find
    // them as they were left.
    ASSERT_TRUE(Machine::MakeFlashFiles(hardware, SmallProfile(), &error)) << error;
    const std::vector<char> bytes = read();
    ASSERT_EQ(bytes.size(), size);
    if (c.kept) {
      EXPECT_TRUE(bytes == before);
    } else {
      EXPECT_EQ(std::count(bytes.begin(), bytes.end(), static_cast<char>(0xFF)),
                static_cast<std::ptrdiff_t>(size));
    }
    Machine machine(hardware, SmallProfile());
    EXPECT_EQ(machine.bus().Read32(0xBC000000), c.kept ? 0x11111111u : 0xFFFFFFFFu);
  }

  // A hardware folder that cannot be made is named in the error.
  std::filesystem::remove_all(hardware);
  // A regular file at the hardware path stops the folder from being created.
  std::ofstream(hardware) << "a file where the folder goes";
  std::string error;
  EXPECT_FALSE(Machine::MakeFlashFiles(hardware, SmallProfile(), &error));
  // The error text must contain the path that could not be made.
  EXPECT_NE(error.find(hardware.string()), std::string::npos) << error;
  std::filesystem::remove_all(folder);
}

// A faults file a test writes for another process's machine: a line it
// cannot read stops the machine rather than leaving the fault out.
TEST(MachineFolder, ChipFaultsFileIsReadWholeOrRefused) {
  const auto folder = testing_support::MakeTempFolder("machine_faults");
  ASSERT_FALSE(folder.empty());
  struct Case {
    const char* text;
    bool accepted;
  };
  // The accepted texts are a single line, and a comment line followed by two lines of other kinds.
  // The refused ones are an unknown kind, a second field of 7 where the accepted lines have 0, and
  // a line missing its last field.
  const Case cases[] = {
      {"erase-error 0 40000\n", true},
      {"# a comment\nprogram-error 0 100 4 2\nnever-ready 0 0 20000 1\n", true},
      {"erase-failure 0 40000\n", false},
      {"erase-error 7 40000\n", false},
      {"erase-error 0\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The folder must exist before the faults file is written into it; each pass replaces that
    // file.
    std::filesystem::create_directories(Machine::HardwareFolder(folder));
    std::ofstream(Machine::HardwareFolder(folder) / Machine::kChipFaultsFile) << c.text;
    if (c.accepted)
      EXPECT_NO_THROW(Machine(Machine::HardwareFolder(folder), SmallProfile()));
    else
      EXPECT_THROW(Machine(Machine::HardwareFolder(folder), SmallProfile()), std::runtime_error);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace platform::device::hardware
