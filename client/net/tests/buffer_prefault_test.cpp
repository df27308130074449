// The pre-fault of a buffer table: which pages it brings in, and that a
// fetch writing the same pages at the same time keeps every byte it wrote.
// Residency is read with mincore on a mapping of plain pages, so that one
// fault brings in one page.
#include "client/net/buffer_prefault.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace client::core {
namespace {

const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
constexpr std::size_t kMiB = 1024 * 1024;

// A fresh anonymous mapping, none of its pages touched yet.
class Mapping {
 public:
  explicit Mapping(std::size_t size) : size_(size) {
    void* memory =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory != MAP_FAILED) {
      memory_ = static_cast<char*>(memory);
      ::madvise(memory_, size, MADV_NOHUGEPAGE);
    }
  }
  ~Mapping() {
    if (memory_ != nullptr) ::munmap(memory_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  char* data() const { return memory_; }
  // Whether the page holding byte `at` is in memory.
  bool Resident(std::size_t at) const {
    unsigned char state = 0;
    char* page = memory_ + at / kPage * kPage;
    return ::mincore(page, kPage, &state) == 0 && (state & 1) != 0;
  }

 private:
  std::size_t size_;
  char* memory_ = nullptr;
};

// Whether this kernel populates on request (Linux 5.14 and later).
bool KernelPopulates() {
  Mapping probe(kPage);
  return ::madvise(probe.data(), kPage, MADV_POPULATE_WRITE) == 0;
}

char PatternByte(std::size_t at) { return static_cast<char>((at * 131 + at / 4099) & 0xFF); }

// A buffer table over the mapping, cut into entries of the given sizes.
std::vector<common::LARGE_BUFFER_ENTRY> TableOver(const Mapping& mapping, std::size_t first_byte,
                                                  const std::vector<std::size_t>& sizes) {
  std::vector<common::LARGE_BUFFER_ENTRY> table;
  std::size_t at = first_byte;
  for (std::size_t size : sizes) {
    table.push_back({mapping.data() + at, static_cast<std::uint32_t>(size)});
    at += size;
  }
  table.push_back({nullptr, 0});
  return table;
}

struct PrefaultCase {
  std::string name;
  std::size_t table_start;           // where the table begins in the mapping
  std::vector<std::size_t> entries;  // its entries' sizes
  std::size_t offset;                // the first byte the fetch writes
  std::size_t count;                 // how many it writes
};

void PrintTo(const PrefaultCase& c, std::ostream* out) { *out << c.name; }

class PrefaultRange : public ::testing::TestWithParam<PrefaultCase> {};

// Every page that will receive a byte is in memory before the fetch writes
// it; pages that receive none (before a resume offset, past the image in a
// larger table) are left alone.
TEST_P(PrefaultRange, BringsInThePagesTheFetchWillWriteAndNoOthers) {
  if (!KernelPopulates()) GTEST_SKIP() << "the kernel does not populate on request";
  const PrefaultCase& c = GetParam();
  std::size_t table_size = 0;
  for (std::size_t size : c.entries) table_size += size;
  const std::size_t mapping_size = (c.table_start + table_size) / kPage * kPage + 4 * kPage;
  Mapping mapping(mapping_size);
  const auto table = TableOver(mapping, c.table_start, c.entries);

  BufferPrefault prefault(table.data(), c.offset, c.count);
  prefault.Finish();

  // The bytes the fetch writes: never past the table.
  const std::size_t first = c.table_start + c.offset;
  const std::size_t end = std::min(first + c.count, c.table_start + table_size);
  for (std::size_t page = 0; page < mapping_size; page += kPage) {
    const bool written = page + kPage > first && page < end;
    ASSERT_EQ(mapping.Resident(page), written)
        << "page at " << page << " of the mapping, bytes " << first << " to " << end << " written";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tables, PrefaultRange,
    ::testing::Values(
        PrefaultCase{"OneEntryWholeImage", 0, {8 * kMiB}, 0, 8 * kMiB},
        // A heap block: the table starts inside a page, entries cut anywhere.
        PrefaultCase{"EntriesCutInsidePages",
                     100,
                     {3 * kMiB + 17, 1 * kMiB + 4000, 2 * kMiB},
                     0,
                     6 * kMiB + 4017},
        // A resumed fetch: the bytes before the offset are in the buffer
        // already, or were never asked for.
        PrefaultCase{"ResumedInTheSecondEntry", 0, {3 * kMiB, 5 * kMiB}, 4 * kMiB + 123, 3 * kMiB},
        // The back-end's table is larger than the image.
        PrefaultCase{"TableLargerThanTheImage", 0, {16 * kMiB}, 0, 5 * kMiB + 1},
        // An image larger than the table: the fetch ends in an overflow and
        // never writes past the table, nor does the pre-fault.
        PrefaultCase{"ImageLargerThanTheTable", 0, {4 * kMiB}, 0, 9 * kMiB}),
    [](const ::testing::TestParamInfo<PrefaultCase>& param) { return param.param.name; });

// The fetch writes the pages while the helper populates them: every byte
// the fetch wrote, and every byte of an earlier attempt before the resume
// offset, is what it was.
TEST(BufferPrefault, AFetchWritingTheSamePagesKeepsEveryByte) {
  constexpr std::size_t kSize = 24 * kMiB;
  constexpr std::size_t kOffset = 3 * kMiB + 555;
  Mapping mapping(kSize);
  for (std::size_t at = 0; at < kOffset; ++at) mapping.data()[at] = PatternByte(at);
  const auto table = TableOver(mapping, 0, {5 * kMiB, 7 * kMiB, kSize - 12 * kMiB});

  {
    BufferPrefault prefault(table.data(), kOffset, kSize - kOffset);
    // The receive, in pieces as a socket hands them over.
    for (std::size_t at = kOffset; at < kSize;) {
      const std::size_t piece = std::min<std::size_t>(16384 + at % 7, kSize - at);
      for (std::size_t i = 0; i < piece; ++i) mapping.data()[at + i] = PatternByte(at + i);
      at += piece;
    }
  }

  std::size_t wrong = 0;
  for (std::size_t at = 0; at < kSize; ++at) wrong += mapping.data()[at] != PatternByte(at) ? 1 : 0;
  EXPECT_EQ(wrong, 0u);
}

// A table the helper cannot populate (here memory that cannot be written)
// ends the helper quietly: the buffer is as it was.
TEST(BufferPrefault, MemoryThatCannotBeWrittenEndsTheHelperQuietly) {
  constexpr std::size_t kSize = 4 * kMiB;
  Mapping mapping(kSize);
  for (std::size_t at = 0; at < kSize; at += kPage) mapping.data()[at] = PatternByte(at);
  ASSERT_EQ(::mprotect(mapping.data(), kSize, PROT_READ), 0);
  const auto table = TableOver(mapping, 0, {kSize});

  BufferPrefault prefault(table.data(), 0, kSize);
  prefault.Finish();

  for (std::size_t at = 0; at < kSize; at += kPage) ASSERT_EQ(mapping.data()[at], PatternByte(at));
}

}  // namespace
}  // namespace client::core
