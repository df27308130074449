#include "converters/image/record_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace converters::image {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }
std::string Text(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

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
  for (std::size_t at = 0; at < input.size(); at += piece) {
    const std::uint8_t* cursor = bytes + at;
    const std::uint8_t* end = bytes + std::min(input.size(), at + piece);
    for (;;) {
      const auto status = scanner.Scan(&cursor, end);
      if (status == RecordScanner::Status::kError) {
        if (error != nullptr) *error = true;
        EXPECT_EQ(scanner.Scan(&cursor, end), RecordScanner::Status::kError) << "sticky";
        return out;
      }
      if (status == RecordScanner::Status::kNeedInput) break;
      const RawRecord& r = scanner.record();
      out.push_back({Text(r.header, 8), Text(r.data, r.data_size), Text(r.checksum, 2),
                     Text(r.trailer, std::min<std::size_t>(r.trailer_size, 2))});
    }
    EXPECT_EQ(cursor, end);
  }
  if (tail != nullptr) *tail = scanner.Finish();
  return out;
}

std::string Record(std::uint8_t type, std::uint16_t address, std::string_view data) {
  std::string text;
  AppendRecord(text, type, address, reinterpret_cast<const std::uint8_t*>(data.data()),
               data.size());
  return text;
}

TEST(RecordWriter, EndRecordHasChecksumFF) {
  EXPECT_EQ(Record(kRecordEndFile, 0, ""), ":00000001FF\r\n");
}

TEST(RecordWriter, CharacterRecordsSumCharacterCodes) {
  // "0A0000A0" + "1D00012000": character codes plus checksum vanish mod 256.
  const std::string header = Record(kRecordHeader, 0, "1D00012000");
  ASSERT_EQ(header.substr(0, 19), ":0A0000A01D00012000");
  unsigned sum = 0;
  for (std::size_t i = 1; i < 19; ++i) sum += static_cast<unsigned char>(header[i]);
  std::uint32_t checksum = 0;
  ASSERT_TRUE(ParseHex(reinterpret_cast<const std::uint8_t*>(header.data()) + 19, 2,
                       HexCase::kUpperOnly, checksum));
  EXPECT_EQ((sum + checksum) & 0xFF, 0u);
}

TEST(RecordWriter, IntelRecordsSumBytes) {
  const std::uint8_t data[] = {0x12, 0x34};
  std::string text;
  AppendRecord(text, kRecordParagraph, 0, data, 2);
  EXPECT_EQ(text, ":020000021234B6\r\n");
}

TEST(RecordAddress, ParagraphIsAddedToMegabyte) {
  RecordAddress address{1, 0x0010};
  EXPECT_EQ(address.Absolute(0x0004), 0x100104u);
  // The largest values pass 32 bits; callers must see that rather than wrap.
  RecordAddress top{kMaxMegabyte, 0xFFFF};
  EXPECT_GT(top.Absolute(0xFFFF), 0xFFFFFFFFull);
}

TEST(RecordScanner, CompressedDataWithLineEndsAndColonsIsReadByCount) {
  const std::string data = std::string("A\r\n:B\0C", 7);
  const std::string input =
      "junk" + Record(kRecordCompressed, 0x10, data) + Record(kRecordEndFile, 0, "");
  ScannerOptions options;
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, input.size()}) {
    SCOPED_TRACE(piece);
    RecordScanner::Tail tail{};
    const auto records = ScanAll(input, piece, options, &tail);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].header, "07001082");
    EXPECT_EQ(records[0].data, data);
    EXPECT_EQ(records[1].header, "00000001");
    EXPECT_EQ(tail, RecordScanner::Tail::kClean);
  }
}

TEST(RecordScanner, BadLengthIsStickyError) {
  bool error = false;
  const auto records =
      ScanAll(":00000001FF\r\n:G0000000\r\n:00000001FF\r\n", 5, {}, nullptr, &error);
  EXPECT_TRUE(error);
  EXPECT_EQ(records.size(), 1u);
}

TEST(RecordScanner, UpperOnlyRejectsLowerCaseLengthButFlagsLowerCaseFields) {
  ScannerOptions upper;
  upper.hex_case = HexCase::kUpperOnly;
  bool error = false;
  ScanAll(":0a000000\r\n", 64, upper, nullptr, &error);
  EXPECT_TRUE(error);

  RecordScanner scanner(upper);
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
  options.trailer_count = 2;
  RecordScanner::Tail tail{};
  EXPECT_EQ(ScanAll(c.input, 4, options, &tail).size(), c.records);
  EXPECT_EQ(tail, c.tail);
}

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
  const auto records = ScanAll(":00000001FF junk :00000001FF\r\n:00000001FF\r\n", 64, {});
  EXPECT_EQ(records.size(), 2u);
}

TEST(RecordScanner, ExactTrailerTakesAnyCharacters) {
  ScannerOptions options;
  options.trailer = TrailerRule::kExact;
  options.trailer_count = 2;
  const auto records = ScanAll(":00000001FFxy:00000001FF\r\n", 64, options);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].trailer, "xy");
}

TEST(RecordScanner, WithoutColonSeekTheMarkIsTakenAsItIs) {
  ScannerOptions options;
  options.seek_colon = false;
  options.trailer = TrailerRule::kLineEnd;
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
  for (std::size_t length : {0u, 7u, 8u, 9u, 23u, 40u}) {
    std::vector<std::uint8_t> plain(length);
    for (auto& c : plain) {
      do {
        c = random() % 3 == 0 ? neighbours[random() % 6] : static_cast<std::uint8_t>(random());
      } while (c >= '{' && c <= '~');
    }
    for (std::size_t at = 0; at <= length; ++at) {
      SCOPED_TRACE(::testing::Message() << length << " characters, item at " << at);
      std::vector<std::uint8_t> chars(plain.begin(), plain.begin() + at);
      chars.insert(chars.end(), {'~', '4', '1'});
      chars.insert(chars.end(), plain.begin() + at, plain.end());
      std::vector<std::uint8_t> expected(plain.begin(), plain.begin() + at);
      expected.push_back('A');
      expected.insert(expected.end(), plain.begin() + at, plain.end());
      for (const BraceRule rule : {kSet, kToggle}) {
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
    const auto value = static_cast<std::uint8_t>(random() % 4 == 0 ? '{' + random() % 4 : random());
    input.insert(input.end(), random() % 9 == 0 ? random() % 600 : 1 + random() % 6, value);
  }
  for (std::size_t at = 0; at < input.size();) {
    std::uint8_t chars[kCompressedRoom + 1];
    std::size_t consumed = 0;
    const std::size_t available = std::min<std::size_t>(1024, input.size() - at);
    const std::size_t n = EncodeCompressed(input.data() + at, available, chars, consumed);
    ASSERT_LE(n, kCompressedRoom);
    ASSERT_GT(consumed, 0u);
    for (const BraceRule rule : {kSet, kToggle}) {
      std::uint8_t out[1024];
      std::size_t size = 0;
      ASSERT_EQ(DecodeCompressed(chars, n, rule, kUpper, out, sizeof out, size), DecodeStatus::kOk);
      ASSERT_EQ(std::vector<std::uint8_t>(out, out + size),
                std::vector<std::uint8_t>(input.begin() + at, input.begin() + at + consumed));
    }
    at += consumed;
  }
}

}  // namespace
}  // namespace converters::image
