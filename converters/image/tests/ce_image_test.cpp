/*
 * Drives CeImageReader over an image built here from a file header and four records, fed in slices
 * of several sizes, and checks the events, the summed data, the checksum flag, where reading stops
 * at the end record, the sticky error, and what Finish() and bytes_missing() report for images cut
 * short. MakeImage writes the bytes with the format's own header and checksum helpers. ReadAll
 * collects events slice by slice until kEnd or kError.
 */
#include "converters/image/ce_image.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace converters::image {
namespace {

// The file header gives start 0x80000 and length 0x1010, the 0x1000 + 0 + 16 data bytes of the
// three data records; the empty address-0 record is added only with `with_end`.
std::vector<std::uint8_t> MakeImage(bool with_end = true) {
  std::vector<std::uint8_t> image(kCeHeaderSize);
  PutCeHeader(image.data(), {0x80000, 0x1010});
  auto add = [&](std::uint32_t address, std::vector<std::uint8_t> data) {
    std::uint8_t header[kCeRecordHeaderSize];
    PutCeRecordHeader(header, {address, static_cast<std::uint32_t>(data.size()),
                               CeChecksum(data.data(), data.size())});
    image.insert(image.end(), header, header + sizeof header);
    image.insert(image.end(), data.begin(), data.end());
  };
  add(0x80000, std::vector<std::uint8_t>(0x1000, 0xA5));
  add(0x81000, {});
  add(0x81000, {1, 2, 3, 0xFF, 0xFE, 0, 7, 9, 10, 11, 12, 13, 14, 15, 16, 17});
  if (with_end) add(0, {});
  return image;
}

struct Collected {
  std::vector<CeRecordHeader> records;
  std::vector<std::uint8_t> data;
  int bad_checksums = 0;
  bool end = false;
  bool error = false;
};

// Asks Next() until it wants input, slice after slice, and stops early on kEnd or kError; the
// reader comes from the caller so Finish() can be asked afterwards.
Collected ReadAll(const std::vector<std::uint8_t>& image, std::size_t piece,
                  CeImageReader& reader) {
  Collected c;
  for (std::size_t at = 0; at < image.size(); at += piece) {
    const std::uint8_t* cursor = image.data() + at;
    const std::uint8_t* end = image.data() + std::min(image.size(), at + piece);
    for (bool more = true; more;) {
      switch (reader.Next(&cursor, end)) {
        case CeImageReader::Event::kNeedInput:
          more = false;
          break;
        case CeImageReader::Event::kHeader:
          break;
        case CeImageReader::Event::kRecord:
          c.records.push_back(reader.record());
          break;
        case CeImageReader::Event::kData:
          c.data.insert(c.data.end(), reader.data(), reader.data() + reader.data_size());
          break;
        case CeImageReader::Event::kRecordDone:
          c.bad_checksums += reader.checksum_ok() ? 0 : 1;
          break;
        case CeImageReader::Event::kEnd:
          c.end = true;
          more = false;
          break;
        case CeImageReader::Event::kError:
          c.error = true;
          more = false;
          break;
      }
    }
    if (c.end || c.error) break;
  }
  return c;
}

TEST(CeImageReader, SameResultForEveryWayTheInputIsCut) {
  const auto image = MakeImage();
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{13}, image.size()}) {
    SCOPED_TRACE(piece);
    CeImageReader reader(true);
    const Collected c = ReadAll(image, piece, reader);
    EXPECT_TRUE(c.end);
    EXPECT_EQ(reader.header().start, 0x80000u);
    EXPECT_EQ(reader.header().length, 0x1010u);
    // Four records were added but only three come out as kRecord: the empty address-0 record shows
    // as kEnd.
    ASSERT_EQ(c.records.size(), 3u);
    EXPECT_EQ(c.records[1].length, 0u);
    EXPECT_EQ(c.data.size(), 0x1010u);
    EXPECT_EQ(c.bad_checksums, 0);
    EXPECT_EQ(reader.Finish(), CeImageReader::Tail::kComplete);
    EXPECT_EQ(reader.offset(), image.size());
  }
}

