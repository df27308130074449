// The two pieces under every reader of a request: the image source that
// hands the buffer table's bytes out as windows, and the target that finds
// records overlapping with other bytes.  Both are driven here by random
// sequences and compared with plain models written in the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <tuple>
#include <vector>

#include "converters/image/ce_image.h"
#include "flashlib/download.h"
#include "flashlib/nor_flash.h"
#include "flashlib/private_heap.h"
#include "platform/device/hardware/address_space.h"
#include "platform/device/hardware/interrupts.h"
#include "platform/device/hardware/system_memory.h"
#include "platform/device/hardware/virtual_clock.h"

namespace flashlib {
namespace {

// ---------------------------------------------------------------------------
// ImageSource

// A buffer table over chunks of the given sizes, holding `image`.
struct Table {
  std::vector<std::vector<std::uint8_t>> chunks;
  std::vector<LARGE_BUFFER_ENTRY> entries;

  Table(const std::vector<std::uint8_t>& image, const std::vector<std::uint32_t>& sizes) {
    std::size_t at = 0;
    for (const std::uint32_t size : sizes) {
      chunks.emplace_back(size, 0xEE);  // past the image: bytes no read may return
      const std::size_t n = std::min<std::size_t>(size, image.size() - std::min(at, image.size()));
      std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(at), n, chunks.back().begin());
      at += n;
    }
    for (auto& chunk : chunks)
      entries.push_back({chunk.data(), static_cast<std::uint32_t>(chunk.size())});
    entries.push_back({nullptr, 0});
  }
};

TEST(ImageSourceTest, EveryWindowHoldsTheImageBytesAtTheReadPosition) {
  std::mt19937 random(20261216);
  for (int round = 0; round < 300; ++round) {
    // Chunks as the halving allocation makes them, and odd ones: a window
    // must be put together across any boundary.
    std::vector<std::uint32_t> sizes;
    std::uint64_t capacity = 0;
    const std::uint32_t image_size = random() % 40'000;
    while (capacity < image_size + 1) {
      static constexpr std::uint32_t kSizes[] = {1, 2, 7, 9, 4095, 4096, 4097, 16384, 65536};
      const std::uint32_t size =
          random() % 3 == 0 ? kSizes[random() % std::size(kSizes)] : 1 + random() % 9000;
      sizes.push_back(size);
      capacity += size;
    }
    std::vector<std::uint8_t> image(image_size);
    for (auto& byte : image) byte = static_cast<std::uint8_t>(random());
    Table table(image, sizes);
    LARGE_BUFFER_INFO info{image_size, table.entries.data()};

    ImageSource source;
    source.Initialize(info);
    std::size_t position = 0;
    // A copy taken along the way reads on from where it was taken.
    std::optional<ImageSource> copy;
    std::size_t copy_position = 0;
    while (position < image_size) {
      ASSERT_EQ(source.remaining(), image_size - position);
      const std::size_t want = random() % 2 ? 1 : 1 + random() % (ImageSource::kWindow + 100);
      const auto bytes = source.Peek(want);
      const std::size_t left = image_size - position;
      ASSERT_GE(bytes.size(), std::min({want, left, ImageSource::kWindow}));
      ASSERT_LE(bytes.size(), left);
      ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(),
                             image.begin() + static_cast<std::ptrdiff_t>(position)))
          << "round " << round << " at " << position;
      // Consumed as a reader does: part of the window, sometimes in two
      // steps, sometimes none of it.
      std::size_t take = random() % (bytes.size() + 1);
      if (random() % 4 == 0) {
        source.Consume(take / 2);
        source.Consume(take - take / 2);
      } else {
        source.Consume(take);
      }
      position += take;
      if (!copy && random() % 50 == 0) {
        copy = source;
        copy_position = position;
      }
    }
    EXPECT_TRUE(source.Peek().empty());
    EXPECT_EQ(source.remaining(), 0u);
    if (copy) {
      std::vector<std::uint8_t> rest;
      for (auto bytes = copy->Peek(); !bytes.empty(); bytes = copy->Peek()) {
        rest.insert(rest.end(), bytes.begin(), bytes.end());
        copy->Consume(bytes.size());
      }
      EXPECT_TRUE(std::equal(rest.begin(), rest.end(),
                             image.begin() + static_cast<std::ptrdiff_t>(copy_position),
                             image.end()));
    }
  }
}

