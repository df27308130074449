#include "converters/image/record_text.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace converters::image {

namespace {

constexpr char kUpperDigits[] = "0123456789ABCDEF";

bool IsSpecial(std::uint8_t c) { return c >= '{' && c <= '~'; }

std::uint8_t* PutHexByte(std::uint8_t* out, std::uint8_t value) {
  out[0] = static_cast<std::uint8_t>(kUpperDigits[value >> 4]);
  out[1] = static_cast<std::uint8_t>(kUpperDigits[value & 0xF]);
  return out + 2;
}

#if defined(__SSE2__)
// Loaded at an offset n from 0 to 16, keeps the last n bytes of sixteen.
alignas(16) constexpr std::uint8_t kKeepLast[32] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

__m128i Load16(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
#endif

}  // namespace

std::uint8_t CharacterSum(const std::uint8_t* text, std::size_t count) {
#if defined(__SSE2__)
  // Sixteen characters at a time, each block summed across by one
  // instruction; a line is summed twice per update.  The last block is the
  // last sixteen characters with those already summed masked off, so
  // nothing past the text is read.
  if (count >= 16) {
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = zero;
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16)
      sums = _mm_add_epi64(sums, _mm_sad_epu8(Load16(text + i), zero));
    if (i < count) {
      const __m128i last =
          _mm_and_si128(Load16(text + count - 16), Load16(kKeepLast + (count - i)));
      sums = _mm_add_epi64(sums, _mm_sad_epu8(last, zero));
    }
    return static_cast<std::uint8_t>(_mm_cvtsi128_si32(sums) +
                                     _mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  // Four sums side by side.
  unsigned sums[4] = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    sums[0] += text[i];
    sums[1] += text[i + 1];
    sums[2] += text[i + 2];
    sums[3] += text[i + 3];
  }
  for (; i < count; ++i) sums[0] += text[i];
  return static_cast<std::uint8_t>(sums[0] + sums[1] + sums[2] + sums[3]);
}

// ---------------------------------------------------------------------------

RecordScanner::RecordScanner(const ScannerOptions& options)
    : options_(options), stage_(Stage::kSeekColon) {}

bool RecordScanner::CompleteHeader() {
  std::uint32_t length = 0;
  if (!ParseHex(buffer_, 2, options_.hex_case, length)) return false;
  record_ = RawRecord{};
  record_.header = buffer_;
  record_.length = static_cast<std::uint8_t>(length);
  std::uint32_t address = 0;
  std::uint32_t type = 0;
  record_.fields_valid = ParseHex(buffer_ + 2, 4, options_.hex_case, address) &&
                         ParseHex(buffer_ + 6, 2, options_.hex_case, type);
  record_.address = static_cast<std::uint16_t>(address);
  record_.type = static_cast<std::uint8_t>(type);
  record_.characters = CarriesCharacters(buffer_[6]);
  record_.data = buffer_ + 8;
  record_.data_size = record_.characters ? length : 2 * length;
  body_needed_ = record_.data_size + 2;
  body_fill_ = 0;
  return true;
}

void RecordScanner::CompleteRecord() {
  record_.checksum = buffer_ + 8 + record_.data_size;
  record_.trailer_size = 0;
  record_.trailer[0] = record_.trailer[1] = 0;
}

RecordScanner::Status RecordScanner::Scan(const std::uint8_t** cursor, const std::uint8_t* end) {
  const std::uint8_t* p = *cursor;
  Status status = Status::kNeedInput;
  while (status == Status::kNeedInput && p < end) {
    switch (stage_) {
      case Stage::kSeekColon:
        p = SeekColon(p, end);
        break;
      case Stage::kHeader:
        p = TakeHeader(p, end, &status);
        break;
      case Stage::kBody:
        p = TakeBody(p, end, &status);
        break;
      case Stage::kTrailer:
        p = TakeTrailer(p, end, &status);
        break;
      case Stage::kSkipLine:
        p = SkipLine(p, end);
        break;
      case Stage::kError:
        status = Status::kError;
        break;
    }
  }
  if (stage_ == Stage::kError) status = Status::kError;
  *cursor = p;
  return status;
}

const std::uint8_t* RecordScanner::SeekColon(const std::uint8_t* p, const std::uint8_t* end) {
  if (options_.seek_colon) {
    const void* colon = std::memchr(p, ':', static_cast<std::size_t>(end - p));
    if (colon == nullptr) return end;
    p = static_cast<const std::uint8_t*>(colon) + 1;
  } else {
    ++p;  // the mark, taken as whatever it is
  }
  header_fill_ = 0;
  stage_ = Stage::kHeader;
  return p;
}

const std::uint8_t* RecordScanner::TakeHeader(const std::uint8_t* p, const std::uint8_t* end,
                                              Status* status) {
  const std::size_t take = std::min<std::size_t>(8 - header_fill_, end - p);
  std::memcpy(buffer_ + header_fill_, p, take);
  header_fill_ += take;
  if (header_fill_ == 8) {
    if (CompleteHeader()) {
      stage_ = Stage::kBody;
    } else {
      stage_ = Stage::kError;
      *status = Status::kError;
    }
  }
  return p + take;
}

const std::uint8_t* RecordScanner::TakeBody(const std::uint8_t* p, const std::uint8_t* end,
                                            Status* status) {
  const std::size_t take = std::min<std::size_t>(body_needed_ - body_fill_, end - p);
  std::memcpy(buffer_ + 8 + body_fill_, p, take);
  body_fill_ += take;
  if (body_fill_ < body_needed_) return p + take;
  CompleteRecord();
  switch (options_.trailer) {
    case TrailerRule::kSkipLine:
      skipped_ = 0;
      stage_ = Stage::kSkipLine;
      *status = Status::kRecord;
      break;
    case TrailerRule::kExact:
      trailer_needed_ = options_.trailer_count;
      stage_ = Stage::kTrailer;
      break;
    case TrailerRule::kLineEnd:
      trailer_needed_ = 1;
      stage_ = Stage::kTrailer;
      break;
  }
  if (stage_ == Stage::kTrailer && trailer_needed_ == 0) {
    stage_ = Stage::kSeekColon;
    *status = Status::kRecord;
  }
  return p + take;
}

const std::uint8_t* RecordScanner::TakeTrailer(const std::uint8_t* p, const std::uint8_t* end,
                                               Status* status) {
  const std::size_t take = std::min<std::size_t>(trailer_needed_, end - p);
  for (std::size_t i = 0; i < take; ++i) {
    if (record_.trailer_size < 2) record_.trailer[record_.trailer_size] = p[i];
    ++record_.trailer_size;
  }
  trailer_needed_ -= take;
  if (trailer_needed_ == 0 && options_.trailer == TrailerRule::kLineEnd &&
      record_.trailer_size == 1 && record_.trailer[0] == '\r') {
    trailer_needed_ = 1;
  }
  if (trailer_needed_ == 0) {
    stage_ = Stage::kSeekColon;
    *status = Status::kRecord;
  }
  return p + take;
}

const std::uint8_t* RecordScanner::SkipLine(const std::uint8_t* p, const std::uint8_t* end) {
  const std::size_t window = std::min<std::size_t>(options_.skip_line_limit - skipped_, end - p);
  const void* newline = std::memchr(p, '\n', window);
  if (newline != nullptr) {
    stage_ = Stage::kSeekColon;
    return static_cast<const std::uint8_t*>(newline) + 1;
  }
  skipped_ += window;
  if (skipped_ >= options_.skip_line_limit) stage_ = Stage::kSeekColon;
  return p + window;
}

RecordScanner::Tail RecordScanner::Finish() const {
  switch (stage_) {
    case Stage::kHeader:
      return Tail::kShortHeader;
    case Stage::kBody:
      return Tail::kShortBody;
    case Stage::kTrailer:
      return Tail::kShortTrailer;
    default:
      return Tail::kClean;
  }
}

// ---------------------------------------------------------------------------

namespace {

// Whether any of the eight bytes is '{', '|', '}' or '~' (0x7B to 0x7E): a
// byte below 0x80 whose low seven bits lie between 0x7A and 0x7F.
bool HasSpecialCharacter(std::uint64_t eight) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const std::uint64_t low = eight & (kOnes * 0x7F);
  const std::uint64_t below_7f = kOnes * (0x7F + 0x7F) - low;  // high bit: low < 0x7F
  const std::uint64_t above_7a = low + kOnes * (0x7F - 0x7A);  // high bit: low > 0x7A
  return (below_7f & above_7a & ~eight & kHigh) != 0;
}

#if defined(__SSE2__)
// Bit i set where the i-th of the sixteen characters at `p` is '{', '|',
// '}' or '~' (0x7B to 0x7E: 0 to 3 once 0x7B is taken off, unsigned).
unsigned SpecialBits(__m128i sixteen) {
  const __m128i off = _mm_sub_epi8(sixteen, _mm_set1_epi8('{'));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(off, _mm_set1_epi8(3)), off)));
}