TEST(CeImageReader, StopsAtTheEndRecordAndLeavesTheRest) {
  auto image = MakeImage();
  const std::size_t image_size = image.size();
  // Bytes after the end record must stay unread, even a colon that would start record text.
  image.insert(image.end(), {':', '0', '0'});
  CeImageReader reader;
  const std::uint8_t* cursor = image.data();
  const std::uint8_t* end = image.data() + image.size();
  while (reader.Next(&cursor, end) != CeImageReader::Event::kEnd) {
  }
  EXPECT_EQ(static_cast<std::size_t>(cursor - image.data()), image_size);
  // Once ended, Next() keeps returning kEnd without moving the cursor.
  EXPECT_EQ(reader.Next(&cursor, end), CeImageReader::Event::kEnd);
  EXPECT_EQ(static_cast<std::size_t>(cursor - image.data()), image_size);
}

TEST(CeImageReader, FlagsABadChecksum) {
  auto image = MakeImage();
  // Flips the eighth data byte of the first record, so only that record's checksum fails.
  image[kCeHeaderSize + kCeRecordHeaderSize + 7] ^= 1;
  CeImageReader reader(true);
  EXPECT_EQ(ReadAll(image, 64, reader).bad_checksums, 1);
}

TEST(CeImageReader, WrongSignatureIsAStickyError) {
  auto image = MakeImage();
  // Changes the fourth byte of the file header; the read must fail and stay failed.
  image[3] = '1';
  CeImageReader reader;
  EXPECT_TRUE(ReadAll(image, 4, reader).error);
  const std::uint8_t* cursor = image.data();
  EXPECT_EQ(reader.Next(&cursor, image.data() + image.size()), CeImageReader::Event::kError);
  // The sticky error consumes nothing.
  EXPECT_EQ(cursor, image.data());
}

struct TruncationCase {
  std::string name;
  std::size_t keep;  // bytes kept of MakeImage(); SIZE_MAX: without end record
  CeImageReader::Tail tail;
  std::uint64_t missing;
};

void PrintTo(const TruncationCase& c, std::ostream* os) { *os << c.name; }

class CeImageTruncated : public ::testing::TestWithParam<TruncationCase> {};

TEST_P(CeImageTruncated, FinishSaysWhere) {
  const TruncationCase& c = GetParam();
  auto image = c.keep == SIZE_MAX ? MakeImage(false) : MakeImage();
  if (c.keep != SIZE_MAX) image.resize(c.keep);
  CeImageReader reader;
  ReadAll(image, 7, reader);
  EXPECT_EQ(reader.Finish(), c.tail);
  EXPECT_EQ(reader.bytes_missing(), c.missing);
}

// The expected counts take the file header as 15 bytes and a record header as 12: 20 bytes stop 5
// into the first record header, leaving 7, and 27 + 100 bytes leave 0x1000 - 100 of its data
// missing. A header with no records, or records without the end record, report kNoEndRecord with
// nothing missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, CeImageTruncated,
    ::testing::Values(
        TruncationCase{"Empty", 0, CeImageReader::Tail::kShortHeader, 15},
        TruncationCase{"InHeader", 10, CeImageReader::Tail::kShortHeader, 5},
        TruncationCase{"HeaderOnly", 15, CeImageReader::Tail::kNoEndRecord, 0},
        TruncationCase{"InRecordHeader", 20, CeImageReader::Tail::kShortRecordHeader, 7},
        TruncationCase{"InData", 27 + 100, CeImageReader::Tail::kShortData, 0x1000 - 100},
        TruncationCase{"WithoutEndRecord", SIZE_MAX, CeImageReader::Tail::kNoEndRecord, 0}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace converters::image
