// Record text: the line-oriented image format of the terminals' flash tools.
//
// A record is ":" LL AAAA TT data CC and a line end.  It is Intel hex below
// type 0x80 and something of its own from 0x80 up.  Quirks every reader and
// writer here has to live with:
//
//  - Types from 0x80 carry LL *characters* of data, not 2*LL hex digits, and
//    those characters may be any byte at all: CR, LF, NUL, ":" included.  The
//    data is therefore taken by count; nobody may look for the line end or
//    the next ":" inside a record.
//  - Two checksum rules.  Below 0x80 the bytes LL, AH, AL, TT and the data
//    bytes sum with CC to 0 (mod 256); from 0x80 the *character codes* of the
//    eight header characters and the LL data characters sum with CC to 0.
//  - Whether a record carries characters or hex pairs can be decided from
//    the first character of TT alone: it is "8" or above (in ASCII order, so
//    lower-case hex letters count too) exactly when TT is 0x80 or more.  The
//    frame can thus be cut before TT has been judged valid.
//  - The absolute address is M * 0x100000 + P * 16 + AAAA, with M from the
//    last A3 record and P from the last 02 record.  P is *added*: P * 16 can
//    reach 0xFFFF0, so address ranges of different (M, P) pairs overlap, and
//    the sum can pass 2^32 when M is large.  Nothing may wrap silently.
//  - Type 0x82 data alternates between a literal mode (a character is its
//    own byte) and a hex mode (two digits are one byte).  The readers differ
//    on the braces: most set the mode ("{" hex, "}" literal), one desktop
//    reader toggles it on either brace.  Text written by the encoder below
//    reads the same both ways, because it only opens in literal mode and
//    only closes in hex mode.
//  - "~" flips the mode for the next item alone and may stand before a
//    repeat marker "|NN"; "|00" repeats the item zero times.
//  - Readers disagree on the case of hex digits (one takes upper case only)
//    and on what follows a record: the rest of the line, exactly two
//    characters, or a line end whose length the first record fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace converters::image {

enum RecordType : std::uint8_t {
  kRecordHexData = 0x00,
  kRecordEndFile = 0x01,
  kRecordParagraph = 0x02,
  kRecordCompressed = 0x82,
  kRecordRawData = 0x84,
  kRecordHeader = 0xA0,
  kRecordStartData = 0xA1,
  kRecordComment = 0xA2,
  kRecordMegabyte = 0xA3,
  kRecordAddressBreak = 0xA4,
  // A verify condition (19 characters), read only by the flash library's
  // builds with verify conditions.
  kRecordVerify = 0xA5,
};

// Most data characters a type-0x82 record written here carries.
inline constexpr std::size_t kCompressedRoom = 254;
// Longest record body: 255 bytes as hex pairs, then the checksum.
inline constexpr std::size_t kMaxBodyChars = 2 * 255 + 2;

enum class HexCase { kUpperOnly, kEither };

// Value of one hex digit, or -1.
constexpr int HexDigitValue(std::uint8_t c, HexCase hex_case) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (hex_case == HexCase::kEither && c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The value of each character as a hex digit, -1 where it is none.
struct HexDigitTable {
  std::int8_t value[256];
  constexpr explicit HexDigitTable(HexCase hex_case) : value{} {
    for (int c = 0; c < 256; ++c)
      value[c] = static_cast<std::int8_t>(HexDigitValue(static_cast<std::uint8_t>(c), hex_case));
  }
};
inline constexpr HexDigitTable kUpperDigitValues(HexCase::kUpperOnly);
inline constexpr HexDigitTable kEitherDigitValues(HexCase::kEither);

inline const std::int8_t* DigitValues(HexCase hex_case) {
  return hex_case == HexCase::kUpperOnly ? kUpperDigitValues.value : kEitherDigitValues.value;
}

// Parses `digits` hex digits (at most 8); false on any other character,
// with `value` left as it was.  Inline: every record's length, address,
// type and checksum go through it.
inline bool ParseHex(const std::uint8_t* text, std::size_t digits, HexCase hex_case,
                     std::uint32_t& value) {
  const std::int8_t* digit = DigitValues(hex_case);
  std::uint32_t result = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int d = digit[text[i]];
    if (d < 0) return false;
    result = (result << 4) | static_cast<std::uint32_t>(d);
  }
  value = result;
  return true;
}

inline bool CarriesCharacters(std::uint8_t first_type_char) { return first_type_char >= '8'; }

// 8-bit sum of character codes.
std::uint8_t CharacterSum(const std::uint8_t* text, std::size_t count);

// ---------------------------------------------------------------------------
// Framing

// What a reader expects after the checksum of a record.
enum class TrailerRule {
  kSkipLine,  // everything up to and including the next LF (bounded)
  kExact,     // exactly `trailer_count` characters, whatever they are
  kLineEnd,   // one character, and one more when the first was CR
};

struct ScannerOptions {
  bool seek_colon = true;  // skip text up to each ":"
  HexCase hex_case = HexCase::kEither;
  TrailerRule trailer = TrailerRule::kSkipLine;
  std::size_t trailer_count = 2;      // for kExact
  std::size_t skip_line_limit = 523;  // for kSkipLine
};

// One framed record; the pointers stay valid until the next Scan().  The
// header, the data and the checksum lie one after the other (data is
// header + 8, checksum is data + data_size), so the characters a checksum
// covers can be summed in one go.
struct RawRecord {
  const std::uint8_t* header = nullptr;  // the 8 characters LL AAAA TT
  std::uint8_t length = 0;               // LL
  std::uint16_t address = 0;             // AAAA (valid when fields_valid)
  std::uint8_t type = 0;                 // TT (valid when fields_valid)
  bool fields_valid = false;             // AAAA and TT are hex digits
  bool characters = false;               // data is LL characters (type >= 0x80)
  const std::uint8_t* data = nullptr;    // LL characters or 2*LL hex digits
  std::size_t data_size = 0;
  const std::uint8_t* checksum = nullptr;  // the two checksum characters
  std::size_t trailer_size = 0;            // characters read after the checksum
  std::uint8_t trailer[2] = {0, 0};        // the first of them
};

