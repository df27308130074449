// Images as clients hand them to the flash library, built the way the
// desktop tools build them: CE .bin (as rec2img or srec_cat -msbin write
// it), gzip -n of one, and record text as raw2rec writes it.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "converters/image/ce_image.h"
#include "converters/image/record_text.h"

namespace flashlib::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Random(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

struct CeRecord {
  std::uint32_t address;
  Bytes data;
};

inline Bytes CeImage(std::uint32_t start, std::uint32_t length,
                     const std::vector<CeRecord>& records, bool end = true) {
  using namespace converters::image;
  Bytes out(kCeHeaderSize);
  PutCeHeader(out.data(), {start, length});
  for (const auto& record : records) {
    std::uint8_t head[kCeRecordHeaderSize];
    PutCeRecordHeader(head, {record.address, static_cast<std::uint32_t>(record.data.size()),
                             CeChecksum(record.data.data(), record.data.size())});
    out.insert(out.end(), head, head + sizeof head);
    out.insert(out.end(), record.data.begin(), record.data.end());
  }
  if (end) {
    std::uint8_t head[kCeRecordHeaderSize];
    PutCeRecordHeader(head, {0, start + length, 0});
    out.insert(out.end(), head, head + sizeof head);
  }
  return out;
}

inline Bytes Gzip(const Bytes& data) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&stream, data.size()) + 64);
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

inline std::string Record(std::uint8_t type, std::uint16_t address, const std::string& data) {
  std::string text;
  converters::image::AppendRecord(text, type, address,
                                  reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  return text;
}

// Record text as raw2rec writes it: header, start, megabyte and paragraph
// records, data in 0x82 records, end record.  `extra` goes right after the
// start record (verify or comment records).
inline std::string RecordText(std::uint8_t index, const Bytes& data,
                              const std::string& extra = "") {
  using namespace converters::image;
  std::string text;
  char header[16];
  std::snprintf(header, sizeof header, "%02X%08X", index, static_cast<unsigned>(data.size()));
  AppendRecord(text, kRecordHeader, 0, reinterpret_cast<const std::uint8_t*>(header), 10);
  AppendRecord(text, kRecordStartData, 0, reinterpret_cast<const std::uint8_t*>("01"), 2);
  text += extra;
  for (std::size_t at = 0; at < data.size();) {
    const auto base = static_cast<std::uint32_t>(at) & ~0x7FFFu;
    if (at == base) {
      char mb[5];
      std::snprintf(mb, sizeof mb, "%04X", base >> 20);
      AppendRecord(text, kRecordMegabyte, 0, reinterpret_cast<const std::uint8_t*>(mb), 4);
      const std::uint32_t paragraph = (base & 0xFFFFF) / 16;
      const std::uint8_t p[2] = {static_cast<std::uint8_t>(paragraph >> 8),
                                 static_cast<std::uint8_t>(paragraph & 0xFF)};
      AppendRecord(text, kRecordParagraph, 0, p, 2);
    }
    std::uint8_t chars[kCompressedRoom + 8];
    std::size_t consumed = 0;
    const std::size_t room = std::min<std::size_t>(data.size() - at, base + 0x8000 - at);
    const std::size_t n = EncodeCompressed(data.data() + at, room, chars, consumed);
    AppendRecord(text, kRecordCompressed, static_cast<std::uint16_t>(at - base), chars, n);
    at += consumed;
  }
  AppendRecord(text, kRecordEndFile, 0, nullptr, 0);
  return text;
}

inline Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Puts one platform partition into the boot loader's table (start given as
// an absolute kernel address, units of one byte).
inline void PutPartition(std::vector<std::uint8_t>& table, std::size_t index, std::uint32_t start,
                         std::uint32_t size) {
  const std::size_t at = 64 * (index + 1);
  auto put = [&](std::size_t offset, std::uint32_t value, unsigned width) {
    for (unsigned b = 0; b < width; ++b)
      table[offset + b] = static_cast<std::uint8_t>(value >> (8 * b));
  };
  put(at + 32, start, 4);
  put(at + 36, size, 4);
  put(at + 40, 0x10, 2);
  table[at + 48] = 0;
}

}  // namespace flashlib::testing
