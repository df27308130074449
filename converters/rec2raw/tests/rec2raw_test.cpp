/*
 * Runs rec2raw as a separate process and checks its exit code, its combined printed text and the
 * raw image it writes. Each test gets a fresh folder from ConverterTest. Convert writes the given
 * text as in.hex and passes in.hex and out.raw after any options, and Output reads out.raw back.
 * Parameterised suites cover the calls that print and exit with 1, inputs from which no record can
 * be read, and broken record frames. Single tests cover placement by address, brace toggling,
 * skipped records, unwritable files, progress lines and Intel hex made by objcopy.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "converters/image/record_text.h"
#include "converters/testing/converter_test.h"
#include "converters/testing/fixtures.h"
#include "converters/testing/program_runner.h"

namespace converters::rec2raw {
namespace {

using testing::ArgumentCase;
using testing::ReadFile;
using testing::RunProgram;
using testing::RunResult;
using testing::WriteFile;

// kUsage begins with this line, so every usage text also carries the version line.
const std::string kVersion = "rec2raw 2001/09/13 V0.01\n";
const std::string kUsage =
    kVersion +
    "\n Converts Talvex .hex file to raw rom image file.\n\n"
    " Usage:  rec2raw [-h?dv] <hexfile> <outputfile>\n"
    "  -d  - debug flag\n"
    "  -h,?  - print usage info\n"
    "  -v  - print version info\n"
    "  /x  - as -x, unless a file named /x exists (values as next argument)\n\n";

using testing::HexLine;
using testing::kEndLine;
using testing::RecordLine;

class Rec2Raw : public testing::ConverterTest {
 protected:
  // The output name given here is the one Convert passes and Output reads, so the two always agree
  // on out.raw.
  Rec2Raw() : ConverterTest("rec2raw", "out.raw") {}
  std::vector<std::uint8_t> Output() const { return ReadFile(dir_ / "out.raw"); }
};

class Rec2RawArguments : public Rec2Raw, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(Rec2RawArguments, PrintAndExitOne) { ExpectPrintsAndExitsOne(GetParam()); }

// "-V a b" prints the version and exits 1 even with both file names present. "-d?" shows that ?
// still counts after another flag letter in the same argument. The last two cases show that fewer
// than two file names print only the usage. Each case's name field becomes the gtest name, so it
// must stay a valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rec2RawArguments,
    ::testing::Values(ArgumentCase{"Version", {"-V", "a", "b"}, kVersion},
                      ArgumentCase{"Help", {"-h"}, kUsage},
                      ArgumentCase{"QuestionAfterDebug", {"-d?"}, kUsage},
                      ArgumentCase{"SlashHelp", {"/?"}, kUsage},
                      ArgumentCase{"Unknown", {"-q", "a", "b"}, "unknown option - -q\n" + kUsage},
                      ArgumentCase{"NoInput", {}, kUsage},
                      ArgumentCase{"NoOutput", {"in.hex"}, kUsage}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(Rec2Raw, FilesThatCannotBeOpened) {
  RunResult result = Run({"none.hex", "out.raw"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.output, "can't open none.hex\n");
  // The second run needs an input that opens, so in.hex holds only the end record and the failure
  // can only come from the output path.
  WriteFile(dir_ / "in.hex", kEndLine);
  result = Run({"in.hex", "no/dir/out.raw"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.output,
            "can't open no/dir/out.raw\n"
            "no/dir/out.raw: cannot write in folder no/dir: No such file or directory\n");
}

// The megabyte record's data 0002 moves the base to 2 * 0x100000 = 0x200000. The hex record then
// lands at 0x200010..0x200013, and the raw record "xy" at 0x200012 overlaps its last two bytes.
// With -dd the program names each record it reads, as the expected text lists.
TEST_F(Rec2Raw, DataLandsAtItsAbsoluteAddressAndLaterRecordsWin) {
  const RunResult result =
      Convert(RecordLine(image::kRecordHeader, 0, "0100000010") +
                  RecordLine(image::kRecordStartData, 0, "01") +
                  RecordLine(image::kRecordMegabyte, 0, "0002") + HexLine(0x10, {1, 2, 3, 4}) +
                  RecordLine(image::kRecordRawData, 0x12, "xy") + kEndLine,
              {"-dd"});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(result.output,
            "Header, partition 1, size 16\n"
            "Start, type 1\n"
            "Megabyte, offset 0x00200000\n"
            "Data, length 4, offset 0x00000010\n"
            "Data, length 2, offset 0x00000012\n"
            "\nEnd of file\n"
            "processed 6 lines\n");
  const auto raw = Output();
  // 0x200000 + 0x10 + 4 bytes ends the file at 0x200014. The raw record at 0x12 lies inside that
  // range and does not lengthen it.
  ASSERT_EQ(raw.size(), 0x200014u);
  EXPECT_EQ(raw[0x1FFFFF], 0) << "never written bytes read as zero";
  // 1 and 2 survive from the hex record, while x and y replace 3 and 4 because the raw record
  // comes later.
  EXPECT_EQ(std::vector<std::uint8_t>(raw.begin() + 0x200010, raw.end()),
            (std::vector<std::uint8_t>{1, 2, 'x', 'y'}));
}

// objcopy's Intel hex as users make it: below 1 MiB it moves on with
// extended segment records (02) and converts byte for byte; above, its
// extended linear address records (04) would move the data that follows, so
// the conversion fails instead of writing it elsewhere.
TEST_F(Rec2Raw, IntelHexFromObjcopy) {
  // FindOnPath gives an empty string when objcopy is not found, which fails the test instead of
  // skipping it.
  const std::string objcopy = testing::FindOnPath("objcopy");
  ASSERT_FALSE(objcopy.empty()) << "objcopy (binutils) is needed";
  // One size below 0x100000 and one past it, the two cases the branch below tells apart. Seed 5
  // makes both images the same on every run.
  for (const std::size_t size : {std::size_t{0x18000}, std::size_t{0x110000}}) {
    const auto data = testing::MixedImage(size, 5);
    WriteFile(dir_ / "data.raw", data);
    const RunResult peer =
        RunProgram(objcopy, {"-I", "binary", "-O", "ihex", "data.raw", "in.hex"}, dir_.path());
    ASSERT_EQ(peer.exit_code, 0) << peer.output;
    const RunResult result = Run({"in.hex", "out.raw"});
    if (size < 0x100000) {
      ASSERT_EQ(result.exit_code, 0) << result.output;
      EXPECT_EQ(Output(), data);
    } else {
      EXPECT_NE(result.exit_code, 0);
      // Only the last 500 characters of the output go into the failure message, whatever its
      // length.
      EXPECT_NE(result.output.find("unknown record 4 moves the data that follows, line "),
                std::string::npos)
          << result.output.substr(result.output.size() -
                                  std::min<std::size_t>(500, result.output.size()));
    }
  }
}

TEST_F(Rec2Raw, BracesToggleTheMode) {
  // "{41{42}7E": toggling reads A, then the literals 4 and 2, then hex 7E.
  ASSERT_EQ(Convert(RecordLine(image::kRecordCompressed, 0, "{41{42}7E") + kEndLine).exit_code, 0);
  EXPECT_EQ(Output(), (std::vector<std::uint8_t>{'A', '4', '2', '~'}));
}

TEST_F(Rec2Raw, LowerCaseRecordsAreReportedAndSkipped) {
  // Both lines use lower-case hex digits (ab), which are not read as records. Each is reported as
  // record -1 with its zero-based line number, nothing is written, and the end record still makes
  // the run succeed.
  const RunResult result = Convert(":0200000012ab41\r\n:02000a00ab1238\r\n" + kEndLine);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output,
            "unknown record -1, line 0\nunknown record -1, line 1\n\nEnd of file\n"
            "processed 3 lines\n");
  EXPECT_TRUE(Output().empty());
}

// A file of which not one record can be read is not record text: it fails,
// and no output of this run or an earlier one stays to pass for its image.
struct NotRecordTextCase {
  std::string name;
  std::string text;
  std::string output;
};

// Printing only the name makes gtest show the case's name rather than its raw text, which can hold
// NULs and control bytes.
void PrintTo(const NotRecordTextCase& c, std::ostream* os) { *os << c.name; }

class Rec2RawNotRecordText : public Rec2Raw,
                             public ::testing::WithParamInterface<NotRecordTextCase> {};

TEST_P(Rec2RawNotRecordText, FailsAndKeepsTheEarlierOutput) {
  // An existing out.raw is written first; a failing run must leave it byte for byte as it was.
  WriteFile(dir_ / "out.raw", "an earlier image");
  const RunResult result = Convert(GetParam().text);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output, GetParam().output);
  const auto kept = ReadFile(dir_ / "out.raw");
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "an earlier image");
}

// The Bitmap text is built with an explicit length of 14 so its zero bytes stay in the string.
// EveryRecordLowerCase writes even the end record in lower case, so no record at all is read and
// the report points past the last line. BrokenFrame fails with exit 1 although one good record
// came before the short frame.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rec2RawNotRecordText,
    ::testing::Values(
        NotRecordTextCase{"Empty", "", "no record read from in.hex, line 0\n"},
        NotRecordTextCase{"PlainText", "processed 0 lines\nnothing here\n",
                          "no record read from in.hex, line 0\n"},
        NotRecordTextCase{"Bitmap", std::string("BM\x36\0\0\0\0\0\0\0\x36\0\0\0", 14),
                          "no record read from in.hex, line 0\n"},
        NotRecordTextCase{"EveryRecordLowerCase",
                          ":0200000012ab41\r\n:02000a00ab1238\r\n:00000001ff\r\n",
                          "unknown record -1, line 0\nunknown record -1, line 1\n"
                          "unknown record -1, line 2\nno record read from in.hex, line 3\n"},
        NotRecordTextCase{"BrokenFrame", HexLine(0, {1}) + ":0000", "bad header (0?), line 1\n"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(Rec2Raw, CommentAndBadChecksumAreSkipped) {
  // The comment record is reported without a line number. The second record's bytes 01 00 00 00 41
  // sum to 0x42, so its checksum would be BE, not BF, and it is reported as record -1.
  const RunResult result = Convert(RecordLine(image::kRecordComment, 0, "p30") +
                                   ":0100000041BF\r\n" + HexLine(1, {0x42}) + kEndLine);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output,
            "unknown record 0\nunknown record -1, line 1\n\nEnd of file\nprocessed 4 lines\n");
  // The only byte written is at address 1, so the file is 1 + 1 = 2 bytes long and byte 0 reads as
  // zero.
  EXPECT_EQ(Output(), (std::vector<std::uint8_t>{0, 0x42}));
}

struct FrameCase {
  std::string name;
  std::string text;
  std::string output;
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class Rec2RawFrame : public Rec2Raw, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(Rec2RawFrame, BrokenFrameEndsWithExitOne) {
  const RunResult result = Convert(GetParam().text);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output, GetParam().output);
}

// Without CR LF after the final record the error names no line. A lower-case length field is
// echoed as "a?". Megabyte 0x1000 gives 0x1000 * 0x100000 = 0x100000000, one past the 32-bit
// address range.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rec2RawFrame,
    ::testing::Values(
        FrameCase{"NoLineEndAfterLastRecord", HexLine(0, {1}) + ":00000001FF", "bad length (0?)\n"},
        FrameCase{"ShortHeader", HexLine(0, {1}) + ":0000", "bad header (0?), line 1\n"},
        FrameCase{"LowerCaseLength", ":0a000000\r\n", "bad length (a?), line 0\n"},
        FrameCase{"MegabytePast4G",
                  RecordLine(image::kRecordMegabyte, 0, "1000") + HexLine(0, {1}) + kEndLine,
                  "megabyte out of range (0x1000), line 0\n"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(Rec2Raw, WriteErrorIsDetected) {
  WriteFile(dir_ / "in.hex", HexLine(0, {1, 2, 3}) + kEndLine);
  // /dev/full opens for writing but every write to it fails, so only the write itself can raise
  // exit 3.
  const RunResult result = Run({"in.hex", "/dev/full"});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_NE(result.output.find("can't write /dev/full\n"), std::string::npos) << result.output;
}

TEST_F(Rec2Raw, ProgressEveryHundredRecords) {
  std::string text;
  // 100 one-byte records at addresses 0..99. Without -d no record is named; a single progress line
  // appears with 99 = 0x63, and the end record brings the count to 101.
  for (int i = 0; i < 100; ++i) text += HexLine(static_cast<std::uint16_t>(i), {7});
  const RunResult result = Convert(text + kEndLine);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, "Processing at 0x00000063\r\nEnd of file\nprocessed 101 lines\n");
}

}  // namespace
}  // namespace converters::rec2raw