// Cuts a byte stream into records.  The caller hands in bytes as they come
// (from a file, a chain of memory buffers, a fuzzer); the scanner keeps all
// state between calls and never reads past what it was given.
//
// Contract:
//  - Scan() consumes bytes from [*cursor, end) and advances *cursor.  It
//    returns kRecord as soon as one record is complete (the cursor then
//    stands right after it), kNeedInput when every byte was consumed without
//    completing a record, and kError once a record's LL is not hex.  The
//    error is sticky: every later call returns kError and consumes nothing.
//  - Finish() is called at the end of the input and says how far the
//    record in progress got; PartialRecord() shows its header when at least
//    the eight header characters had arrived.
class RecordScanner {
 public:
  enum class Status { kNeedInput, kRecord, kError };
  enum class Tail {
    kClean,        // nothing pending (only text outside records)
    kShortHeader,  // fewer than 8 header characters after ":"
    kShortBody,    // header complete, data or checksum cut short
    kShortTrailer  // record complete, its line end cut short
  };

  explicit RecordScanner(const ScannerOptions& options = {});

  Status Scan(const std::uint8_t** cursor, const std::uint8_t* end);
  Tail Finish() const;
  const RawRecord& record() const { return record_; }
  const RawRecord& PartialRecord() const { return record_; }
  // Characters of the header that arrived before the input ended.
  std::size_t header_chars() const { return header_fill_; }
  const std::uint8_t* header_chars_data() const { return buffer_; }

  // The record-text reader of the flash library fixes the line end after
  // the first record; this lets it change the rule between records.
  void set_trailer(TrailerRule rule, std::size_t count) {
    options_.trailer = rule;
    options_.trailer_count = count;
  }

 private:
  enum class Stage { kSeekColon, kHeader, kBody, kTrailer, kSkipLine, kError };

  bool CompleteHeader();
  void CompleteRecord();
  // One step of a stage: each takes what it can of [p, end) and returns
  // where it stopped; `*status` becomes kRecord or kError when the step ends
  // a record or the scan.
  const std::uint8_t* SeekColon(const std::uint8_t* p, const std::uint8_t* end);
  const std::uint8_t* TakeHeader(const std::uint8_t* p, const std::uint8_t* end, Status* status);
  const std::uint8_t* TakeBody(const std::uint8_t* p, const std::uint8_t* end, Status* status);
  const std::uint8_t* TakeTrailer(const std::uint8_t* p, const std::uint8_t* end, Status* status);
  const std::uint8_t* SkipLine(const std::uint8_t* p, const std::uint8_t* end);

  ScannerOptions options_;
  Stage stage_;
  std::size_t header_fill_ = 0;     // header characters collected
  std::size_t body_needed_ = 0;     // data + checksum characters expected
  std::size_t body_fill_ = 0;       // of which collected
  std::size_t trailer_needed_ = 0;  // trailer characters still expected
  std::size_t skipped_ = 0;         // characters skipped on this line
  RawRecord record_;
  std::uint8_t buffer_[8 + kMaxBodyChars] = {};  // header, then body
};

// ---------------------------------------------------------------------------
// Type 0x82 data

enum class BraceRule {
  kSetMode,     // "{" selects hex mode, "}" literal mode
  kToggleMode,  // either brace flips the mode
};

enum class DecodeStatus { kOk, kBadHex, kOverflow };

// Called once for every repeat marker decoded (for debug listings).
class RepeatObserver {
 public:
  virtual ~RepeatObserver() = default;
  virtual void OnRepeat(unsigned count) = 0;
};

// Expands `count` characters into out[0..capacity).  A repeat marker or "~"
// left without an item at the end of the data expands to nothing.  The
// whole room is the decoder's: bytes past those decoded (or, on a failure,
// past the items that fitted) may be overwritten up to `capacity`, never
// beyond it.
DecodeStatus DecodeCompressed(const std::uint8_t* chars, std::size_t count, BraceRule braces,
                              HexCase hex_case, std::uint8_t* out, std::size_t capacity,
                              std::size_t& out_size, RepeatObserver* observer = nullptr);

// Encodes bytes from in[0..available) as the data of one type-0x82 record
// into out (at least kCompressedRoom characters).  Returns the number of
// characters written; `consumed` tells how many input bytes they stand for.
std::size_t EncodeCompressed(const std::uint8_t* in, std::size_t available, std::uint8_t* out,
                             std::size_t& consumed);

// ---------------------------------------------------------------------------
// Writing records

// Appends one complete record with its checksum and CR LF.  `data` holds the
// data characters for types from 0x80, the data bytes otherwise.
void AppendRecord(std::string& text, std::uint8_t type, std::uint16_t address,
                  const std::uint8_t* data, std::size_t size);

// Position of a record-text stream: megabyte and paragraph bases.
struct RecordAddress {
  std::uint32_t megabyte = 0;   // M, from the last A3 record
  std::uint32_t paragraph = 0;  // P, from the last 02 record

  // Absolute address of AAAA, wider than 32 bits so overflow can be seen.
  std::uint64_t Absolute(std::uint16_t offset) const {
    return std::uint64_t{megabyte} * 0x100000 + std::uint64_t{paragraph} * 16 + offset;
  }
};

// Largest megabyte number whose base still fits in 32 bits.
inline constexpr std::uint32_t kMaxMegabyte = 0x0FFF;

}  // namespace converters::image