// Copies n bytes, n below 16, with two stores of 8, 4 or 2 bytes that may
// overlap: nothing of `out` past the n bytes is touched.
void CopyShort(std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
  if (n >= 8) {
    std::memcpy(out, in, 8);
    std::memcpy(out + n - 8, in + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(out, in, 4);
    std::memcpy(out + n - 4, in + n - 4, 4);
  } else if (n >= 2) {
    std::memcpy(out, in, 2);
    std::memcpy(out + n - 2, in + n - 2, 2);
  } else if (n == 1) {
    out[0] = in[0];
  }
}
#endif

// Copies the literal characters from chars[in] up to the first special
// one, the end of the text or the end of room, moving `in` and `written`
// past them.
void CopyLiterals(const std::uint8_t* chars, std::size_t count, std::uint8_t* out,
                  std::size_t capacity, std::size_t& in, std::size_t& written) {
#if defined(__SSE2__)
  // Sixteen characters at a time while there are sixteen and room for
  // sixteen bytes.  The block is stored whole even when a special character
  // ends the run inside it: the bytes stored past the run are room the next
  // items write over (or room left past the decoded bytes).  The next block
  // is loaded before this one has been looked at, so the loop goes at the
  // speed of its loads and not of its decisions.
  while (count - in >= 16 && capacity - written >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + written), block);
    if (const unsigned specials = SpecialBits(block); specials != 0) {
      const auto plain = static_cast<std::size_t>(std::countr_zero(specials));
      in += plain;
      written += plain;
      return;
    }
    in += 16;
    written += 16;
  }
  // The end of the text or of the room: of the last sixteen characters
  // (those before `in` shifted out, so nothing past the text is read) the
  // run is copied exactly.
  if (count >= 16) {
    if (in == count || written == capacity) return;
    const std::size_t from = std::min(in, count - 16);
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + from));
    const unsigned specials = SpecialBits(block) >> (in - from);
    const std::size_t left = std::min<std::size_t>(count - in, 16);
    const std::size_t plain = std::min<std::size_t>(
        specials != 0 ? static_cast<std::size_t>(std::countr_zero(specials)) : left,
        capacity - written);
    CopyShort(out + written, chars + in, plain);
    in += plain;
    written += plain;
    return;
  }