// ---------------------------------------------------------------------------
// RequestCheckTarget

// What the check must find, byte by byte: the value each byte first took
// since its last erase.  A later write of another value there is the
// request's fault.
class OverlapModel {
 public:
  explicit OverlapModel(std::size_t span) : first_(span, kNone) {}
  void Erase(std::uint32_t from, std::uint32_t length) {
    std::fill_n(first_.begin() + from, length, kNone);
  }
  // False when the write gives a byte another value than its first.
  bool Write(std::uint32_t from, const std::vector<std::uint8_t>& data) {
    bool same = true;
    for (std::uint32_t i = 0; i < data.size(); ++i) {
      std::int16_t& first = first_[from + i];
      if (first == kNone) {
        first = data[i];
        continue;
      }
      overlapped_ = true;
      if (first != data[i]) same = false;
    }
    return same;
  }
  bool overlapped() const { return overlapped_; }

 private:
  static constexpr std::int16_t kNone = -1;
  std::vector<std::int16_t> first_;  // by address; kNone: not written since its erase
  bool overlapped_ = false;
};

struct CheckOp {
  bool erase;
  std::uint32_t address;
  std::uint32_t length;
  std::vector<std::uint8_t> data;
};

class RequestCheckTest : public ::testing::Test {
 protected:
  // Runs the ops as the library does: a first pass, and when it found
  // overlaps a second one that compares their bytes.  The index of the
  // first op refused, or ops.size() when every op passed.
  std::size_t FirstRefused(const std::vector<CheckOp>& ops, std::uint32_t base,
                           bool* found_overlaps) {
    RequestCheckTarget target(flash_, /*ram=*/true);
    LostRanges lost;
    for (const CheckOp& op : ops) {
      const std::int32_t result = op.erase
                                      ? target.Erase(base + op.address, op.length, lost)
                                      : target.Write(base + op.address, op.data.data(), op.length);
      EXPECT_EQ(result, 0) << "the first pass refused a write";
    }
    *found_overlaps = target.overlaps();
    if (!*found_overlaps) return ops.size();
    target.StartComparing();
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const CheckOp& op = ops[i];
      const std::int32_t result = op.erase
                                      ? target.Erase(base + op.address, op.length, lost)
                                      : target.Write(base + op.address, op.data.data(), op.length);
      if (result != 0) return i;
    }
    return ops.size();
  }

  platform::device::hardware::VirtualClock clock_;
  platform::device::hardware::AddressSpace bus_{clock_};
  platform::device::hardware::InterruptState interrupts_;
  platform::device::hardware::SystemMemory memory_{interrupts_, {}};
  PrivateHeap heap_{memory_};
  struct NoSwitch : FlashWriteEnable {
    void On() override {}
    void Off() override {}
  } write_enable_;
  NorFlash flash_{bus_, heap_, write_enable_, nullptr, nullptr};
};

