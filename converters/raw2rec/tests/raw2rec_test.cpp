/*
 * Runs the raw2rec program on files in a fresh temporary folder and checks its exit code, its
 * printed text and the records it writes. Argument errors are table cases that all expect the
 * banner, their messages, the usage text and exit code 1. The other tests convert real inputs:
 * empty, a three-byte file, a segment and a bit of zeros, or two megabytes. ReadLayout reads the
 * records back to check contiguity, paragraph changes and the 64 KB rule. Fault tests use special
 * system files whose reads or writes fail, and check that no part-written output is left.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "converters/image/record_text.h"
#include "converters/testing/program_runner.h"

namespace converters::raw2rec {
namespace {

using testing::MixedImage;
using testing::ReadFile;
using testing::RunProgram;
using testing::RunResult;
using testing::TempDir;
using testing::WriteFile;

// Main prints this version line before anything else, so every expected output starts with it.
const std::string kBanner = "Raw bin to hex (raw2rec) file converter version 1.0\n";
// A copy of the text PrintUsage prints; a change to one must be made in the other.
const std::string kUsage =
    "Usage: raw2rec [-h] [-i] [-l reclength] [-p partnum] infile outfile\n"
    "   -h Displays the help screen\n"
    "   -i Selects Intel Hex format (default Talvex format)\n"
    "   -p partnum selects the partition number for talvex hex files\n"
    "   -l reclength defines record length (default 1024)\n"
    "   infile  name of input file\n"
    "   outfile name of the output file\n"
    "   /h /i /l /p as -h -i -l -p, unless a file of that name exists\n"
    "\n";

class Raw2Rec : public ::testing::Test {
 protected:
  // Each test gets a fresh folder holding a three-byte in.bin, the default input for the cases.
  void SetUp() override { WriteFile(dir_ / "in.bin", std::vector<std::uint8_t>{1, 2, 3}); }
  RunResult Convert(std::vector<std::string> args) {
    // The run happens inside dir_, so the relative names in args resolve against this test's
    // folder.
    return RunProgram(testing::Converter("raw2rec"), args, dir_.path());
  }
  TempDir dir_;
};

struct ArgumentCase {
  std::string name;
  std::vector<std::string> args;
  std::string messages;  // printed between the banner and the usage text
};

// Makes gtest show a failing case by its name instead of a dump of the struct.
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class Raw2RecArguments : public Raw2Rec, public ::testing::WithParamInterface<ArgumentCase> {};

// Each case ends before any conversion: ParseArguments or ArgumentsComplete returns false, and
// Main prints the usage and returns kExitUsage.
TEST_P(Raw2RecArguments, PrintMessageAndUsageAndExitOne) {
  const RunResult result = Convert(GetParam().args);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output, kBanner + GetParam().messages + kUsage);
}

// Help still fails with valid files after it, because -h stops the parse before they are reached.
// 0x401 is 1025, one over the limit, and 33 is one over the highest partition. The "g" in 0x1g is
// not a hex digit. NothingGiven gets three messages because ArgumentsComplete runs all of its
// checks.
INSTANTIATE_TEST_SUITE_P(
    Cases, Raw2RecArguments,
    ::testing::Values(
        ArgumentCase{"Help", {"-h", "in.bin", "out.hex"}, ""},
        ArgumentCase{"HelpUpperCase", {"-H"}, ""}, ArgumentCase{"HelpWithSlash", {"/h"}, ""},
        ArgumentCase{"LongHelp", {"--help"}, ""},
        ArgumentCase{"UnknownOption", {"-x", "in.bin", "out.hex"}, "Unrecognized option -x\n"},
        ArgumentCase{"IntelAfterPartition",
                     {"-p", "1", "-i", "in.bin", "out.hex"},
                     "-p and -i are mutually exclusive\n"},
        ArgumentCase{"PartitionAfterIntel",
                     {"-i", "-p", "1", "in.bin", "out.hex"},
                     "-p and -i are mutually exclusive\n"},
        ArgumentCase{
            "LengthWithoutValue", {"-l"}, "-l argument specified without a record length\n"},
        ArgumentCase{"LengthNotANumber", {"-l", "12a"}, "Cannot convert 12a to record length\n"},
        ArgumentCase{"LengthTooLarge",
                     {"-l", "0x401"},
                     "The maximum record length that can be supported is 1024\n"},
        ArgumentCase{
            "PartitionWithoutValue", {"-p"}, "-p argument specified without partition number\n"},
        ArgumentCase{
            "PartitionNotANumber", {"-p", "0x1g"}, "Cannot convert 0x1g to partition number\n"},
        ArgumentCase{"PartitionOutOfRange",
                     {"-p", "33", "in.bin", "out.hex"},
                     "Specified partition number out of range\n"},
        ArgumentCase{
            "ThirdFile", {"-p", "1", "in.bin", "out.hex", "more"}, "Unrecognized argument more\n"},
        ArgumentCase{"InputMissing",
                     {"-p", "1", "missing.bin", "out.hex"},
                     "Cannot open input file missing.bin\n"},
        ArgumentCase{"OutputNotCreatable",
                     {"-p", "1", "in.bin", "no/such/folder/out.hex"},
                     "Cannot create output file no/such/folder/out.hex\n"
                     "no/such/folder/out.hex: cannot write in folder no/such/folder: No such file "
                     "or directory\n"},
        ArgumentCase{"IntelRecordLength",
                     {"-i", "-l", "129", "in.bin", "out.hex"},
                     "Record length is limited to 128 bytes of Intel hex files\n"},
        ArgumentCase{"NothingGiven",
                     {},
                     "No input file specified\nNo output file specified\n"
                     "No partition number specified for Talvex hex output\n"},
        ArgumentCase{"NoOutput", {"-p", "2", "in.bin"}, "No output file specified\n"},
        ArgumentCase{"NoPartition",
                     {"in.bin", "out.hex"},
                     "No partition number specified for Talvex hex output\n"}),
    [](const auto& param_info) { return param_info.param.name; });

// With nothing to read, Run emits the header, start data, megabyte 0 and paragraph 0, finds the
// buffer empty and writes only the end record. The progress text appears twice: once from
// EmitMegabyte and once from ConvertFiles.
TEST_F(Raw2Rec, EmptyInputGivesHeaderStartExtensionsAndEnd) {
  WriteFile(dir_ / "empty.bin", std::string());
  const RunResult result = Convert({"-p", "0x1D", "empty.bin", "out.hex"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, kBanner +
                               "\r 0 bytes converted\r 0 bytes converted\n"
                               "File successfully converted\n");
  std::string want;
  auto add = [&](std::uint8_t type, const std::string& data) {
    image::AppendRecord(want, type, 0, reinterpret_cast<const std::uint8_t*>(data.data()),
                        data.size());
  };
  // Partition 0x1D as two hex digits, then the size 0 as eight: the text Run formats with
  // "%02X%08X".
  add(image::kRecordHeader, "1D00000000");
  add(image::kRecordStartData, "01");
  add(image::kRecordMegabyte, "0000");
  // The paragraph record carries two raw bytes, not hex text, so it is built directly instead of
  // through add.
  image::AppendRecord(want, image::kRecordParagraph, 0, std::vector<std::uint8_t>{0, 0}.data(), 2);
  add(image::kRecordEndFile, "");
  const auto text = ReadFile(dir_ / "out.hex");
  EXPECT_EQ(std::string(text.begin(), text.end()), want);
}

TEST_F(Raw2Rec, IntelModeIsNotImplementedAndFails) {
  // A length of 128 passes the Intel check in ArgumentsComplete, so the run reaches Run's loop.
  // There the three input bytes trigger the message, and Run returns kExitUsage, which is 1.
  const RunResult result = Convert({"-i", "-l", "128", "in.bin", "out.hex"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.output.find("Feature not yet implemented\n"), std::string::npos);
  EXPECT_NE(result.output.find("Error converting file\n"), std::string::npos);
}

// The faults: a read error or a lost write must never pass for success.
// Reading a process's memory from address 0 fails (EIO) after the open
// succeeded; a folder is refused when it is opened.
TEST_F(Raw2Rec, ReadErrorFailsInsteadOfTruncating) {
  const RunResult result = Convert({"-p", "1", "/proc/self/mem", "out.hex"});
  EXPECT_NE(result.exit_code, 0);
  EXPECT_NE(result.output.find("Could not read input file /proc/self/mem\n"), std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("Error converting file\n"), std::string::npos) << result.output;
  // ConvertFiles calls Abandon on a failed status, so no output file may appear.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "out.hex")) << "a part-written output";

  std::filesystem::create_directory(dir_.path() / "folder");
  // A folder fails at Open inside TakeFile, so this is an argument error that exits with the usage
  // code.
  const RunResult folder = Convert({"-p", "1", "folder", "out.hex"});
  EXPECT_EQ(folder.exit_code, 1);
  EXPECT_NE(folder.output.find("Cannot open input file folder\n"), std::string::npos)
      << folder.output;
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "out.hex"));
}

TEST_F(Raw2Rec, WriteErrorFails) {
  // Every write to /dev/full fails, so the output flush fails and the run must not report success.
  const RunResult result = Convert({"-p", "1", "in.bin", "/dev/full"});
  EXPECT_NE(result.exit_code, 0);
  EXPECT_NE(result.output.find("Error converting file\n"), std::string::npos) << result.output;
}

TEST_F(Raw2Rec, AbsolutePathsAreFilesAndSlashOptionsWork) {
  // "/P" is an option because it is exactly two characters; the absolute paths are longer, so they
  // are taken as files.
  const RunResult result = Convert({"/P", "3", (dir_ / "in.bin"), (dir_ / "abs.hex")});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  const auto text = ReadFile(dir_ / "abs.hex");
  // The first 19 characters end in "03" and "00000003": partition 3 and the three-byte size of
  // in.bin.
  EXPECT_EQ(std::string(text.begin(), text.begin() + 19), ":0A0000A00300000003");
}

// Reads the records back and checks the layout rules of the writer.
struct Layout {
  std::vector<std::uint32_t> megabytes;
  std::vector<std::uint32_t> paragraph_offsets;  // input offsets where P changed
  std::vector<std::uint8_t> data;
  // Set when one compressed record's decoded bytes fall in two different 64 KB blocks of the
  // input.
  bool crosses_64k = false;
  std::size_t longest_record = 0;
};

// Tracks the megabyte and paragraph records as it goes, so that each compressed record's address
// can be turned into an absolute input offset.
Layout ReadLayout(const std::string& path) {
  const auto text = ReadFile(path);
  image::RecordScanner scanner;
  Layout layout;
  image::RecordAddress address;
  const std::uint8_t* cursor = text.data();
  while (scanner.Scan(&cursor, text.data() + text.size()) ==
         image::RecordScanner::Status::kRecord) {
    const image::RawRecord& r = scanner.record();
    std::uint32_t value = 0;
    if (r.type == image::kRecordMegabyte) {
      image::ParseHex(r.data, 4, image::HexCase::kUpperOnly, value);
      address.megabyte = value;
      layout.megabytes.push_back(value);
    } else if (r.type == image::kRecordParagraph) {
      image::ParseHex(r.data, 4, image::HexCase::kUpperOnly, value);
      address.paragraph = value;
      layout.paragraph_offsets.push_back(static_cast<std::uint32_t>(layout.data.size()));
    } else if (r.type == image::kRecordCompressed) {
      // Each record must start exactly where the bytes decoded so far end, so there are no gaps or
      // overlaps.
      EXPECT_EQ(address.Absolute(r.address), layout.data.size()) << "records follow each other";
      std::uint8_t out[1024];
      std::size_t size = 0;
      EXPECT_EQ(image::DecodeCompressed(r.data, r.length, image::BraceRule::kSetMode,
                                        image::HexCase::kUpperOnly, out, sizeof out, size),
                image::DecodeStatus::kOk);
      const std::size_t start = layout.data.size();
      // For example, start 0xFFF0 with size 0x20 ends at 0x1000F, and 0xFFF0 / 0x10000 is 0 while
      // 0x1000F / 0x10000 is 1.
      if (size > 0 && start / 0x10000 != (start + size - 1) / 0x10000) layout.crosses_64k = true;
      layout.longest_record = std::max(layout.longest_record, size);
      layout.data.insert(layout.data.end(), out, out + size);
    }
  }
  return layout;
}

// The initial paragraph record sits at offset 0. When total_ reaches 0x8000 it is kParagraphReach
// past paragraph 0, which gives paragraph 0x800. At 0x10000 it is again 0x8000 past, which gives
// 0x1000. EmitData stops records at the boundary, so one ends exactly at 0x10000.
TEST_F(Raw2Rec, ZerosPastOneSegmentTakeNewParagraphsAndNeverCrossIt) {
  WriteFile(dir_ / "zeros.bin", std::vector<std::uint8_t>(0x10000 + 10, 0));
  ASSERT_EQ(Convert({"-p", "0", "zeros.bin", "out.hex"}).exit_code, 0);
  const Layout layout = ReadLayout(dir_ / "out.hex");
  EXPECT_EQ(layout.data, std::vector<std::uint8_t>(0x10000 + 10, 0));
  EXPECT_FALSE(layout.crosses_64k);
  EXPECT_EQ(layout.paragraph_offsets, (std::vector<std::uint32_t>{0, 0x8000, 0x10000}));
}

TEST_F(Raw2Rec, TwoMegabytesExactlyGetMegabyteRecordsZeroAndOneOnly) {
  const auto data = MixedImage(0x200000, 3);
  WriteFile(dir_ / "two.bin", data);
  const RunResult result = Convert({"-p", "1", "two.bin", "out.hex"});
  ASSERT_EQ(result.exit_code, 0);
  // The three progress texts come from the initial megabyte record, the megabyte 1 record at
  // 0x100000, and the final count from ConvertFiles.
  EXPECT_EQ(result.output, kBanner +
                               "\r 0 bytes converted\r 1048576 bytes converted"
                               "\r 2097152 bytes converted\nFile successfully converted\n");
  const Layout layout = ReadLayout(dir_ / "out.hex");
  // No megabyte 2 record appears, because the loop ends on an empty buffer before it checks the
  // megabyte.
  EXPECT_EQ(layout.megabytes, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(layout.data, data);
  // EmitData never draws more than kWindow bytes into one record.
  EXPECT_LE(layout.longest_record, 1024u);
}

}  // namespace
}  // namespace converters::raw2rec