#endif
  // Eight characters at a time while none of them is special.
  while (in + 8 <= count && written + 8 <= capacity) {
    std::uint64_t eight;
    std::memcpy(&eight, chars + in, 8);
    if (HasSpecialCharacter(eight)) break;
    std::memcpy(out + written, &eight, 8);
    in += 8;
    written += 8;
  }
  while (in < count && written < capacity) {
    if (IsSpecial(chars[in])) break;
    out[written++] = chars[in++];
  }
}

// Copies the run of plain items that starts at chars[in], one byte each,
// while there is room, moving `in` and `written` past it.  In literal mode
// the run goes on past "~" and two hex digits (one byte in hex mode, the
// escape the encoder writes for a single special byte).
void CopyPlainRun(const std::uint8_t* chars, std::size_t count, const std::int8_t* digit,
                  bool hex_mode, std::uint8_t* out, std::size_t capacity, std::size_t& in,
                  std::size_t& written) {
  if (!hex_mode) {
    for (;;) {
      CopyLiterals(chars, count, out, capacity, in, written);
      if (count - in < 3 || chars[in] != '~' || written == capacity) return;
      const int high = digit[chars[in + 1]];
      const int low = digit[chars[in + 2]];
      if ((high | low) < 0) return;
      out[written++] = static_cast<std::uint8_t>(high * 16 + low);
      in += 3;
    }
  }
  while (in + 1 < count && written < capacity) {
    const int high = digit[chars[in]];
    const int low = digit[chars[in + 1]];
    if ((high | low) < 0) break;
    out[written++] = static_cast<std::uint8_t>(high * 16 + low);
    in += 2;
  }
}

}  // namespace

