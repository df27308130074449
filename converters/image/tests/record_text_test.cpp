/*
 * Checks the record-text helpers one layer at a time: the writer's two checksum rules and the
 * address sum, the scanner's framing of records fed in pieces under each trailer rule, and the
 * type-0x82 decoder and encoder. ScanAll drives a RecordScanner the way its contract asks and
 * turns each record into text. The decoder is then compared with ModelDecode, a plain item-by-item
 * reading, over random and systematic inputs, with GuardedText placing input right before an
 * unreadable page so any read past the given count faults. CharacterSum and ParseHex are checked
 * against short models the same way.
 */
#include "converters/image/record_text.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace converters::image {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }
// Takes the size, so NUL and every other byte survive into the string.
std::string Text(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// One record's header, data, checksum and up to two trailer characters as text, compared field by
// field.
struct Framed {
  std::string header;
  std::string data;
  std::string checksum;
  std::string trailer;
  bool operator==(const Framed&) const = default;
};

// Feeds `input` in pieces of `piece` bytes and collects every record.
std::vector<Framed> ScanAll(const std::string& input, std::size_t piece,
                            const ScannerOptions& options, RecordScanner::Tail* tail = nullptr,
                            bool* error = nullptr) {
  RecordScanner scanner(options);
  std::vector<Framed> out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.data());
  // Each slice is scanned again and again until Scan() asks for input, so several records inside
  // one slice all come out; the scanner carries its state from one slice to the next.
  for (std::size_t at = 0; at < input.size(); at += piece) {
    const std::uint8_t* cursor = bytes + at;
    const std::uint8_t* end = bytes + std::min(input.size(), at + piece);
    for (;;) {
      const auto status = scanner.Scan(&cursor, end);
      // After an error Scan() must keep failing; Finish() is not called then, so `tail` is left as
      // the caller set it.
      if (status == RecordScanner::Status::kError) {
        if (error != nullptr) *error = true;
        EXPECT_EQ(scanner.Scan(&cursor, end), RecordScanner::Status::kError) << "sticky";
        return out;
      }
      if (status == RecordScanner::Status::kNeedInput) break;
      const RawRecord& r = scanner.record();
      // The checksum covers header, data and checksum, which must lie one after the other for one
      // sum over them.
      EXPECT_EQ(r.data, r.header + 8) << "data right after the header";
      EXPECT_EQ(r.checksum, r.data + r.data_size) << "checksum right after the data";
      // The record keeps at most two trailer characters, whatever trailer_size says.
      out.push_back({Text(r.header, 8), Text(r.data, r.data_size), Text(r.checksum, 2),
                     Text(r.trailer, std::min<std::size_t>(r.trailer_size, 2))});
    }
    // kNeedInput means the whole slice was consumed.
    EXPECT_EQ(cursor, end);
  }
  if (tail != nullptr) *tail = scanner.Finish();
  return out;
}

// One record as AppendRecord writes it, checksum and CR LF included.
std::string Record(std::uint8_t type, std::uint16_t address, std::string_view data) {
  std::string text;
  AppendRecord(text, type, address, reinterpret_cast<const std::uint8_t*>(data.data()),
               data.size());
  return text;
}

// Bytes 00, 00, 00, 01 sum to 1, so the checksum is 0x100 - 1 = 0xFF.
TEST(RecordWriter, EndRecordHasChecksumFF) {
  EXPECT_EQ(Record(kRecordEndFile, 0, ""), ":00000001FF\r\n");
}

TEST(RecordWriter, CharacterRecordsSumCharacterCodes) {
  // "0A0000A0" + "1D00012000": character codes plus checksum vanish mod 256.
  const std::string header = Record(kRecordHeader, 0, "1D00012000");
  ASSERT_EQ(header.substr(0, 19), ":0A0000A01D00012000");
  unsigned sum = 0;
  // Starts after the ':' and stops before the checksum: the 8 header and 10 data characters.
  for (std::size_t i = 1; i < 19; ++i) sum += static_cast<unsigned char>(header[i]);
  std::uint32_t checksum = 0;
  ASSERT_TRUE(ParseHex(reinterpret_cast<const std::uint8_t*>(header.data()) + 19, 2,
                       HexCase::kUpperOnly, checksum));
  EXPECT_EQ((sum + checksum) & 0xFF, 0u);
}

TEST(RecordWriter, IntelRecordsSumBytes) {
  const std::uint8_t data[] = {0x12, 0x34};
  std::string text;
  // Bytes 02, 00, 00, 02, 12, 34 sum to 0x4A, and 0x100 - 0x4A = 0xB6.
  AppendRecord(text, kRecordParagraph, 0, data, 2);
  EXPECT_EQ(text, ":020000021234B6\r\n");
}

TEST(RecordAddress, ParagraphIsAddedToMegabyte) {
  RecordAddress address{1, 0x0010};
  // 1 * 0x100000 + 0x10 * 16 + 4 = 0x100104: the paragraph is shifted by only 4 bits and added,
  // not concatenated.
  EXPECT_EQ(address.Absolute(0x0004), 0x100104u);
  // The largest values pass 32 bits; callers must see that rather than wrap.
  RecordAddress top{kMaxMegabyte, 0xFFFF};
  // 0xFFF00000 + 0xFFFF0 = 0xFFFFFFF0, and adding 0xFFFF gives 0x10000FFEF, although the megabyte
  // base alone still fits in 32 bits.
  EXPECT_GT(top.Absolute(0xFFFF), 0xFFFFFFFFull);
}