TEST_F(RequestCheckTest, RecordsInAnyOrderAreRefusedExactlyWhereTheyRewriteAByte) {
  std::mt19937 random(49);
  struct Shape {
    const char* name;
    int ops;
    std::uint32_t span;        // addresses written: [0, span)
    std::uint32_t max_record;  // bytes
    int erase_one_in;          // ops; 0: no erase after the first
    int rewrite_one_in;        // writes that repeat an earlier write's range
    int rounds;
    std::uint32_t base = 0;  // where [0, span) lies for the check
  };
  const Shape shapes[] = {
      {"short records over a small range", 300, 600, 12, 40, 8, 12},
      {"records of a merged image, apart and touching", 2'000, 400'000, 300, 0, 200, 12},
      {"more records than the check notes before it sorts", 150'000, 1'200'000, 12, 0, 30'000, 12},
      {"erases between the records", 3'000, 20'000, 64, 25, 10, 12},
      {"erases between the records, a rare rewrite", 3'000, 20'000, 64, 25, 300, 24},
      {"more records than the check notes, none written twice", 70'000, 600'000, 12, 0, 0, 4},
      {"a merged image in a terminal's OS partition", 20'000, 8 << 20, 1'000, 0, 0, 4, 0xBC040000},
  };
  for (const Shape& shape : shapes) {
    for (int round = 0; round < shape.rounds; ++round) {
      // Bytes first take the value of a fixed pattern; a repeat writes the
      // same bytes, or one of them other.
      std::vector<std::uint8_t> pattern(shape.span + shape.max_record);
      for (auto& byte : pattern) byte = static_cast<std::uint8_t>(random());
      std::vector<CheckOp> ops{{true, 0, shape.span + shape.max_record, {}}};
      std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
      // Half the rounds lay the records out apart and give them in random
      // order, as an image of many records does; the rest at random.
      if (round % 2 == 0) {
        for (std::uint32_t at = 0; at + shape.max_record < shape.span &&
                                   writes.size() < static_cast<std::size_t>(shape.ops);) {
          const std::uint32_t length = 1 + random() % shape.max_record;
          writes.emplace_back(at, length);
          at += length + (random() % 3 == 0 ? random() % 5 : 0);
        }
        std::shuffle(writes.begin(), writes.end(), random);
      } else {
        for (int i = 0; i < shape.ops; ++i)
          writes.emplace_back(random() % shape.span, 1 + random() % shape.max_record);
      }
      for (std::size_t i = 0; i < writes.size(); ++i) {
        auto [address, length] = writes[i];
        if (shape.rewrite_one_in != 0 && i > 0 && random() % shape.rewrite_one_in == 0)
          std::tie(address, length) = writes[random() % i];
        CheckOp op{false,
                   address,
                   length,
                   {pattern.begin() + address, pattern.begin() + address + length}};
        if (random() % 5 == 0) op.data[random() % length] ^= 0x10;
        ops.push_back(std::move(op));
        if (shape.erase_one_in != 0 && random() % shape.erase_one_in == 0) {
          const std::uint32_t from = random() % shape.span;
          ops.push_back(
              {true, from, static_cast<std::uint32_t>(1 + random() % (shape.span - from)), {}});
        }
      }
      OverlapModel model(pattern.size());
      std::size_t expected = ops.size();
      for (std::size_t i = 0; i < ops.size(); ++i) {
        const CheckOp& op = ops[i];
        if (op.erase) {
          model.Erase(op.address, op.length);
        } else if (!model.Write(op.address, op.data) && expected == ops.size()) {
          expected = i;
        }
      }
      bool found_overlaps = false;
      EXPECT_EQ(FirstRefused(ops, shape.base, &found_overlaps), expected)
          << shape.name << ", round " << round;
      EXPECT_EQ(found_overlaps, model.overlapped()) << shape.name << ", round " << round;
    }
  }
}

// ---------------------------------------------------------------------------
// A CE image's records written a piece at a time

// Takes what DownloadBIN hands on and notes the second bar after each write.
class PieceRecorder : public DownloadTarget, public ProgressSink {
 public:
  struct Written {
    std::uint32_t address;
    std::vector<std::uint8_t> data;
    bool aligned;
    std::int64_t sub_bar = -1;  // what the second bar showed after it
  };
  std::int32_t Erase(std::uint32_t, std::uint32_t, LostRanges&) override { return 0; }
  std::int32_t Write(std::uint32_t address, const std::uint8_t* data,
                     std::uint32_t length) override {
    writes.push_back(
        {address, {data, data + length}, reinterpret_cast<std::uintptr_t>(data) % 4 == 0});
    return 0;
  }
  void SetProgress(std::uint32_t) override {}
  void SetSubProgress(std::uint32_t percent) override {
    if (!writes.empty()) writes.back().sub_bar = percent;
  }
  std::vector<Written> writes;
};

