/*
 * Tests how an image buffer is split into chunks listed by a null-terminated table of
 * LARGE_BUFFER_ENTRY kept at the head of the first chunk, how LargeBufferReader and
 * TouchLargeBuffer walk that table, how Percent rounds, and how PrivateHeap hands out and releases
 * space. Every test allocates from a simulated SystemMemory whose total size and contiguous run
 * length can be set, so fragmentation and shortage can be forced. The fixture's destructor checks
 * that no allocation is left live, so each path that gets a table must end in
 * FreeLargeBufferTable.
 */
#include "flashlib/large_buffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "flashlib/private_heap.h"
#include "flashlib/status.h"
#include "platform/device/hardware/interrupts.h"
#include "platform/device/hardware/system_memory.h"

namespace flashlib {
namespace {

using platform::device::hardware::InterruptsOff;
using platform::device::hardware::InterruptState;
// Offsets of a first chunk's data are counted in table entries, the terminator included.
constexpr std::size_t kEntry = sizeof(LARGE_BUFFER_ENTRY);

class LargeBufferTest : public ::testing::Test {
 protected:
  ~LargeBufferTest() override { EXPECT_EQ(memory_.LiveAllocations(), 0u) << "memory leaked"; }

  // Stops at the first entry with a null lpvBuffer and leaves that terminator out, so the table
  // holds entries.size() + 1 slots.
  std::vector<LARGE_BUFFER_ENTRY> Entries(const LARGE_BUFFER_ENTRY* table) {
    std::vector<LARGE_BUFFER_ENTRY> entries;
    for (std::size_t i = 0; table[i].lpvBuffer != nullptr; ++i) entries.push_back(table[i]);
    return entries;
  }