TEST(RecordScanner, CompressedDataWithLineEndsAndColonsIsReadByCount) {
  // Seven data characters with a CR LF, a colon and a NUL among them, all of which must be taken
  // by count.
  const std::string data = std::string("A\r\n:B\0C", 7);
  const std::string input =
      "junk" + Record(kRecordCompressed, 0x10, data) + Record(kRecordEndFile, 0, "");
  ScannerOptions options;
  // The same two records must come out at slice sizes 1, 3 and the whole input, with the leading
  // junk skipped by colon seeking.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, input.size()}) {
    SCOPED_TRACE(piece);
    RecordScanner::Tail tail{};
    const auto records = ScanAll(input, piece, options, &tail);
    ASSERT_EQ(records.size(), 2u);
    // LL 07, address 0010, type 82.
    EXPECT_EQ(records[0].header, "07001082");
    EXPECT_EQ(records[0].data, data);
    EXPECT_EQ(records[1].header, "00000001");
    EXPECT_EQ(tail, RecordScanner::Tail::kClean);
  }
}

TEST(RecordScanner, BadLengthIsStickyError) {
  bool error = false;
  // The second line's LL starts with 'G'; the sticky error keeps the valid third record from being
  // read.
  const auto records =
      ScanAll(":00000001FF\r\n:G0000000\r\n:00000001FF\r\n", 5, {}, nullptr, &error);
  EXPECT_TRUE(error);
  EXPECT_EQ(records.size(), 1u);
}

TEST(RecordScanner, UpperOnlyRejectsLowerCaseLengthButFlagsLowerCaseFields) {
  ScannerOptions upper;
  upper.hex_case = HexCase::kUpperOnly;
  bool error = false;
  // Under upper case only, a lower-case LL is an error, since the frame length depends on it.
  ScanAll(":0a000000\r\n", 64, upper, nullptr, &error);
  EXPECT_TRUE(error);

  RecordScanner scanner(upper);
  // LL and checksum are upper case but TT ends in 'a': TT starts with '0', so the data is hex
  // pairs, LL 0 leaves only the checksum, and the record is still framed, with fields_valid false.
  const std::string input = ":0000000aFF\r\n";
  const auto* cursor = reinterpret_cast<const std::uint8_t*>(input.data());
  ASSERT_EQ(scanner.Scan(&cursor, cursor + input.size()), RecordScanner::Status::kRecord);
  EXPECT_FALSE(scanner.record().fields_valid);
}

struct TailCase {
  std::string name;
  std::string input;
  TrailerRule trailer;
  RecordScanner::Tail tail;
  std::size_t records;
};

void PrintTo(const TailCase& c, std::ostream* os) { *os << c.name; }

class RecordScannerTail : public ::testing::TestWithParam<TailCase> {};

TEST_P(RecordScannerTail, ReportsWhereTheInputStopped) {
  const TailCase& c = GetParam();
  ScannerOptions options;
  options.trailer = c.trailer;
  // trailer_count matters only for the kExact cases.
  options.trailer_count = 2;
  RecordScanner::Tail tail{};
  EXPECT_EQ(ScanAll(c.input, 4, options, &tail).size(), c.records);
  EXPECT_EQ(tail, c.tail);
}

// Slices of 4. With kExact and kLineEnd a record is handed out only after its trailer, so a
// missing or half line end yields no record and kShortTrailer; with kSkipLine a record at the very
// end counts and the tail is clean. ":02000002000" has LL 2, so 4 data digits and 2 checksum
// digits are due but only 3 arrived: kShortBody.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordScannerTail,
    ::testing::Values(TailCase{"Clean", ":00000001FF\r\ntrailing text", TrailerRule::kSkipLine,
                               RecordScanner::Tail::kClean, 1},
                      TailCase{"ColonOnly", ":00000001FF\r\n:", TrailerRule::kSkipLine,
                               RecordScanner::Tail::kShortHeader, 1},
                      TailCase{"ShortHeader", ":0000", TrailerRule::kSkipLine,
                               RecordScanner::Tail::kShortHeader, 0},
                      TailCase{"ShortBody", ":02000002000", TrailerRule::kSkipLine,
                               RecordScanner::Tail::kShortBody, 0},
                      TailCase{"NoLineEndWithSkipLine", ":00000001FF", TrailerRule::kSkipLine,
                               RecordScanner::Tail::kClean, 1},
                      TailCase{"NoLineEndWithExactTrailer", ":00000001FF", TrailerRule::kExact,
                               RecordScanner::Tail::kShortTrailer, 0},
                      TailCase{"HalfLineEndWithExactTrailer", ":00000001FF\r", TrailerRule::kExact,
                               RecordScanner::Tail::kShortTrailer, 0},
                      TailCase{"CrLfAfterLineEndRule", ":00000001FF\r\n", TrailerRule::kLineEnd,
                               RecordScanner::Tail::kClean, 1},
                      TailCase{"CrAloneAfterLineEndRule", ":00000001FF\r", TrailerRule::kLineEnd,
                               RecordScanner::Tail::kShortTrailer, 0}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(RecordScanner, SkipLineIgnoresAColonLaterOnTheSameLine) {
  // After the first record the rest of its line, second colon included, is skipped, so 2 records
  // come out, not 3.
  const auto records = ScanAll(":00000001FF junk :00000001FF\r\n:00000001FF\r\n", 64, {});
  EXPECT_EQ(records.size(), 2u);
}

TEST(RecordScanner, ExactTrailerTakesAnyCharacters) {
  ScannerOptions options;
  options.trailer = TrailerRule::kExact;
  options.trailer_count = 2;
  // The trailer "xy" is taken as it stands, and the ':' right after it starts the next record.
  const auto records = ScanAll(":00000001FFxy:00000001FF\r\n", 64, options);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].trailer, "xy");
}

