/*
 * Reads and writes an image format made of a header beginning with kCeSignature, then records,
 * each a 12-byte header of address, length and checksum followed by length data bytes; a record
 * with address 0 ends the image. The Put and Get helpers place little-endian 32-bit fields at
 * fixed offsets. CeImageReader::Next is a resumable state machine fed chunks of any size: it
 * buffers partial headers in fixed_ across calls, hands data out as pointers into the caller's
 * chunk, and returns one event per call. Finish and bytes_missing describe where input that
 * stopped early was cut off.
 */
#include "converters/image/ce_image.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"

namespace converters::image {

bool HasCeSignature(const std::uint8_t* bytes, std::size_t size) {
  return size >= sizeof kCeSignature && std::memcmp(bytes, kCeSignature, sizeof kCeSignature) == 0;
}

void PutCeHeader(std::uint8_t* out, const CeHeader& header) {
  std::memcpy(out, kCeSignature, sizeof kCeSignature);
  // Start sits at byte 7 and length at byte 11 of the header, after the signature.
  common::PutU32LE(out + 7, header.start);
  common::PutU32LE(out + 11, header.length);
}

CeHeader GetCeHeader(const std::uint8_t* in) {
  return CeHeader{common::GetU32LE(in + 7), common::GetU32LE(in + 11)};
}

void PutCeRecordHeader(std::uint8_t* out, const CeRecordHeader& record) {
  common::PutU32LE(out, record.address);
  common::PutU32LE(out + 4, record.length);
  common::PutU32LE(out + 8, record.checksum);
}

CeRecordHeader GetCeRecordHeader(const std::uint8_t* in) {
  return CeRecordHeader{common::GetU32LE(in), common::GetU32LE(in + 4), common::GetU32LE(in + 8)};
}

// A plain 32-bit byte sum continued from `sum`, wrapping modulo 2^32; adding the lanes at the end
// gives the same value as one running sum. Example: bytes 1,2,3,4,5 with sum 10 give 25.
std::uint32_t CeChecksum(const std::uint8_t* data, std::size_t size, std::uint32_t sum) {
  // Four independent lanes let the compiler vectorise the sum.
  std::uint32_t lanes[4] = {sum, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    lanes[0] += data[i];
    lanes[1] += data[i + 1];
    lanes[2] += data[i + 2];
    lanes[3] += data[i + 3];
  }
  for (; i < size; ++i) lanes[0] += data[i];
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

CeImageReader::Event CeImageReader::Next(const std::uint8_t** cursor, const std::uint8_t* end) {
  const std::uint8_t* p = *cursor;
  Event event = Event::kNeedInput;
  while (event == Event::kNeedInput) {
    if (stage_ == Stage::kEnd) {
      event = Event::kEnd;
      break;
    }
    if (stage_ == Stage::kError) {
      event = Event::kError;
      break;
    }
    if (stage_ == Stage::kRecordDone) {
      stage_ = Stage::kRecordHeader;
      event = Event::kRecordDone;
      break;
    }
    // A record of length 0 goes straight to done without needing any more input.
    if (stage_ == Stage::kData && remaining_ == 0) {
      stage_ = Stage::kRecordDone;
      continue;
    }
    // Input is used up mid-header or mid-data: kNeedInput is returned and the state resumes on the
    // next call.
    if (p == end) break;
    if (stage_ == Stage::kData) {
      const std::size_t take = std::min<std::size_t>(remaining_, end - p);
      // data_ points into the caller's chunk and is valid only while that buffer is.
      data_ = p;
      data_size_ = take;
      if (verify_) sum_ = CeChecksum(p, take, sum_);
      remaining_ -= static_cast<std::uint32_t>(take);
      p += take;
      offset_ += take;
      event = Event::kData;
      break;
    }
    const std::size_t want = stage_ == Stage::kHeader ? kCeHeaderSize : kCeRecordHeaderSize;
    // A header split across chunks is gathered in fixed_; fill_ carries the count over to the next
    // call.
    const std::size_t take = std::min<std::size_t>(want - fill_, end - p);
    std::memcpy(fixed_ + fill_, p, take);
    fill_ += take;
    p += take;
    offset_ += take;
    if (fill_ < want) continue;
    fill_ = 0;
    if (stage_ == Stage::kHeader) {
      if (!HasCeSignature(fixed_, want)) {
        stage_ = Stage::kError;
        event = Event::kError;
        break;
      }
      header_ = GetCeHeader(fixed_);
      stage_ = Stage::kRecordHeader;
      event = Event::kHeader;
      break;
    }
    record_ = GetCeRecordHeader(fixed_);
    // Address 0 marks the end; that record's length and checksum are not used.
    if (record_.address == 0) {
      stage_ = Stage::kEnd;
      event = Event::kEnd;
      break;
    }
    remaining_ = record_.length;
    sum_ = 0;
    stage_ = Stage::kData;
    event = Event::kRecord;
  }
  *cursor = p;
  return event;
}

CeImageReader::Tail CeImageReader::Finish() const {
  switch (stage_) {
    case Stage::kHeader:
      return Tail::kShortHeader;
    case Stage::kRecordHeader:
      // At a record boundary with nothing buffered, the input stopped cleanly but no end record
      // was seen.
      return fill_ == 0 ? Tail::kNoEndRecord : Tail::kShortRecordHeader;
    case Stage::kData:
      return remaining_ == 0 ? Tail::kNoEndRecord : Tail::kShortData;
    case Stage::kRecordDone:
      return Tail::kNoEndRecord;
    case Stage::kEnd:
    case Stage::kError:
      return Tail::kComplete;
  }
  return Tail::kComplete;
}

std::uint64_t CeImageReader::bytes_missing() const {
  switch (stage_) {
    case Stage::kHeader:
      // Example: in the header stage with 5 bytes buffered, kCeHeaderSize minus 5 bytes are still
      // missing.
      return kCeHeaderSize - fill_;
    case Stage::kRecordHeader:
      return fill_ == 0 ? 0 : kCeRecordHeaderSize - fill_;
    case Stage::kData:
      return remaining_;
    default:
      return 0;
  }
}

}  // namespace converters::image