  InterruptState interrupts_;
  // Built from interrupts_, so interrupts_ must stay declared above it.
  SystemMemory memory_{interrupts_, {}};
};

TEST_F(LargeBufferTest, EmptyImageGetsOneChunkWhoseFirstEntryFollowsTheTable) {
  LARGE_BUFFER_ENTRY* table = AllocateLargeBufferTable(memory_, 0);
  ASSERT_NE(table, nullptr);
  const auto entries = Entries(table);
  ASSERT_EQ(entries.size(), 1u);
  // One entry plus the terminator is 2 * kEntry bytes, so the data starts that far past the table
  // and the 4096-byte chunk keeps the rest.
  EXPECT_EQ(entries[0].lpvBuffer, reinterpret_cast<std::uint8_t*>(table) + 2 * kEntry);
  EXPECT_EQ(entries[0].dwSize, 4096 - 2 * kEntry);
  FreeLargeBufferTable(memory_, table);
}

TEST_F(LargeBufferTest, LargeImageTakes64KChunksWithTheTableInTheFirst) {
  LARGE_BUFFER_ENTRY* table = AllocateLargeBufferTable(memory_, 200'000);
  ASSERT_NE(table, nullptr);
  const auto entries = Entries(table);
  ASSERT_EQ(entries.size(), 4u);
  // Four chunks plus the terminator put 5 * kEntry bytes of table in front of the first chunk's
  // data.
  EXPECT_EQ(entries[0].lpvBuffer, reinterpret_cast<std::uint8_t*>(table) + 5 * kEntry);
  EXPECT_GE(LargeBufferCapacity(table), 200'000u);
  for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_LE(entries[i].dwSize, kMaxChunk);
  FreeLargeBufferTable(memory_, table);
}

TEST_F(LargeBufferTest, FragmentedMemoryHalvesTheChunksUntilTheyAreContiguous) {
  memory_.set_total_bytes(32 * 1024 * 1024);
  memory_.set_frames_per_run(4);  // no contiguous run above 16 KB
  LARGE_BUFFER_ENTRY* table = AllocateLargeBufferTable(memory_, 200'000);
  ASSERT_NE(table, nullptr);
  for (const auto& entry : Entries(table)) EXPECT_LE(entry.dwSize, 16u * 1024);
  EXPECT_GE(LargeBufferCapacity(table), 200'000u);
  // 200,000 bytes in chunks of at most 16,384 bytes needs at least 13 of them.
  EXPECT_GT(Entries(table).size(), 12u);
  FreeLargeBufferTable(memory_, table);
}

TEST_F(LargeBufferTest, ImageWhoseTableWouldOverrunTheFirstChunkIsRefused) {
  memory_.set_total_bytes(32 * 1024 * 1024);
  memory_.set_frames_per_run(1);  // single pages: a 4 KB first chunk holds 255 entries
  // 4 MiB in single 4 KB pages needs about 1024 entries, far more than the first chunk can hold.
  EXPECT_EQ(AllocateLargeBufferTable(memory_, 4 * 1024 * 1024), nullptr);
  // One the first chunk can describe still works.
  LARGE_BUFFER_ENTRY* table = AllocateLargeBufferTable(memory_, 200 * 1024);
  ASSERT_NE(table, nullptr);
  EXPECT_GE(LargeBufferCapacity(table), 200u * 1024);
  FreeLargeBufferTable(memory_, table);
}

TEST_F(LargeBufferTest, RefusalsFreeEverything) {
  // A size near the 32-bit limit and, below, one larger than the 256 KB of total memory are both
  // refused; freeing a null table must do nothing.
  EXPECT_EQ(AllocateLargeBufferTable(memory_, 0xFFFFFFF8u), nullptr);
  memory_.set_total_bytes(256 * 1024);
  EXPECT_EQ(AllocateLargeBufferTable(memory_, 1024 * 1024), nullptr);
  FreeLargeBufferTable(memory_, nullptr);
}

TEST_F(LargeBufferTest, ReaderCrossesChunksAndFlagsTheEnd) {
  LARGE_BUFFER_ENTRY* table = AllocateLargeBufferTable(memory_, 150'000);
  ASSERT_NE(table, nullptr);
  std::vector<std::uint8_t> image(150'000);
  std::iota(image.begin(), image.end(), 0);
  ASSERT_TRUE(FillLargeBuffer(table, image.data(), image.size()));
  LARGE_BUFFER_INFO info{150'000, table};
  LargeBufferReader reader;
  reader.Initialize(info);
  std::vector<std::uint8_t> out(image.size());
  {
    InterruptsOff off(interrupts_);  // reading never calls the system
    EXPECT_EQ(reader.Read(out.data(), 7), 0u);
    // 7 + 149,988 = 149,995 bytes read, leaving 5; a Read returns how many of the requested bytes
    // it could not supply, so 0 means all.
    EXPECT_EQ(reader.Read(out.data() + 7, 149'988), 0u);
  }
  EXPECT_FALSE(reader.end_of_data());
  std::uint8_t last[9] = {};
  EXPECT_EQ(reader.Read(last, 9), 4u) << "5 bytes remained";
  EXPECT_TRUE(reader.end_of_data());
  std::copy(last, last + 5, out.begin() + 149'995);
  EXPECT_EQ(out, image);
  // Past the end nothing is supplied, so all 3 requested bytes come back as short.
  EXPECT_EQ(reader.Read(last, 3), 3u);
  FreeLargeBufferTable(memory_, table);
}

TEST_F(LargeBufferTest, TouchReadsTheHeadOfEveryPageOfEveryChunk) {
  LARGE_BUFFER_ENTRY* table = AllocateLargeBufferTable(memory_, 70'000);
  ASSERT_NE(table, nullptr);
  std::uint32_t expected = 0;
  for (const auto& entry : Entries(table))
    for (std::uint32_t page = 0; page < entry.dwSize; page += 4096) {
      // One marked byte per 4 KB page, counted per chunk, gives the number of page heads
      // TouchLargeBuffer is expected to report for a 4096-byte stride.
      static_cast<std::uint8_t*>(entry.lpvBuffer)[page] = 1;
      ++expected;
    }
  {
    InterruptsOff off(interrupts_);
    EXPECT_EQ(TouchLargeBuffer({70'000, table}, 4096), expected);
  }
  FreeLargeBufferTable(memory_, table);
}

TEST_F(LargeBufferTest, ReaderStopsAtTheEndOfTheTableWhateverTheStatedSize) {
  LARGE_BUFFER_ENTRY* table = AllocateLargeBufferTable(memory_, 100);
  ASSERT_NE(table, nullptr);
  const std::uint32_t capacity = static_cast<std::uint32_t>(LargeBufferCapacity(table));
  // The stated size is 1000 bytes beyond what the table holds, so the reader comes up exactly 1000
  // short.
  LARGE_BUFFER_INFO info{capacity + 1000, table};
  LargeBufferReader reader;
  reader.Initialize(info);
  std::vector<std::uint8_t> out(capacity + 1000);
  EXPECT_EQ(reader.Read(out.data(), capacity + 1000), 1000u);
  FreeLargeBufferTable(memory_, table);
}

// 0 of 0 counts as done, results are capped at 100, and 0xFFFFFFFE * 100 would overflow 32 bits
// yet still gives 99, rounded down.
TEST(Percent, NeitherDividesByZeroNorOverflowsForLargeImages) {
  constexpr std::uint64_t k256MiB = 256ull * 1024 * 1024;
  EXPECT_EQ(Percent(0, 0), 100u);
  EXPECT_EQ(Percent(k256MiB / 2, k256MiB), 50u);
  EXPECT_EQ(Percent(k256MiB - 1, k256MiB), 99u);
  EXPECT_EQ(Percent(k256MiB + 0x40000, k256MiB), 100u) << "a last block past the end";
  EXPECT_EQ(Percent(1, 0xFFFFFFFFu), 0u);
  EXPECT_EQ(Percent(0xFFFFFFFEu, 0xFFFFFFFFu), 99u);
}

class PrivateHeapTest : public LargeBufferTest {
 protected:
  // Declared in the derived class, heap_ is destroyed before the base destructor checks for live
  // allocations.
  PrivateHeap heap_{memory_};
};

TEST_F(PrivateHeapTest, BumpAllocatorGivesExactlyItsSpaceAndReleasesToMark) {
  ASSERT_TRUE(heap_.Create());
  EXPECT_EQ(heap_.region_size(), PrivateHeap::kRegionSize);
  EXPECT_EQ(heap_.heap_size(), PrivateHeap::kRegionSize - PrivateHeap::kReserve);
  InterruptsOff off(interrupts_);
  void* a = heap_.Allocate(3);
  void* b = heap_.AllocateAligned(8);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 4, 0u);
  EXPECT_NE(a, b);
  // Releasing a drops back to a's mark, which takes b with it, so the whole heap is free again.
  heap_.Release(a);
  EXPECT_EQ(heap_.available(), heap_.heap_size());
  void* all = heap_.Allocate(heap_.available());
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(heap_.Allocate(1), nullptr);
  int outside = 0;
  heap_.Release(&outside);
  EXPECT_EQ(heap_.available(), 0u) << "a pointer outside the heap changes nothing";
  heap_.Release(all);
  EXPECT_EQ(heap_.available(), heap_.heap_size());
}

TEST_F(PrivateHeapTest, ResetZeroesAndEmpties) {
  // Reset fails while no heap has been created.
  EXPECT_FALSE(heap_.Reset());
  ASSERT_TRUE(heap_.Create());
  auto* p = static_cast<std::uint8_t*>(heap_.Allocate(16));
  p[0] = 0xAA;
  ASSERT_TRUE(heap_.Reset());
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(heap_.available(), heap_.heap_size());
}

TEST_F(PrivateHeapTest, FragmentedMemoryGivesASmallerHeapOrNone) {
  memory_.set_total_bytes(16 * 1024 * 1024);
  memory_.set_frames_per_run(32);  // 128 KB runs
  ASSERT_TRUE(heap_.Create());
  // With 128 KB runs the region cannot be larger than one run.
  EXPECT_LE(heap_.region_size(), 128u * 1024);
  EXPECT_EQ(heap_.heap_size(), heap_.region_size() - PrivateHeap::kReserve);
  heap_.Destroy();
  memory_.set_frames_per_run(16);  // 64 KB: not even the reserve and a page
  EXPECT_FALSE(heap_.Create());
}

}  // namespace
}  // namespace flashlib