DecodeStatus DecodeCompressed(const std::uint8_t* chars, std::size_t count, BraceRule braces,
                              HexCase hex_case, std::uint8_t* out, std::size_t capacity,
                              std::size_t& out_size, RepeatObserver* observer) {
  std::size_t in = 0;
  std::size_t written = 0;
  bool hex_mode = false;
  bool flipped = false;  // a "~" is waiting for its item
  unsigned repeat = 1;
  out_size = 0;
  const std::int8_t* digit = DigitValues(hex_case);
  while (in < count) {
    // Runs of plain items, one byte each, go without the general steps
    // below: what ends a run (a brace, tilde, repeat, bad digit or the end
    // of room) is then taken by them.
    if (repeat == 1 && !flipped) {
      CopyPlainRun(chars, count, digit, hex_mode, out, capacity, in, written);
      if (in == count) break;
    }
    const std::uint8_t c = chars[in];
    if (c == '{' || c == '}') {
      hex_mode = braces == BraceRule::kToggleMode ? !hex_mode : c == '{';
      ++in;
      continue;
    }
    if (c == '~') {
      flipped = true;
      ++in;
      continue;
    }
    if (c == '|') {
      if (count - in < 3) return DecodeStatus::kBadHex;
      const int high = digit[chars[in + 1]];
      const int low = digit[chars[in + 2]];
      if (high < 0 || low < 0) return DecodeStatus::kBadHex;
      repeat = static_cast<unsigned>(high * 16 + low);
      if (observer != nullptr) observer->OnRepeat(repeat);
      in += 3;
      continue;
    }
    std::uint8_t value = c;
    if (hex_mode != flipped) {
      if (count - in < 2) return DecodeStatus::kBadHex;
      const int high = digit[c];
      const int low = digit[chars[in + 1]];
      if (high < 0 || low < 0) return DecodeStatus::kBadHex;
      value = static_cast<std::uint8_t>(high * 16 + low);
      in += 2;
    } else {
      ++in;
    }
    if (repeat > capacity - written) return DecodeStatus::kOverflow;
    if (repeat == 1) {
      out[written++] = value;  // most items: no call for one byte
    } else {
      std::memset(out + written, value, repeat);
      written += repeat;
      repeat = 1;
    }
    flipped = false;
  }
  out_size = written;
  return DecodeStatus::kOk;
}

std::size_t EncodeCompressed(const std::uint8_t* in, std::size_t available, std::uint8_t* out,
                             std::size_t& consumed) {
  std::size_t room = kCompressedRoom;
  std::size_t pos = 0;
  std::uint8_t* w = out;
  bool hex_mode = false;
  while (pos < available && room > 5) {
    const std::uint8_t b = in[pos];
    const std::size_t limit = std::min<std::size_t>(255, available - pos);
    std::size_t run = 1;
    while (run < limit && in[pos + run] == b) ++run;
    const bool next_exists = available - pos >= 2;
    if (IsSpecial(b)) {
      if (!hex_mode) {
        if (room < 3) break;
        if (next_exists && IsSpecial(in[pos + 1])) {
          *w++ = '{';
          --room;
          hex_mode = true;
          continue;
        }
        *w++ = '~';
        --room;
      }
      if (run >= 3 && room >= 5) {
        *w++ = '|';
        w = PutHexByte(w, static_cast<std::uint8_t>(run));
        w = PutHexByte(w, b);
        room -= 5;
        pos += run;
      } else {
        w = PutHexByte(w, b);
        room -= 2;
        pos += 1;
      }
    } else {
      if (hex_mode) {
        if (room < 2) break;
        if (next_exists && !IsSpecial(in[pos + 1])) {
          *w++ = '}';
          --room;
          hex_mode = false;
          continue;
        }
        *w++ = '~';
        --room;
      }
      if (run >= 5 && room >= 4) {
        *w++ = '|';
        w = PutHexByte(w, static_cast<std::uint8_t>(run));
        *w++ = b;
        room -= 4;
        pos += run;
      } else {
        *w++ = b;
        room -= 1;
        pos += 1;
      }
    }
  }
  if (hex_mode) *w++ = '}';
  consumed = pos;
  return static_cast<std::size_t>(w - out);
}

void AppendRecord(std::string& text, std::uint8_t type, std::uint16_t address,
                  const std::uint8_t* data, std::size_t size) {
  std::uint8_t line[1 + 8 + 2 * 255 + 2 + 2];
  std::uint8_t* w = line;
  *w++ = ':';
  const std::uint8_t length = static_cast<std::uint8_t>(size);
  w = PutHexByte(w, length);
  w = PutHexByte(w, static_cast<std::uint8_t>(address >> 8));
  w = PutHexByte(w, static_cast<std::uint8_t>(address));
  w = PutHexByte(w, type);
  unsigned sum = 0;
  if (type >= 0x80) {
    std::memcpy(w, data, size);
    w += size;
    sum = CharacterSum(line + 1, 8 + size);
  } else {
    sum = length + (address >> 8) + (address & 0xFF) + type;
    for (std::size_t i = 0; i < size; ++i) {
      sum += data[i];
      w = PutHexByte(w, data[i]);
    }
  }
  w = PutHexByte(w, static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
  *w++ = '\r';
  *w++ = '\n';
  text.append(reinterpret_cast<const char*>(line), static_cast<std::size_t>(w - line));
}

}  // namespace converters::image
