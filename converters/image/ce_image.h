// The CE .bin image: "B000FF\n", image start and length, then records of
// {address, length, checksum} each followed by its data, closed by a record
// whose address is 0.  All numbers are 32-bit little-endian.
//
// Quirks a reader has to expect:
//  - The end record's length field is not a length: writers keep an entry
//    point there (the highest address + 1, 0, or whatever the image they
//    extended had), so a reader must not skip that many bytes.
//  - A record at address 0 can only be the end record; images that hold data
//    at address 0 cannot be written in this format.
//  - Record checksums are the plain 32-bit sum of the data bytes; writers
//    fill them, but the terminal's readers ignore them, so a bad checksum is
//    something to report, not a reason to stop.
//  - Images may be cut short (no end record), and several images may follow
//    one another in one buffer; what comes after the end record is the
//    caller's business.
//  - Headers are 15 bytes, so nothing after them is aligned.
#pragma once

#include <cstddef>
#include <cstdint>

namespace converters::image {

inline constexpr std::uint8_t kCeSignature[7] = {'B', '0', '0', '0', 'F', 'F', '\n'};
inline constexpr std::size_t kCeHeaderSize = 15;
inline constexpr std::size_t kCeRecordHeaderSize = 12;

struct CeHeader {
  std::uint32_t start = 0;
  std::uint32_t length = 0;
};

struct CeRecordHeader {
  std::uint32_t address = 0;
  std::uint32_t length = 0;
  std::uint32_t checksum = 0;
};

bool HasCeSignature(const std::uint8_t* bytes, std::size_t size);
void PutCeHeader(std::uint8_t* out, const CeHeader& header);
CeHeader GetCeHeader(const std::uint8_t* in);
void PutCeRecordHeader(std::uint8_t* out, const CeRecordHeader& record);
CeRecordHeader GetCeRecordHeader(const std::uint8_t* in);
// Sum of the bytes, continued from `sum`, modulo 2^32.
std::uint32_t CeChecksum(const std::uint8_t* data, std::size_t size, std::uint32_t sum = 0);

// Reads one CE image from bytes handed in as they come; all state lives in
// the object, and the data of a record is handed back in place, in as many
// pieces as the input was cut into.
//
// Contract of Next():
//  - kHeader: the 15-byte header is in header().
//  - kRecord: a record header with a non-zero address is in record(); its
//    data follows as kData events (none for length 0), then kRecordDone.
//  - kData: data() / data_size() point into the caller's bytes.
//  - kRecordDone: checksum_ok() tells whether the data summed to the
//    record's checksum (always true unless checksums are verified).
//  - kEnd: the end record was read; header() and record() stay valid and
//    every later call returns kEnd without consuming anything.
//  - kNeedInput: every byte handed in was consumed.
//  - kError: the signature is wrong; sticky, nothing more is consumed.
class CeImageReader {
 public:
  enum class Event { kNeedInput, kHeader, kRecord, kData, kRecordDone, kEnd, kError };
  enum class Tail {
    kComplete,           // the end record was read
    kNoEndRecord,        // the input stopped between two records
    kShortHeader,        // inside the 15-byte header
    kShortRecordHeader,  // inside a record header
    kShortData           // inside a record's data
  };

  explicit CeImageReader(bool verify_checksums = false) : verify_(verify_checksums) {}

  Event Next(const std::uint8_t** cursor, const std::uint8_t* end);
  // Where the image stood when the input ended; bytes_missing() then says
  // how many more bytes the part in progress needed.
  Tail Finish() const;
  std::uint64_t bytes_missing() const;

  const CeHeader& header() const { return header_; }
  const CeRecordHeader& record() const { return record_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t data_size() const { return data_size_; }
  bool checksum_ok() const { return !verify_ || sum_ == record_.checksum; }
  // Bytes of the image consumed so far.
  std::uint64_t offset() const { return offset_; }

 private:
  enum class Stage { kHeader, kRecordHeader, kData, kRecordDone, kEnd, kError };

  bool verify_;
  Stage stage_ = Stage::kHeader;
  std::uint8_t fixed_[kCeHeaderSize] = {};  // header or record header being collected
  std::size_t fill_ = 0;                    // bytes of it collected
  CeHeader header_;
  CeRecordHeader record_;
  std::uint32_t remaining_ = 0;  // data bytes of the record still to come
  std::uint32_t sum_ = 0;        // running sum of the record's data
  const std::uint8_t* data_ = nullptr;
  std::size_t data_size_ = 0;
  std::uint64_t offset_ = 0;
};

}  // namespace converters::image