TEST(CePieceTest, EveryRecordIsWrittenInAlignedPiecesFromItsStartWhereverTheChunksCutIt) {
  std::mt19937 random(512);
  platform::device::hardware::InterruptState interrupts;
  platform::device::hardware::SystemMemory memory(interrupts, {});
  PrivateHeap heap(memory);
  ASSERT_TRUE(heap.Create());
  using converters::image::CeChecksum;
  constexpr std::uint32_t kStart = 0x9C040000;
  for (int round = 0; round < 40; ++round) {
    // Records of every length around the piece size, some empty, apart
    // from one another in random order.
    struct Record {
      std::uint32_t address;
      std::vector<std::uint8_t> data;
    };
    std::vector<Record> records;
    std::uint32_t at = kStart;
    for (int i = 0; i < 30; ++i) {
      static constexpr std::uint32_t kLengths[] = {0, 1, 3, 511, 512, 513, 1024, 1025, 1537};
      const std::uint32_t length =
          random() % 2 ? kLengths[random() % std::size(kLengths)] : random() % 3000;
      Record record{at, std::vector<std::uint8_t>(length)};
      for (auto& byte : record.data) byte = static_cast<std::uint8_t>(random());
      at += length + 1 + random() % 7;
      records.push_back(std::move(record));
    }
    std::shuffle(records.begin(), records.end(), random);
    std::vector<std::uint8_t> image(converters::image::kCeHeaderSize);
    converters::image::PutCeHeader(image.data(), {kStart, at - kStart});
    for (const Record& record : records) {
      std::uint8_t head[converters::image::kCeRecordHeaderSize];
      converters::image::PutCeRecordHeader(
          head, {record.address, static_cast<std::uint32_t>(record.data.size()),
                 CeChecksum(record.data.data(), record.data.size())});
      image.insert(image.end(), head, head + sizeof head);
      image.insert(image.end(), record.data.begin(), record.data.end());
    }
    std::uint8_t end[converters::image::kCeRecordHeaderSize];
    converters::image::PutCeRecordHeader(end, {0, kStart, 0});
    image.insert(image.end(), end, end + sizeof end);
    // Chunks of odd sizes cut the records' data anywhere.
    std::vector<std::uint32_t> sizes;
    for (std::uint64_t capacity = 0; capacity <= image.size(); capacity += sizes.back())
      sizes.push_back(1 + random() % 1500);
    Table table(image, sizes);
    LARGE_BUFFER_INFO info{static_cast<std::uint32_t>(image.size()), table.entries.data()};
    ImageSource source;
    source.Initialize(info);
    PieceRecorder recorder;
    ASSERT_TRUE(heap.Reset());
    DownloadContext context;
    context.rules.sub_bar = true;
    context.source = &source;
    context.target = &recorder;
    context.progress = &recorder;
    context.heap = &heap;
    ASSERT_EQ(DownloadBIN(context), 0) << "round " << round;

    // Each record's data, as the writes give it back, piece by piece.
    std::size_t next = 0;
    for (const Record& record : records) {
      const std::uint32_t length = static_cast<std::uint32_t>(record.data.size());
      for (std::uint32_t offset = 0; offset < length; offset += kCePiece, ++next) {
        ASSERT_LT(next, recorder.writes.size()) << "round " << round;
        const auto& write = recorder.writes[next];
        const std::uint32_t piece = std::min(kCePiece, length - offset);
        EXPECT_EQ(write.address, (record.address + offset) | 0x20000000u);
        EXPECT_TRUE(std::equal(write.data.begin(), write.data.end(), record.data.begin() + offset,
                               record.data.begin() + offset + piece) &&
                    write.data.size() == piece)
            << "round " << round << ", record at " << record.address << ", offset " << offset;
        EXPECT_TRUE(write.aligned);
        EXPECT_EQ(write.sub_bar, std::int64_t{offset + piece} * 100 / length);
      }
    }
    EXPECT_EQ(next, recorder.writes.size()) << "round " << round;
  }
}

}  // namespace
}  // namespace flashlib
