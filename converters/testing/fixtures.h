// Record-text lines and CE images taken apart, for the converters' tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "converters/image/ce_image.h"

namespace converters::testing {

// One record with a correct checksum and CR LF; `data` is the data
// characters for types from 0x80.
std::string RecordLine(std::uint8_t type, std::uint16_t address, const std::string& data);
std::string HexLine(std::uint16_t address, const std::vector<std::uint8_t>& bytes);
std::string ParagraphLine(std::uint16_t paragraph);
inline const std::string kEndLine = ":00000001FF\r\n";

struct CeImageContents {
  image::CeHeader header;
  std::vector<image::CeRecordHeader> records;
  std::vector<std::vector<std::uint8_t>> data;  // one per record
  image::CeRecordHeader end{};
  bool complete = false;     // the end record is the last thing in the file
  bool checksums_ok = true;  // every record's checksum matches its data
};

CeImageContents ParseCeImage(const std::vector<std::uint8_t>& bytes);

}  // namespace converters::testing