TEST(RecordScanner, WithoutColonSeekTheMarkIsTakenAsItIs) {
  ScannerOptions options;
  options.seek_colon = false;
  options.trailer = TrailerRule::kLineEnd;
  // The first character, '#', stands as the record mark unchecked; under kLineEnd a lone LF is a
  // one-character trailer.
  const auto records = ScanAll("#00000001FF\n:00000001FF\n", 64, options);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].trailer, "\n");
}

// ---------------------------------------------------------------------------

struct DecodeCase {
  std::string name;
  std::string chars;
  BraceRule braces;
  HexCase hex_case;
  DecodeStatus status;
  std::string bytes;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Decode : public ::testing::TestWithParam<DecodeCase> {};

// Room is 16 bytes; every case whose output passes 16 must report kOverflow.
TEST_P(Decode, Expands) {
  const DecodeCase& c = GetParam();
  std::uint8_t out[64];
  std::size_t size = 0;
  const auto chars = Bytes(c.chars);
  EXPECT_EQ(DecodeCompressed(chars.data(), chars.size(), c.braces, c.hex_case, out, 16, size),
            c.status);
  if (c.status == DecodeStatus::kOk) {
    EXPECT_EQ(Text(out, size), c.bytes);
  }
}

constexpr auto kSet = BraceRule::kSetMode;
constexpr auto kToggle = BraceRule::kToggleMode;
constexpr auto kUpper = HexCase::kUpperOnly;
constexpr auto kEither = HexCase::kEither;

// Worked readings: "|05A{41}" is five 'A' then hex 41, six in all; "~|037B" makes the one item hex
// and repeats it 3 times; "|00AB" stores no 'A'. "{41{42}C" reads ABC when braces set the mode,
// but under toggling the second '{' turns literal, so "42" is two characters and '}' turns hex
// again for 7E: "A42~". With room 16, 0x11 repeats, 17 literals or 17 hex pairs overflow, while 16
// pairs fit.
INSTANTIATE_TEST_SUITE_P(
    Cases, Decode,
    ::testing::Values(
        DecodeCase{"Literal", "AB\r\n", kSet, kUpper, DecodeStatus::kOk, "AB\r\n"},
        DecodeCase{"RepeatThenHexStretch", "|05A{41}", kSet, kUpper, DecodeStatus::kOk, "AAAAAA"},
        DecodeCase{"TildeHexItem", "x~7By", kSet, kUpper, DecodeStatus::kOk, "x{y"},
        DecodeCase{"TildeLiteralItemInHexMode", "{41~B42}", kSet, kUpper, DecodeStatus::kOk, "ABB"},
        DecodeCase{"TildeBeforeRepeat", "~|037B", kSet, kUpper, DecodeStatus::kOk, "{{{"},
        DecodeCase{"RepeatInHexMode", "{|047E}", kSet, kUpper, DecodeStatus::kOk, "~~~~"},
        DecodeCase{"RepeatZeroTimes", "|00AB", kSet, kUpper, DecodeStatus::kOk, "B"},
        DecodeCase{"SetModeRepeatedOpen", "{41{42}C", kSet, kUpper, DecodeStatus::kOk, "ABC"},
        DecodeCase{"ToggleModeRepeatedOpen", "{41{42}7E", kToggle, kUpper, DecodeStatus::kOk,
                   "A42~"},
        DecodeCase{"BothRulesAgreeOnWriterOutput", "{7B7D7E~A}", kToggle, kUpper, DecodeStatus::kOk,
                   "{}~A"},
        DecodeCase{"DanglingTildeIsNothing", "A~", kSet, kUpper, DecodeStatus::kOk, "A"},
        DecodeCase{"LowerCaseWhenAllowed", "{7b}", kSet, kEither, DecodeStatus::kOk, "{"},
        DecodeCase{"LowerCaseWhenUpperOnly", "{7b}", kSet, kUpper, DecodeStatus::kBadHex, ""},
        DecodeCase{"HalfHexItem", "{4", kSet, kUpper, DecodeStatus::kBadHex, ""},
        DecodeCase{"ShortRepeat", "|0", kSet, kUpper, DecodeStatus::kBadHex, ""},
        DecodeCase{"BadRepeatDigits", "|G1A", kSet, kUpper, DecodeStatus::kBadHex, ""},
        DecodeCase{"RepeatPastCapacity", "|11A", kSet, kUpper, DecodeStatus::kOverflow, ""},
        DecodeCase{"LiteralsPastCapacity", "0123456789ABCDEFG", kSet, kUpper,
                   DecodeStatus::kOverflow, ""},
        DecodeCase{"HexPairsPastCapacity", "{000102030405060708090A0B0C0D0E0F10}", kSet, kUpper,
                   DecodeStatus::kOverflow, ""},
        DecodeCase{"HexPairsUpToCapacity", "{000102030405060708090A0B0C0D0E41}", kSet, kUpper,
                   DecodeStatus::kOk, std::string("\0\1\2\3\4\5\6\7\10\11\12\13\14\15\16A", 16)},
        DecodeCase{"BadDigitInsideAHexRun", "{4142G3}", kSet, kUpper, DecodeStatus::kBadHex, ""},
        DecodeCase{"HexRunThenRepeatThenLiterals", "{4142|0343}xy", kSet, kUpper, DecodeStatus::kOk,
                   "ABCCCxy"}),
    [](const auto& param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------

std::string EncodeOnce(const std::string& input, std::size_t* consumed_out = nullptr) {
  // One spare character past the record's room.
  std::uint8_t out[kCompressedRoom + 1];
  std::size_t consumed = 0;
  const auto bytes = Bytes(input);
  const std::size_t n = EncodeCompressed(bytes.data(), bytes.size(), out, consumed);
  if (consumed_out != nullptr) *consumed_out = consumed;
  return Text(out, n);
}

struct EncodeCase {
  std::string name;
  std::string input;
  std::string chars;
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class Encode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, WritesTheExpectedItems) {
  EXPECT_EQ(EncodeOnce(GetParam().input), GetParam().chars);
}

// Worked outputs: 1000 'A' are 3 × 255 + 235 (0xEB); 300 'z' are 255 + 45 (0x2D); four 'A' stay as
// written; a lone special becomes a '~' item in literal text; a run of specials goes into one hex
// stretch, and a byte that follows it and ends the input is written as a '~' item inside that
// stretch before the closing brace.
INSTANTIATE_TEST_SUITE_P(
    Cases, Encode,
    ::testing::Values(EncodeCase{"SpecialsThenLetters", "{}~AB", "{7B7D7E}AB"},
                      EncodeCase{"SpecialsThenOneLetter", "{}~A", "{7B7D7E~A}"},
                      EncodeCase{"SingleSpecial", "a|b", "a~7Cb"},
                      EncodeCase{"LongRunOfLetters", std::string(1000, 'A'), "|FFA|FFA|FFA|EBA"},
                      EncodeCase{"RunOf300", std::string(300, 'z'), "|FFz|2Dz"},
                      EncodeCase{"ShortRunStaysLiteral", "AAAA", "AAAA"},
                      EncodeCase{"RunOfSpecials", std::string(4, '{') + "xy", "{|047B}xy"},
                      EncodeCase{"LastByteAfterSpecials", std::string(4, '{') + "x", "{|047B~x}"},
                      EncodeCase{"ControlBytesRaw", std::string("\r\n\0", 3),
                                 std::string("\r\n\0", 3)}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(Encode, FillsRecordsOfAtMost254Characters) {
  std::size_t consumed = 0;
  // Each byte is a special, so all of it goes out as hex repeats and 1024 bytes fit in one record.
  const std::string chars = EncodeOnce(std::string(1024, '~'), &consumed);
  EXPECT_LE(chars.size(), kCompressedRoom);
  EXPECT_EQ(consumed, 1024u);  // four hex repeats of 255 and one of 4
}

// Plain characters of every kind but the four specials (their neighbours
// 0x7A and 0x7F and bytes above 0x7F among them) with one item "~41" put at
// every position: each decodes to the plain bytes with an 'A' there, into
// room of exactly that size, and overflows room one byte short.
TEST(Decode, AnItemAtAnyPositionAmongPlainCharacters) {
  std::mt19937 random(11);
  const std::uint8_t neighbours[] = {0x7A, 0x7F, 0x80, 0xFF, 0x00, 'A'};
  // Lengths on both sides of 8, with 0 and 40 as edges.
  for (std::size_t length : {0u, 7u, 8u, 9u, 23u, 40u}) {
    std::vector<std::uint8_t> plain(length);
    for (auto& c : plain) {
      // Draws again while the character lies in 0x7B to 0x7E, the four specials '{', '|', '}' and
      // '~'.
      do {
        c = random() % 3 == 0 ? neighbours[random() % 6] : static_cast<std::uint8_t>(random());
      } while (c >= '{' && c <= '~');
    }
    for (std::size_t at = 0; at <= length; ++at) {
      SCOPED_TRACE(::testing::Message() << length << " characters, item at " << at);
      std::vector<std::uint8_t> chars(plain.begin(), plain.begin() + at);
      // In literal text "~41" is one hex item, the byte 'A'.
      chars.insert(chars.end(), {'~', '4', '1'});
      chars.insert(chars.end(), plain.begin() + at, plain.end());
      std::vector<std::uint8_t> expected(plain.begin(), plain.begin() + at);
      expected.push_back('A');
      expected.insert(expected.end(), plain.begin() + at, plain.end());
      for (const BraceRule rule : {kSet, kToggle}) {
        // Room exactly the size of the expected output.
        std::vector<std::uint8_t> out(expected.size());
        std::size_t size = 0;
        ASSERT_EQ(DecodeCompressed(chars.data(), chars.size(), rule, kUpper, out.data(), out.size(),
                                   size),
                  DecodeStatus::kOk);
        ASSERT_EQ(out, expected);
        ASSERT_EQ(size, expected.size());
        EXPECT_EQ(DecodeCompressed(chars.data(), chars.size(), rule, kUpper, out.data(),
                                   out.size() - 1, size),
                  DecodeStatus::kOverflow);
      }
    }
  }
}

// Every byte value, runs of every length around the thresholds, specials in
// clusters: each record decodes to exactly what it consumed, under both
// brace readings.
TEST(Encode, RoundTripsThroughBothBraceReadings) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> input;
  for (int block = 0; block < 400; ++block) {
    // About one block in four is one of the four specials; the rest take any byte value.
    const auto value = static_cast<std::uint8_t>(random() % 4 == 0 ? '{' + random() % 4 : random());
    // Mostly runs of 1 to 6, one in nine of 0 to 599, so runs cross the repeat cap of 255.
    input.insert(input.end(), random() % 9 == 0 ? random() % 600 : 1 + random() % 6, value);
  }
  for (std::size_t at = 0; at < input.size();) {
    std::uint8_t chars[kCompressedRoom + 1];
    std::size_t consumed = 0;
    // At most 1024 bytes offered per record, the same as the decode room below.
    const std::size_t available = std::min<std::size_t>(1024, input.size() - at);
    const std::size_t n = EncodeCompressed(input.data() + at, available, chars, consumed);
    ASSERT_LE(n, kCompressedRoom);
    // Without progress the outer loop would never end.
    ASSERT_GT(consumed, 0u);
    for (const BraceRule rule : {kSet, kToggle}) {
      std::uint8_t out[1024];
      std::size_t size = 0;
      // Each record is decoded on its own, so no mode carries over from the one before it.
      ASSERT_EQ(DecodeCompressed(chars, n, rule, kUpper, out, sizeof out, size), DecodeStatus::kOk);
      ASSERT_EQ(std::vector<std::uint8_t>(out, out + size),
                std::vector<std::uint8_t>(input.begin() + at, input.begin() + at + consumed));
    }
    at += consumed;
  }
}

// ---------------------------------------------------------------------------
// The decoder, the character sum and the hex reader against models written
// here character by character, over random inputs.

// A hex digit's value as the models read it, or -1.
int ModelDigit(std::uint8_t c, HexCase hex_case) {
  // A digit's position in these strings is its value; lower case counts only under kEither.
  const std::string_view upper = "0123456789ABCDEF";
  const std::string_view lower = "0123456789abcdef";
  if (const auto at = upper.find(static_cast<char>(c)); at != std::string_view::npos)
    return static_cast<int>(at);
  if (const auto at = lower.find(static_cast<char>(c));
      hex_case == HexCase::kEither && at != std::string_view::npos)
    return static_cast<int>(at);
  return -1;
}

// What the model expects of one decode: the status, the bytes and the repeat counts.
struct ModelDecoded {
  DecodeStatus status = DecodeStatus::kOk;
  std::vector<std::uint8_t> stored;  // every byte stored, in order, also before a failure
  std::vector<unsigned> repeats;     // every repeat marker read
};

// Items one at a time: "{" and "}" set (or flip) the mode, "~" gives the next
// item the other mode, "|NN" makes the next item NN bytes.  An item is stored
// only when all of its bytes fit.
ModelDecoded ModelDecode(const std::vector<std::uint8_t>& chars, BraceRule braces, HexCase hex_case,
                         std::size_t capacity) {
  ModelDecoded result;
  // The byte of the two digits at chars[at], or -1 when they are not two digits.
  const auto pair = [&](std::size_t at) {
    if (at + 2 > chars.size()) return -1;
    const int high = ModelDigit(chars[at], hex_case);
    const int low = ModelDigit(chars[at + 1], hex_case);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
  };
  // `hex` is the brace mode, `other` a pending '~', `times` a pending repeat count; the last two
  // apply to the next item only.
  bool hex = false;
  bool other = false;
  unsigned times = 1;
  std::size_t at = 0;
  while (at < chars.size()) {
    const std::uint8_t c = chars[at];
    if (c == '{' || c == '}') {
      // Toggling flips on either brace; setting makes '{' hex and '}' literal.
      hex = braces == BraceRule::kToggleMode ? !hex : c == '{';
      at += 1;
    } else if (c == '~') {
      // A second '~' before the item leaves it set rather than flipping it back.
      other = true;
      at += 1;
    } else if (c == '|') {
      // Needs two digits right after '|'; running out of characters counts as bad hex too.
      const int n = pair(at + 1);
      if (n < 0) {
        result.status = DecodeStatus::kBadHex;
        return result;
      }
      // Zero is allowed: the next item is then read but stores nothing.
      times = static_cast<unsigned>(n);
      result.repeats.push_back(times);
      at += 3;
    } else {
      int value = c;
      // The item is hex when exactly one of the brace mode and '~' says so.
      if (hex != other) {
        value = pair(at);
        if (value < 0) {
          result.status = DecodeStatus::kBadHex;
          return result;
        }
        at += 2;
      } else {
        at += 1;
      }
      // Checked before storing, so an item either fits whole or stores nothing, while items that
      // fitted earlier stay in `stored`.
      if (result.stored.size() + times > capacity) {
        result.status = DecodeStatus::kOverflow;
        return result;
      }
      result.stored.insert(result.stored.end(), times, static_cast<std::uint8_t>(value));
      times = 1;
      other = false;
    }
  }
  // A trailing '~' or repeat marker with no item after it leaves its state unused and stores
  // nothing.
  return result;
}

// Keeps every count the decoder reports, in order, for comparison with the model.
class RecordingObserver : public RepeatObserver {
 public:
  void OnRepeat(unsigned count) override { counts.push_back(count); }
  std::vector<unsigned> counts;
};

// A character that is none of the four specials, often one of their
// neighbours or a byte above 0x7F.
std::uint8_t RandomPlain(std::mt19937& random) {
  // Values just below and above the specials, high bytes, 0x00 and 0x3B.
  const std::uint8_t neighbours[] = {0x7A, 0x7F, 0x80, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF, 0x00, 0x3B};
  for (;;) {
    const auto c =
        static_cast<std::uint8_t>(random() % 4 == 0 ? neighbours[random() % 10] : random());
    // Anything from '{' to '~' is drawn again.
    if (c < '{' || c > '~') return c;
  }
}

// Two characters meant as hex digits: of either case, now and then not a digit.
void AppendPair(std::mt19937& random, std::vector<std::uint8_t>& chars) {
  const std::string_view digits = "0123456789ABCDEFabcdef";
  // Given an explicit length of 13 because it holds a NUL; besides the specials, '/', ':', '@',
  // 'G', '`' and 'g' border the digit ranges.
  const std::string_view bad = std::string_view("Gg:{}~|/@`\x00\xFF ", 13);
  for (int i = 0; i < 2; ++i) {
    chars.push_back(static_cast<std::uint8_t>(
        random() % 8 == 0 ? bad[random() % bad.size()] : digits[random() % digits.size()]));
  }
}

// Data of a compressed record: runs of plain characters of lengths around the
// multiples of 8 and 16, items of the other mode, repeats, braces, hex pairs
// good and bad, single characters of any value; now and then cut anywhere,
// in the middle of an escape too.
std::vector<std::uint8_t> RandomCompressed(std::mt19937& random) {
  const std::size_t run_lengths[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 48, 63, 64, 65};
  // A weight of 1, 4 or 12 for plain runs against 6 for the other kinds sets how dense the escapes
  // are in this input.
  const unsigned plain_weight = std::array{1u, 4u, 12u}[random() % 3];
  // Target length is either 1 to 255 or under 40; a run or item may carry the text past it.
  const std::size_t length = random() % 2 == 0 ? 1 + random() % 255 : random() % 40;
  std::vector<std::uint8_t> chars;
  while (chars.size() < length) {
    // Besides plain runs: a '~' item, a repeat marker, a brace, a bare hex pair, one lone special,
    // or any byte.
    const unsigned pick = random() % (plain_weight + 6);
    if (pick < plain_weight) {
      const std::size_t run =
          random() % 2 == 0 ? run_lengths[random() % std::size(run_lengths)] : random() % 80;
      for (std::size_t i = 0; i < run; ++i) chars.push_back(RandomPlain(random));
    } else if (pick == plain_weight) {
      chars.push_back('~');
      AppendPair(random, chars);
    } else if (pick == plain_weight + 1) {
      chars.push_back('|');
      AppendPair(random, chars);
    } else if (pick == plain_weight + 2) {
      chars.push_back(random() % 2 == 0 ? '{' : '}');
    } else if (pick == plain_weight + 3) {
      AppendPair(random, chars);
    } else if (pick == plain_weight + 4) {
      chars.push_back(static_cast<std::uint8_t>('{' + random() % 4));
    } else {
      chars.push_back(static_cast<std::uint8_t>(random()));
    }
  }
  // One input in three is cut at any point, possibly inside an escape.
  if (random() % 3 == 0) chars.resize(random() % (chars.size() + 1));
  return chars;
}

// A copy of some text that ends where a page the process may not read
// begins: reading one byte past the text ends the test with a fault.
class GuardedText {
 public:
  explicit GuardedText(const std::vector<std::uint8_t>& text) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Enough whole pages for the text plus one page to lock.
    size_ = (text.size() / page + 2) * page;
    void* memory =
        ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    memory_ = static_cast<std::uint8_t*>(memory);
    // The last page becomes unreadable; on failure data_ stays null and the destructor still
    // unmaps.
    if (::mprotect(memory_ + size_ - page, page, PROT_NONE) != 0) return;
    // The text ends exactly where the locked page begins.
    data_ = memory_ + size_ - page - text.size();
    std::copy(text.begin(), text.end(), data_);
  }
  ~GuardedText() {
    if (memory_ != nullptr) ::munmap(memory_, size_);
  }
  GuardedText(const GuardedText&) = delete;
  GuardedText& operator=(const GuardedText&) = delete;

  // Null when the pages could not be had.
  const std::uint8_t* data() const { return data_; }

 private:
  std::uint8_t* memory_ = nullptr;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Decodes `chars` placed at every offset of a 16-byte block, with random
// characters after them that must not be taken, or right before a page that
// cannot be read, into room of every size
// around 0, 16, 32 and the whole output: the status, the bytes stored (also
// before a failure) and the repeats seen all match the model, and nothing
// outside the room is touched.
void ExpectDecodesAsTheModel(std::mt19937& random, const std::vector<std::uint8_t>& chars) {
  for (const BraceRule braces : {kSet, kToggle}) {
    for (const HexCase hex_case : {kUpper, kEither}) {
      // Full output size with unlimited room, the reference for the rooms tried.
      const std::size_t whole = ModelDecode(chars, braces, hex_case, SIZE_MAX).stored.size();
      // Fixed rooms around 0, 16 and 32, plus one random size up to 19 past the whole output.
      std::vector<std::size_t> rooms = {0, 1, 15, 16, 17, 31, 32, 33, random() % (whole + 20)};
      // Rooms from the whole output down by up to 17, then one byte more than needed.
      for (std::size_t short_by = 0; short_by <= 17 && short_by <= whole; ++short_by)
        rooms.push_back(whole - short_by);
      rooms.push_back(whole + 1);
      GuardedText guarded(chars);
      ASSERT_NE(guarded.data(), nullptr);
      for (const std::size_t room : rooms) {
        const ModelDecoded model = ModelDecode(chars, braces, hex_case, room);
        // The text at an offset 0 to 15, followed by characters that would
        // change the output if they were taken: plain ones, or specials.
        const std::size_t offset = random() % 16;
        std::vector<std::uint8_t> text(offset + chars.size() + 16);
        // Filler is plain characters or '|', so taking any of it would add bytes or start a
        // repeat.
        for (auto& c : text) c = random() % 2 == 0 ? RandomPlain(random) : '|';
        std::copy(chars.begin(), chars.end(), text.begin() + offset);
        const bool at_guard = random() % 2 == 0;
        // Half the time the input sits against the locked page instead, so a read past its end
        // faults.
        const std::uint8_t* input = at_guard ? guarded.data() : text.data() + offset;
        // Room at an offset 0 to 15 too, with a guard after it.
        const std::size_t out_offset = random() % 16;
        // Up to 15 random bytes before the room and 32 after it, snapshotted to show they stay
        // untouched.
        std::vector<std::uint8_t> out(out_offset + room + 32);
        for (auto& b : out) b = static_cast<std::uint8_t>(random());
        const std::vector<std::uint8_t> before = out;

        RecordingObserver observer;
        // Must be overwritten: kOk gives the stored count, a failure 0.
        std::size_t size = 12345;
        const DecodeStatus status = DecodeCompressed(
            input, chars.size(), braces, hex_case, out.data() + out_offset, room, size, &observer);
        const auto failure = [&] {
          return ::testing::Message()
                 << "chars " << ::testing::PrintToString(Text(chars.data(), chars.size()))
                 << ", braces " << static_cast<int>(braces) << ", case "
                 << static_cast<int>(hex_case) << ", room " << room << ", offsets "
                 << (at_guard ? "guard" : std::to_string(offset)) << "/" << out_offset;
        };
        ASSERT_EQ(status, model.status) << failure();
        ASSERT_EQ(size, status == DecodeStatus::kOk ? model.stored.size() : 0u) << failure();
        const auto room_begin = out.begin() + static_cast<std::ptrdiff_t>(out_offset);
        const auto room_end = room_begin + static_cast<std::ptrdiff_t>(room);
        // The bytes of the items that fitted must be there, also on failure; the rest of the room
        // is not checked, since the decoder may use it.
        ASSERT_EQ(
            std::vector(room_begin, room_begin + static_cast<std::ptrdiff_t>(model.stored.size())),
            model.stored)
            << failure();
        // Nothing before the room changed.
        ASSERT_TRUE(std::equal(out.begin(), room_begin, before.begin())) << failure();
        // Nothing after the room changed; the comparison lines up the tails of both vectors.
        ASSERT_TRUE(std::equal(room_end, out.end(), before.end() - (out.end() - room_end)))
            << failure();
        // Repeat markers read before a failure are reported too.
        ASSERT_EQ(observer.counts, model.repeats) << failure();
      }
    }
  }
}

TEST(Decode, RandomTextDecodesAsTheModel) {
  std::mt19937 random(2026);
  // 3000 random texts, each tried under all four brace and case combinations.
  for (int round = 0; round < 3000; ++round) {
    ExpectDecodesAsTheModel(random, RandomCompressed(random));
    // An ASSERT in the helper returns only from the helper, so the loop has to check and stop
    // itself.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Every length up to a few blocks of 16, plain characters with at most one
// special (or escape) somewhere among them, so that each way a run can end
// is met at every position of a block.
TEST(Decode, EveryLengthWithOneSpecialAnywhere) {
  std::mt19937 random(16);
  // An empty insert, a '~' item, a repeat with its item, a lone brace, '~' or '|', a repeat with
  // one digit, a hex stretch, a half pair, and 'g', which is no digit in either case.
  const std::vector<std::vector<std::uint8_t>> items = {{},
                                                        {'~', '4', '1'},
                                                        {'|', '0', '3', 'x'},
                                                        {'{'},
                                                        {'}'},
                                                        {'~'},
                                                        {'|'},
                                                        {'|', '0'},
                                                        {'{', '4', '1', '}'},
                                                        {'{', '4'},
                                                        {'{', 'g', '0', '}'}};
  for (std::size_t length = 0; length <= 70; ++length) {
    std::vector<std::uint8_t> plain(length);
    for (auto& c : plain) c = RandomPlain(random);
    for (const auto& item : items) {
      // The item goes at a random position, from before the first plain character to after the
      // last.
      const std::size_t at = random() % (length + 1);
      std::vector<std::uint8_t> chars(plain.begin(), plain.begin() + at);
      chars.insert(chars.end(), item.begin(), item.end());
      chars.insert(chars.end(), plain.begin() + at, plain.end());
      ExpectDecodesAsTheModel(random, chars);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// Sums of random bytes (0xFF often, so lanes would carry) of every length at
// every offset, between bytes that would change the sum if they were read,
// and right before a page that cannot be read.
TEST(CharacterSum, EveryLengthAndOffsetSumsAsTheModel) {
  std::mt19937 random(256);
  for (std::size_t length = 0; length <= 300; ++length) {
    for (std::size_t offset = 0; offset < 16; ++offset) {
      std::vector<std::uint8_t> text(offset + length + 16);
      // No zero bytes: one byte read beyond either end would change the sum.
      for (auto& c : text)
        c = random() % 3 == 0 ? 0xFF : static_cast<std::uint8_t>(1 + random() % 255);
      unsigned model = 0;
      for (std::size_t i = 0; i < length; ++i) model += text[offset + i];
      ASSERT_EQ(CharacterSum(text.data() + offset, length), model % 256)
          << length << " bytes at offset " << offset;
    }
    std::vector<std::uint8_t> text(length);
    for (auto& c : text) c = static_cast<std::uint8_t>(random());
    // Also checked with the text ending at a locked page.
    const GuardedText guarded(text);
    ASSERT_NE(guarded.data(), nullptr);
    unsigned model = 0;
    for (const std::uint8_t c : text) model += c;
    ASSERT_EQ(CharacterSum(guarded.data(), length), model % 256) << length << " bytes at a guard";
  }
  const std::vector<std::uint8_t> ones(70001, 0xFF);
  // 70001 × 0xFF ≡ −70001 ≡ −113 ≡ 143 (mod 256), so the long sum must wrap many times and still
  // come out right.
  EXPECT_EQ(CharacterSum(ones.data(), ones.size()), (70001u * 0xFF) % 256);
}

// Every character at every position of 1 to 8 digits, in both cases: the
// value of a good number, and the value left as it was otherwise.
TEST(ParseHex, EveryCharacterAtEveryPosition) {
  // The base digits mix cases, so under kUpperOnly the lower-case ones fail at their own positions
  // too.
  const std::uint8_t digits[] = {'9', 'a', 'F', '0', 'c', '7', 'B', 'e'};
  for (const HexCase hex_case : {kUpper, kEither}) {
    for (std::size_t count = 1; count <= 8; ++count) {
      for (std::size_t at = 0; at < count; ++at) {
        for (int c = 0; c < 256; ++c) {
          std::uint8_t text[9] = {};
          std::copy(digits, digits + 8, text);
          text[at] = static_cast<std::uint8_t>(c);
          // A non-digit right after the counted digits, which must not be read.
          text[count] = 'G';
          bool model_ok = true;
          std::uint32_t model = 0;
          for (std::size_t i = 0; i < count; ++i) {
            const int digit = ModelDigit(text[i], hex_case);
            model_ok = model_ok && digit >= 0;
            // Bad digits add 0 here; the model value counts only when every digit was good.
            model = model * 16 + static_cast<std::uint32_t>(std::max(digit, 0));
          }
          // Sentinel that a failed parse must leave as it was.
          std::uint32_t value = 0xDEADBEEF;
          ASSERT_EQ(ParseHex(text, count, hex_case, value), model_ok)
              << count << " digits, " << c << " at " << at;
          ASSERT_EQ(value, model_ok ? model : 0xDEADBEEF)
              << count << " digits, " << c << " at " << at;
        }
      }
    }
  }
}

}  // namespace
}  // namespace converters::image
