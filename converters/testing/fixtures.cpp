/*
 * Builds single record lines through image::AppendRecord, which supplies the checksum and line
 * end. It also takes a CE image apart with image::CeImageReader into a CeImageContents: one
 * header, one record header and one data vector per record, the end record, and whether checksums
 * matched and the file ended at the end record.
 */
#include "converters/testing/fixtures.h"

#include "converters/image/record_text.h"

namespace converters::testing {

std::string RecordLine(std::uint8_t type, std::uint16_t address, const std::string& data) {
  std::string text;
  // The string's characters go in as bytes unchanged, so literal data such as braces reach the
  // record as written.
  image::AppendRecord(text, type, address, reinterpret_cast<const std::uint8_t*>(data.data()),
                      data.size());
  return text;
}

std::string HexLine(std::uint16_t address, const std::vector<std::uint8_t>& bytes) {
  std::string text;
  image::AppendRecord(text, image::kRecordHexData, address, bytes.data(), bytes.size());
  return text;
}

std::string ParagraphLine(std::uint16_t paragraph) {
  // The paragraph goes high byte first: 0x1234 becomes the bytes 0x12, 0x34.
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(paragraph >> 8),
                                 static_cast<std::uint8_t>(paragraph)};
  std::string text;
  image::AppendRecord(text, image::kRecordParagraph, 0, bytes, 2);
  return text;
}

CeImageContents ParseCeImage(const std::vector<std::uint8_t>& bytes) {
  using Event = image::CeImageReader::Event;
  image::CeImageReader reader(true);
  CeImageContents out;
  const std::uint8_t* cursor = bytes.data();
  const std::uint8_t* end = bytes.data() + bytes.size();
  // Each Next call moves cursor past what it consumed and reports one event. kRecord opens a data
  // slot and kData appends to the newest one, so data stays index-aligned with records.
  for (;;) {
    const Event event = reader.Next(&cursor, end);
    // The whole image is already in memory, so needing more input means it ends early. That and an
    // error both stop the loop with complete left false.
    if (event == Event::kNeedInput || event == Event::kError) break;
    if (event == Event::kRecord) {
      out.records.push_back(reader.record());
      out.data.emplace_back();
    } else if (event == Event::kData) {
      out.data.back().insert(out.data.back().end(), reader.data(),
                             reader.data() + reader.data_size());
    } else if (event == Event::kRecordDone) {
      out.checksums_ok = out.checksums_ok && reader.checksum_ok();
    } else if (event == Event::kEnd) {
      out.end = reader.record();
      out.complete = cursor == end;
      break;
    }
  }
  // The header is taken however the loop ended, so a truncated image still reports what was read
  // of it.
  out.header = reader.header();
  return out;
}

}  // namespace converters::testing
