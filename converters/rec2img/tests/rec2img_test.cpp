/*
 * Runs the rec2img program as a child process through the ConverterTest fixture and checks its
 * exit codes, its printed messages and the WinCE image it writes. Record text is built with the
 * testing helpers and then converted. ParseCeImage reads the image back into header, records and
 * data, so tests can compare addresses, lengths and bytes. Failing inputs are run twice. The first
 * run checks that no output appears, and the second checks that an earlier output file survives
 * unchanged.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "converters/image/ce_image.h"
#include "converters/image/record_text.h"
#include "converters/testing/converter_test.h"
#include "converters/testing/fixtures.h"
#include "converters/testing/program_runner.h"

namespace converters::rec2img {
namespace {

using testing::ArgumentCase;
using testing::ReadFile;
using testing::RunProgram;
using testing::RunResult;
using testing::WriteFile;

// The banner that -v prints on its own; it also opens the usage text, so every usage expectation
// starts with it.
const std::string kVersion = "rec2img 2002/01/17 V0.06\n";
// Compared verbatim, so any change to spacing, the trailing blank lines or the option list in the
// program breaks each case that expects usage.
const std::string kUsage =
    kVersion +
    "\nrec2img - Talvex .hex to WinCE .bin file converter.\n\n"
    "Usage:  rec2img [-v?hd] [-o offset] infile outfile \n"
    "  -v  - show version\n"
    "  -o offset - an optional offset over which to base all data "
    "converted.\n"
    "  -h, ? - show usage info\n"
    "  /x  - as -x, unless a file named /x exists (values as next argument)\n\n";
// Failure cases look for their own message followed directly by this line, so it must come right
// after the error text.
const std::string kFailed = "\nConversion was unsuccessful.\n";
const std::string kDone = "\nConversion completed successfully.\n";

using testing::HexLine;
using testing::kEndLine;
using testing::ParagraphLine;
using testing::RecordLine;
// Header, start, megabyte 0 and paragraph 0 records ahead of the data, so the data address comes
// only from each data record plus the offset.
const std::string kPrologue = RecordLine(image::kRecordHeader, 0, "1D00000010") +
                              RecordLine(image::kRecordStartData, 0, "01") +
                              RecordLine(image::kRecordMegabyte, 0, "0000") + ParagraphLine(0);

// EXPECT rather than ASSERT: a bad checksum is reported, but the parsed image is still returned so
// the caller's other checks run.
testing::CeImageContents ReadImage(const std::string& path) {
  const testing::CeImageContents image = testing::ParseCeImage(ReadFile(path));
  EXPECT_TRUE(image.checksums_ok);
  return image;
}

class Rec2Img : public testing::ConverterTest {
 protected:
  // Names the program under test and the output file that ConverterTest's helpers use in the
  // temporary directory.
  Rec2Img() : ConverterTest("rec2img", "out.bin") {}
  bool OutputExists() const { return std::filesystem::exists(dir_.path() / "out.bin"); }
};

// Each ArgumentCase gives argument list, expected exact output, and the case name used for the
// test name.
class Rec2ImgArguments : public Rec2Img, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(Rec2ImgArguments, PrintAndExitOne) { ExpectPrintsAndExitsOne(GetParam()); }

// VersionAfterDebugInOneDash shows letters combine after one dash and are case-insensitive.
// Unknown reports the whole argument, -dx, not just the bad letter. A trailing -o with no value
// falls back to usage, while a value that is not a number is named.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rec2ImgArguments,
    ::testing::Values(
        ArgumentCase{"Version", {"-v", "a", "b"}, kVersion},
        ArgumentCase{"VersionAfterDebugInOneDash", {"-dV"}, kVersion},
        ArgumentCase{"Help", {"-h"}, kUsage}, ArgumentCase{"Question", {"-?"}, kUsage},
        ArgumentCase{"SlashHelp", {"/H"}, kUsage},
        ArgumentCase{"Unknown", {"-dx", "a", "b"}, "unknown option - -dx\n" + kUsage},
        ArgumentCase{"NoFiles", {}, kUsage}, ArgumentCase{"OneFile", {"in.hex"}, kUsage},
        ArgumentCase{"OffsetWithoutValue", {"a", "b", "-o"}, kUsage},
        ArgumentCase{
            "OffsetNotANumber", {"-o", "0x8g", "a", "b"}, "Invalid offset - 0x8g\n" + kUsage}),
    [](const auto& param_info) { return param_info.param.name; });

// An unopenable input gives exit 2; an output in a missing folder gives exit 3 and a second line
// explaining why.
TEST_F(Rec2Img, MissingInputAndUncreatableOutput) {
  RunResult result = Run({"none.hex", "out.bin"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.output, "Could not open file none.hex\n");
  WriteFile(dir_ / "in.hex", kEndLine);
  result = Run({"in.hex", "no/dir/out.bin"});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.output,
            "Could not create file no/dir/out.bin\n"
            "no/dir/out.bin: cannot write in folder no/dir: No such file or directory\n");
}

// Trace: paragraph 0x800 shifts segment 1 by 0x800*16 = 0x8000. With offset 0x80000 the records
// land at 0x80000 and 0x88000, total length 2*0x8000 = 0x10000, and the end entry is
// 0x88000+0x8000 = 0x90000.
TEST_F(Rec2Img, OneRecordPerParagraphSegmentWithTheOffsetApplied) {
  // Two 0x8000-byte segments as the converter's own writer lays them out.
  std::string text = kPrologue;
  std::vector<std::uint8_t> all;
  for (int segment = 0; segment < 2; ++segment) {
    if (segment == 1) text += ParagraphLine(0x800);
    for (int i = 0; i < 0x8000 / 16; ++i) {
      // Byte value i+segment wraps through the uint8_t cast, so the 2048 lines per segment repeat
      // values 0..255.
      std::vector<std::uint8_t> bytes(16, static_cast<std::uint8_t>(i + segment));
      text += HexLine(static_cast<std::uint16_t>(i * 16), bytes);
      all.insert(all.end(), bytes.begin(), bytes.end());
    }
  }
  text += kEndLine;
  // The same offset given three ways: as a separate -o value, attached to -o, and as a third
  // positional argument.
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"option", {"-o", "0x80000"}}, {"attached", {"-o0x80000"}}, {"third", {}}}) {
    SCOPED_TRACE(name);
    std::vector<std::string> with = args;
    RunResult result;
    // Convert takes options before the files, so the positional form writes the input itself and
    // calls Run directly.
    if (name == "third") {
      WriteFile(dir_ / "in.hex", text);
      result = Run({"in.hex", "out.bin", "0x80000"});
    } else {
      result = Convert(text, with);
    }
    ASSERT_EQ(result.exit_code, 0) << result.output;
    // Progress rewrites one 8-digit address in place with backspaces: first the initial zero, then
    // each record's base address.
    EXPECT_EQ(result.output,
              "Writing to address 0x00000000\b\b\b\b\b\b\b\b00080000"
              "\b\b\b\b\b\b\b\b00088000" +
                  kDone);
    const testing::CeImageContents image = ReadImage(dir_ / "out.bin");
    ASSERT_TRUE(image.complete);
    EXPECT_EQ(image.header.start, 0x80000u);
    EXPECT_EQ(image.header.length, 0x10000u);
    ASSERT_EQ(image.records.size(), 2u);
    EXPECT_EQ(image.records[0].address, 0x80000u);
    EXPECT_EQ(image.records[1].address, 0x88000u);
    EXPECT_EQ(image.end.length, 0x90000u) << "entry: highest address + 1";
    std::vector<std::uint8_t> joined = image.data[0];
    joined.insert(joined.end(), image.data[1].begin(), image.data[1].end());
    EXPECT_EQ(joined, all);
  }
}

// 0x100 with two bytes and 0x102 with one are contiguous and merge into one record {1,2,3}. 0x200
// leaves a gap and starts a second record at 0x1200. The header spans lowest to highest+1:
// 0x1201-0x1100 = 0x101.
TEST_F(Rec2Img, GapsBetweenHexRecordsStartNewRecords) {
  const RunResult result =
      Convert(HexLine(0x100, {1, 2}) + HexLine(0x102, {3}) + HexLine(0x200, {4}) + kEndLine,
              {"-o", "0x1000"});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  const testing::CeImageContents image = ReadImage(dir_ / "out.bin");
  ASSERT_EQ(image.records.size(), 2u);
  EXPECT_EQ(image.data[0], (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(image.records[1].address, 0x1200u);
  EXPECT_EQ(image.header.start, 0x1100u);
  EXPECT_EQ(image.header.length, 0x101u);
}

// The offset 010 is read as octal, 8, so data at 0 lands at 8. The comment line and the text
// before the colon are skipped, and lower-case digits decode.
TEST_F(Rec2Img, LowerCaseDigitsAndTextBeforeTheColonAreAccepted) {
  const RunResult result =
      Convert("; a comment\r\nleading text :0200000012ab41\r\n" + kEndLine, {"-o", "010"});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  const testing::CeImageContents image = ReadImage(dir_ / "out.bin");
  ASSERT_EQ(image.records.size(), 1u);
  EXPECT_EQ(image.records[0].address, 8u);
  EXPECT_EQ(image.data[0], (std::vector<std::uint8_t>{0x12, 0xAB}));
}

TEST_F(Rec2Img, CompressedAndRawRecordsDecodeWithBracesSettingTheMode) {
  // Five bytes including an embedded NUL, built with an explicit length so the NUL is kept. CR, LF
  // and colon must pass through a raw record unchanged.
  const std::string raw = std::string("\r\n:\0x", 5);
  // The compressed record decodes to 8 bytes at 0x10..0x17, so the raw record at 0x18 continues it
  // and one record results at 0x110. The comment record adds no data. Two -d raise debug output
  // enough to print the offset and the repeat count.
  const RunResult result =
      Convert(kPrologue + RecordLine(image::kRecordCompressed, 0x10, "|05A{41{42}C") +
                  RecordLine(image::kRecordRawData, 0x18, raw) +
                  RecordLine(image::kRecordComment, 0, "note") + kEndLine,
              {"-d", "-d", "-o", "0x100"});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(result.output.find("Offset set to 0x100\n"), std::string::npos);
  EXPECT_NE(result.output.find("repeat count 5\n"), std::string::npos);
  const testing::CeImageContents image = ReadImage(dir_ / "out.bin");
  ASSERT_EQ(image.records.size(), 1u);
  EXPECT_EQ(image.records[0].address, 0x110u);
  const std::string expected = std::string("AAAAAAB") + "C" + raw;
  EXPECT_EQ(std::string(image.data[0].begin(), image.data[0].end()), expected);
}

// One rejected input: its text, the expected exit status, and the message expected just before
// kFailed.
struct FailureCase {
  std::string name;
  std::string text;
  int status;
  std::string message;
};

// Makes gtest print only the case name instead of dumping the whole input text.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class Rec2ImgFailure : public Rec2Img, public ::testing::WithParamInterface<FailureCase> {};

// No output where there was none; an earlier output stays as it was.
TEST_P(Rec2ImgFailure, ReportsAndKeepsWhatWasThere) {
  const RunResult result = Convert(GetParam().text);
  EXPECT_EQ(result.exit_code, GetParam().status);
  EXPECT_NE(result.output.find(GetParam().message + kFailed), std::string::npos) << result.output;
  // The first run had no earlier output, so none may be created.
  EXPECT_FALSE(OutputExists());
  WriteFile(dir_.path() / "out.bin", "an earlier image");
  EXPECT_EQ(Convert(GetParam().text).exit_code, GetParam().status);
  const auto kept = ReadFile(dir_.path() / "out.bin");
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "an earlier image");
  // Only two entries remain, so the failed run leaves no extra file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Rec2ImgFailure,
    ::testing::Values(
        FailureCase{"NoEndRecord", HexLine(0x10, {1}), 2,
                    "\nError - This hex file has no End File Record.\n"},
        FailureCase{"EmptyInput", "", 2, "\nError - This hex file has no End File Record.\n"},
        FailureCase{"ChecksumOffByOne", HexLine(0x10, {1}) + ":00000001FE\r\n", 2,
                    "\nIncorrect checksum or incomplete data on line 2\n"
                    "The file says 0xfe, but the line adds up to 0xff\n"},
        FailureCase{"MegabyteOutOfRange", RecordLine(image::kRecordMegabyte, 0, "1000") + kEndLine,
                    2, "\nOut-of-range megabyte address extension on line 1\n"},
        FailureCase{"AddressPast4G",
                    RecordLine(image::kRecordMegabyte, 0, "0FFF") + ParagraphLine(0xFFFF) +
                        HexLine(0xFFFF, {1, 2}) + kEndLine,
                    2, "\nOut-of-range address on line 3\n"},
        FailureCase{"DataAtAddressZero", HexLine(0, {1}) + kEndLine, 2,
                    "\nData at address 0 cannot be stored in a .bin image (use -o) on line 1\n"},
        FailureCase{"IllegalType", ":0000000300\r\n" + kEndLine, 2,
                    "\nIllegal record type 0x3 on line 1\n"},
        FailureCase{"IllegalHighType", RecordLine(0xB0, 0, "") + kEndLine, 2,
                    "\nIllegal record type 0xb0 on line 1\n"},
        FailureCase{"BadHexData", ":020000001G0000\r\n" + kEndLine, 2,
                    "\nThe input file has an incomplete or invalid hex data record on line 1\n"},
        FailureCase{"ShortHexData", ":0400000001", 2,
                    "\nThe input file has an incomplete or invalid hex data record on line 1\n"},
        FailureCase{"ShortCompressed", ":10000082AB", 2,
                    "\nThe input file terminates unexpectedly on line 1\n"},
        FailureCase{"ShortParagraph", kEndLine + ":02000002", 2,
                    "\nThe input file has an incomplete or invalid paragraph address extension "
                    "record on line 2\n"},
        FailureCase{"ShortHeaderRecord", ":0A0000A01D", 2,
                    "\nThe input file has an incomplete or invalid header record on line 1\n"},
        FailureCase{"ShortMegabyte", ":040000A300", 2,
                    "\nThe input file has an incomplete or invalid megabyte address extension "
                    "record on line 1\n"},
        FailureCase{"CompressedPastTheRegion",
                    RecordLine(image::kRecordCompressed, 0xFFF0, "|FFA|FFA") + kEndLine, 2,
                    "\nThe input file has an incomplete or invalid compressed data record on "
                    "line 1\n"},
        FailureCase{"BadLength", ":G0000000\r\n" + kEndLine, 2,
                    "\nThe input file has an invalid record length on line 1\n"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(Rec2Img, IntelHexFromObjcopyConverts) {
  const std::string objcopy = testing::FindOnPath("objcopy");
  ASSERT_FALSE(objcopy.empty()) << "objcopy (binutils) is needed";
  // 0xE000 bytes stay under 64 KB, so objcopy emits only data and end records.
  const auto data = testing::MixedImage(0xE000, 11);
  WriteFile(dir_ / "data.raw", data);
  // Up to 64 KB objcopy writes data and end records only; beyond, it needs
  // extended linear address records (type 04), which are not record text.
  RunResult peer =
      RunProgram(objcopy, {"-I", "binary", "-O", "ihex", "data.raw", "data.hex"}, dir_.path());
  ASSERT_EQ(peer.exit_code, 0) << peer.output;
  // objcopy places data from address 0, which the converter rejects without an offset, hence the
  // positional 0x1000.
  const RunResult result = Run({"data.hex", "out.bin", "0x1000"});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  const testing::CeImageContents image = ReadImage(dir_ / "out.bin");
  EXPECT_EQ(image.header.start, 0x1000u);
  EXPECT_EQ(image.header.length, 0xE000u);
  std::vector<std::uint8_t> joined;
  for (const auto& d : image.data) joined.insert(joined.end(), d.begin(), d.end());
  EXPECT_EQ(joined, data);
}

TEST_F(Rec2Img, WriteErrorFails) {
  WriteFile(dir_ / "in.hex", HexLine(0x10, {1, 2, 3}) + kEndLine);
  // /dev/full opens for writing but every write fails for lack of space, which exercises the
  // write-error path with exit 3.
  const RunResult result = Run({"in.hex", "/dev/full"});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_NE(result.output.find(kFailed), std::string::npos) << result.output;
  // Abandoning a failed output must not remove a device named as the output.
  EXPECT_TRUE(std::filesystem::exists("/dev/full")) << "a device is never deleted";
}

}  // namespace
}  // namespace converters::rec2img
