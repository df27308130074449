/*
 * End-to-end tests for the imgappend converter. Tests write their inputs into a fresh temporary
 * directory, run the program there through RunProgram, and check its exit code, its console text
 * and the resulting CE .bin image as parsed by ParseCeImage. MakeImage builds input images record
 * by record, so expected addresses and lengths can be worked out by hand. Two parameterized suites
 * cover argument handling and failures that must leave both files byte-for-byte unchanged. After
 * every test the fixture's TearDown checks that no file whose name begins with "imgappend" is left
 * behind. The last three tests need srec_cat on the PATH.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "converters/image/ce_image.h"
#include "converters/testing/fixtures.h"
#include "converters/testing/program_runner.h"

namespace converters::imgappend {
namespace {

using image::CeRecordHeader;
using testing::ReadFile;
using testing::RunProgram;
using testing::RunResult;
using testing::TempDir;
using testing::WriteFile;
using Bytes = std::vector<std::uint8_t>;

// Expected verbatim text; the argument cases compare whole outputs against it, so any change to
// the program's banner must be mirrored here.
const std::string kVersion = "imgappend 2001/12/03 V0.07\n";
// Full help text; cases that print usage, alone or after an error line, compare the entire output
// against it.
const std::string kUsage =
    kVersion +
    "\n Adds a file to the end of a WinCE .bin file.\n\n"
    " Usage:  imgappend [-m|-b] [-h?dvn] [-l address] [-s size] [binfile] fileadded [outfile]\n"
    "  -a  - DWORD align blob added\n"
    "  -b  - treat file added as binary blob, ignore possible header\n"
    "  -d  - debug flag\n"
    "  -h,?  - print usage info\n"
    "  -l  - load address to use for -n option\n"
    "  -m  - file to add is .bin format, preserve the binary records\n"
    "  -n  - null binfile, wraps fileadded in CE .bin wrapper\n"
    "  -s  - max size of records in file - use only with -n\n"
    "  -v  - print version info\n"
    "  a file added with -b or -n may be of any size; otherwise it needs 15 bytes\n"
    "  /x  - as -x, unless a file named /x exists (values as next argument)\n\n";
// Printed after a successful run; it follows the carriage-return-terminated progress line.
const std::string kDone = "\nConversion completed successfully.\n";

// One data record for MakeImage; its length and checksum are computed from data.
struct Record {
  std::uint32_t address;
  Bytes data;
};

// An image with the given records and end record entry.
Bytes MakeImage(std::uint32_t start, std::uint32_t length, const std::vector<Record>& records,
                std::uint32_t entry = 0) {
  // The image header records the start address and length exactly as given; MakeImage does not
  // check them against the records.
  Bytes image(image::kCeHeaderSize);
  image::PutCeHeader(image.data(), {start, length});
  // Appends one record header followed by its data, so records lie back to back in the order
  // added.
  auto add = [&](std::uint32_t address, std::uint32_t size, std::uint32_t sum, const Bytes& d) {
    std::uint8_t header[image::kCeRecordHeaderSize];
    image::PutCeRecordHeader(header, {address, size, sum});
    image.insert(image.end(), header, header + sizeof header);
    image.insert(image.end(), d.begin(), d.end());
  };
  for (const Record& r : records) {
    add(r.address, static_cast<std::uint32_t>(r.data.size()),
        image::CeChecksum(r.data.data(), r.data.size()), r.data);
  }
  // The end record has address 0, no data and a zero checksum, and carries the entry value in its
  // size field. ParseCeImage reports it as end, so end.length is the entry.
  add(0, entry, 0, {});
  return image;
}

// Thin wrapper so tests read as Parse(Read(name)).
testing::CeImageContents Parse(const Bytes& bytes) { return testing::ParseCeImage(bytes); }

class ImgAppend : public ::testing::Test {
 protected:
  // Runs the converter with the temporary directory as its working directory, so relative file
  // names in args resolve there.
  RunResult Append(const std::vector<std::string>& args) {
    return RunProgram(testing::Converter("imgappend"), args, dir_.path());
  }
  // Read and Write take names relative to the temporary directory.
  Bytes Read(const std::string& name) const { return ReadFile(dir_ / name); }
  void Write(const std::string& name, const Bytes& data) const { WriteFile(dir_ / name, data); }
  // No temporary file of ours may stay behind, whatever happened.
  void TearDown() override {
    // rfind(prefix, 0) only matches at position 0, so this is a starts-with test on each leftover
    // file name.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      EXPECT_EQ(entry.path().filename().string().rfind("imgappend", 0), std::string::npos)
          << entry.path();
    }
  }
  // Each test gets its own directory, so files from one case never leak into another.
  TempDir dir_;
};

// A run that only parses arguments and prints something. The expected output must match exactly,
// not as a substring.
struct ArgumentCase {
  std::string name;
  std::vector<std::string> args;
  int exit_code;
  std::string output;
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class ImgAppendArguments : public ImgAppend, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(ImgAppendArguments, PrintAndExit) {
  const RunResult result = Append(GetParam().args);
  EXPECT_EQ(result.exit_code, GetParam().exit_code);
  EXPECT_EQ(result.output, GetParam().output);
}

// The name lambda turns each case's name into the test name, so names must be unique and valid
// gtest identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImgAppendArguments,
    ::testing::Values(
        ArgumentCase{"Version", {"-v"}, 1, kVersion}, ArgumentCase{"Help", {"-h"}, 1, kUsage},
        ArgumentCase{"QuestionAmongFlags", {"-dn?"}, 1, kUsage},
        ArgumentCase{"Unknown", {"-z", "a", "b"}, 1, "unknown option - -z\n" + kUsage},
        ArgumentCase{"NoArguments", {}, 1, kUsage},
        ArgumentCase{"OnlyImage", {"img.bin"}, 1, kUsage},
        ArgumentCase{"LoadWithoutValue", {"-n", "a", "-l"}, 1, kUsage},
        ArgumentCase{"ZeroRecordSize", {"-n", "-s", "0", "a"}, 1, "Invalid number - 0\n" + kUsage},
        ArgumentCase{"ImageMissing", {"none.bin", "added"}, 2, "Could not open file none.bin\n"}),
    [](const auto& param_info) { return param_info.param.name; });

// The record count is 2, not 3, and the old end record survives. The blob is placed right after
// the image's last record, at 0x80000 + 0x1000 = 0x81000, ahead of the end record.
TEST_F(ImgAppend, BlobAfterTheImageIsPaddedToDwords) {
  const Bytes original = MakeImage(0x80000, 0x1000, {{0x80000, Bytes(0x1000, 0x5A)}}, 0x81000);
  const Bytes blob = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // With true, no extra flag is passed and the 10-byte blob comes out padded to 12. With false,
  // "/a" is prepended and the blob stays exactly 10 bytes.
  for (const bool align : {true, false}) {
    SCOPED_TRACE(align);
    // The image is rewritten on each pass because the previous pass extended it in place.
    Write("img.bin", original);
    Write("blob", blob);
    std::vector<std::string> args = {"-b", "img.bin", "blob"};
    if (!align) args.insert(args.begin(), "/a");
    const RunResult result = Append(args);
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(result.output, "Processing     10 bytes\r" + kDone);
    const testing::CeImageContents image = Parse(Read("img.bin"));
    ASSERT_TRUE(image.complete);
    EXPECT_TRUE(image.checksums_ok);
    const std::uint32_t length = align ? 12 : 10;
    EXPECT_EQ(image.header.start, 0x80000u);
    // Here the header length grows by the data length only, with no record header counted: 0x1000
    // + 12 or 0x1000 + 10.
    EXPECT_EQ(image.header.length, 0x1000 + length);
    ASSERT_EQ(image.records.size(), 2u);
    EXPECT_EQ(image.records[1].address, 0x81000u);
    EXPECT_EQ(image.records[1].length, length);
    Bytes expected = blob;
    // The padding bytes are zeros.
    expected.resize(length, 0);
    EXPECT_EQ(image.data[1], expected);
    EXPECT_EQ(image.end.length, 0x81000u) << "the old end record is kept";
  }
}

// A 0x280000-byte blob at 0x80000 with 0x100000-byte records gives 2.5, rounded up to 3 records.
// Their addresses are 0x80000, 0x180000 and 0x280000, the last holding the remaining 0x80000
// bytes.
TEST_F(ImgAppend, RecordSizeSplitsABlobWrappedWithN) {
  const Bytes blob = testing::MixedImage(0x280000, 5);
  Write("blob", blob);
  // "-s0x100000" checks that a value glued to its flag is accepted; -d makes the program print the
  // settings and record count checked below.
  const RunResult result = Append({"-n", "-l", "0x80000", "-s0x100000", "-d", "blob", "out.bin"});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(result.output.find("Max rec size creates 3 bin records from blob\n"),
            std::string::npos);
  EXPECT_NE(result.output.find("LoadAddress set to 0x80000\nMaxRecSize set to 0x100000\n"),
            std::string::npos);
  const testing::CeImageContents image = Parse(Read("out.bin"));
  ASSERT_TRUE(image.complete);
  EXPECT_TRUE(image.checksums_ok);
  EXPECT_EQ(image.header.start, 0x80000u);
  // With -s the header length counts the three record headers too: 0x280000 + 3 × 12.
  EXPECT_EQ(image.header.length, 0x280000u + 36);
  ASSERT_EQ(image.records.size(), 3u);
  const std::uint32_t addresses[] = {0x80000, 0x180000, 0x280000};
  const std::uint32_t lengths[] = {0x100000, 0x100000, 0x80000};
  Bytes joined;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(image.records[i].address, addresses[i]);
    EXPECT_EQ(image.records[i].length, lengths[i]);
    joined.insert(joined.end(), image.data[i].begin(), image.data[i].end());
  }
  // The split records concatenated must give back the blob unchanged.
  EXPECT_EQ(joined, blob);
  EXPECT_EQ(Read("blob"), blob) << "the added file is only read";
}

// Without -n the records must follow the image, not overwrite its start.
TEST_F(ImgAppend, RecordSizeOnAnImagePlacesTheRecordsAfterIt) {
  // The image covers 0x80000 to 0x80010, so the new records start at 0x80010.
  Write("img.bin", MakeImage(0x80000, 0x10, {{0x80000, Bytes(0x10, 1)}}, 0x80010));
  Write("blob", Bytes(10, 2));
  // A 10-byte blob with 8-byte records splits into 8 + 2 bytes, at 0x80010 and 0x80018. No padding
  // is applied to the 2-byte tail.
  const RunResult result = Append({"-b", "-s", "8", "img.bin", "blob"});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  const testing::CeImageContents image = Parse(Read("img.bin"));
  ASSERT_TRUE(image.complete);
  ASSERT_EQ(image.records.size(), 3u);
  EXPECT_EQ(image.records[1].address, 0x80010u);
  EXPECT_EQ(image.records[2].address, 0x80018u);
  EXPECT_EQ(image.records[2].length, 2u);
  // The length grows by the data and both record headers: 0x10 + 10 + 24 = 0x32.
  EXPECT_EQ(image.header.length, 0x10u + 10 + 2 * 12);
}

// With -n and only one file, that file becomes the output. "/l" is used in place of -l.
TEST_F(ImgAppend, NWithOneArgumentWrapsTheFileInPlace) {
  const Bytes content = {1, 2, 3, 4, 5, 6, 7, 8};
  Write("data", content);
  // Unusual permissions are set so the test can see they survive the in-place rewrite.
  std::filesystem::permissions(dir_.path() / "data", std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_write |
                                                         std::filesystem::perms::group_read);
  const RunResult result = Append({"-n", "/l", "0x1000", "data"});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  const testing::CeImageContents image = Parse(Read("data"));
  ASSERT_TRUE(image.complete);
  EXPECT_EQ(image.header.start, 0x1000u);
  // 8 bytes are already a DWORD multiple, so no padding is added. Without -s the record header is
  // not counted in the length.
  EXPECT_EQ(image.header.length, 8u);
  ASSERT_EQ(image.records.size(), 1u);
  EXPECT_EQ(image.data[0], content);
  // A freshly wrapped image gets entry 0 in its end record.
  EXPECT_EQ(image.end.length, 0u);
  EXPECT_EQ(
      std::filesystem::status(dir_.path() / "data").permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
          std::filesystem::perms::group_read);
}

// The link must stay a link, and the file it points to must be the one extended.
TEST_F(ImgAppend, ThroughASymbolicLinkTheImageItNamesIsExtended) {
  Write("img.bin", MakeImage(0x1000, 4, {{0x1000, {1, 2, 3, 4}}}));
  std::filesystem::create_symlink("img.bin", dir_.path() / "link.bin");
  Write("blob", Bytes(8, 7));
  ASSERT_EQ(Append({"-b", "link.bin", "blob"}).exit_code, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.path() / "link.bin"));
  EXPECT_EQ(Parse(Read("img.bin")).records.size(), 2u);
}

// Merging low.bin (0x10000 to 0x10020) into high.bin (0x90000 to 0x90100) moves the start down to
// 0x10000. The length becomes the span up to the old end: 0x90100 - 0x10000 = 0x80100.
TEST_F(ImgAppend, MergeLowersTheStartAndKeepsTheHigherEnd) {
  Write("high.bin", MakeImage(0x90000, 0x100, {{0x90000, Bytes(0x100, 1)}}, 0x90100));
  Write("low.bin",
        MakeImage(0x10000, 0x20, {{0x10000, Bytes(0x10, 2)}, {0x10010, Bytes(0x10, 3)}}));
  const RunResult result = Append({"-d", "high.bin", "low.bin"});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // Debug output prints the address in hex and the length in decimal: 0x10 bytes appear as 16.
  EXPECT_NE(result.output.find("Address = 10000  Length = 16\n"), std::string::npos);
  const testing::CeImageContents image = Parse(Read("high.bin"));
  ASSERT_TRUE(image.complete);
  EXPECT_EQ(image.header.start, 0x10000u);
  EXPECT_EQ(image.header.length, 0x90100u - 0x10000u);
  // The merged records follow the existing one in file order; they are not sorted by address.
  ASSERT_EQ(image.records.size(), 3u);
  EXPECT_EQ(image.records[1].address, 0x10000u);
  EXPECT_EQ(image.records[2].address, 0x10010u);
  // The entry of the image being extended is kept, not the added file's 0.
  EXPECT_EQ(image.end.length, 0x90100u);
}

// A run that must fail. The message only has to appear somewhere in the output, and both input
// files must come out unchanged.
struct FailureCase {
  std::string name;
  std::vector<std::string> args;
  Bytes image;
  Bytes added;
  int exit_code;
  std::string message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ImgAppendFailure : public ImgAppend, public ::testing::WithParamInterface<FailureCase> {};

// Whatever fails, the image is left exactly as it was.
TEST_P(ImgAppendFailure, LeavesTheImageIntact) {
  const FailureCase& c = GetParam();
  Write("img.bin", c.image);
  Write("added", c.added);
  const RunResult result = Append(c.args);
  EXPECT_EQ(result.exit_code, c.exit_code);
  EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
  // Each failure must leave the image exactly as it was written.
  EXPECT_EQ(Read("img.bin"), c.image);
  EXPECT_EQ(Read("added"), c.added);
}

// A 4-byte image at 0x80000 with entry 0x80004, used as a well-formed input.
const Bytes kImage = MakeImage(0x80000, 4, {{0x80000, {1, 2, 3, 4}}}, 0x80004);
// Drops cut bytes from the end. Cutting 12 removes the end record first, then data or header
// bytes.
Bytes Truncated(Bytes image, std::size_t cut) {
  image.resize(image.size() - cut);
  return image;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImgAppendFailure,
    ::testing::Values(FailureCase{"BlobAndMerge",
                                  {"-b", "-m", "img.bin", "added"},
                                  kImage,
                                  kImage,
                                  87,
                                  "Invalid combination of binary and merge flags\n"},
                      FailureCase{"AddedTooSmall",
                                  {"img.bin", "added"},
                                  kImage,
                                  Bytes(14, 1),
                                  13,
                                  "added is too small to be useful.\n"},
                      FailureCase{"MergeWithoutHeader",
                                  {"-m", "img.bin", "added"},
                                  kImage,
                                  Bytes(40, 1),
                                  13,
                                  "added doesn't have valid .bin file header.\n"},
                      FailureCase{"ImageWithoutSignature",
                                  {"img.bin", "added"},
                                  Bytes(40, 'x'),
                                  Bytes(20, 1),
                                  13,
                                  "Binary file has an invalid header.\n"},
                      FailureCase{"ImageShorterThanHeader",
                                  {"img.bin", "added"},
                                  Bytes(10, 'x'),
                                  Bytes(20, 1),
                                  13,
                                  "Could not read the binary file header.\n"},
                      FailureCase{
                          "MergedRecordCutShort",
                          {"img.bin", "added"},
                          kImage,
                          Truncated(MakeImage(0x1000, 0x100, {{0x1000, Bytes(0x100, 9)}}), 12 + 50),
                          30,
                          "Couldn't read record data from added\n"},
                      FailureCase{"MergedRecordHeaderCutShort",
                                  {"img.bin", "added"},
                                  kImage,
                                  Truncated(MakeImage(0x1000, 0x10, {{0x1000, Bytes(0x10, 9)}}),
                                            12 + 16 + 5),
                                  30,
                                  "Couldn't read header from added\n"},
                      FailureCase{"MergedRecordTooLong",
                                  {"img.bin", "added"},
                                  kImage,
                                  MakeImage(0x1000, 0x200001, {{0x1000, Bytes(0x200001, 9)}}),
                                  8,
                                  "Arbitrary length exceeded\n"},
                      FailureCase{"AddedMissing",
                                  {"img.bin", "none"},
                                  kImage,
                                  {},
                                  3,
                                  "Could not open file none\n"},
                      // Records that run past the image's end, or bytes after its end
                      // record: no place to put the new records can be trusted.
                      FailureCase{"ImageRecordCutShort",
                                  {"-b", "img.bin", "added"},
                                  Truncated(MakeImage(0x80000, 0x100, {{0x80000, Bytes(0x100, 9)}}),
                                            12 + 8),
                                  Bytes(20, 1),
                                  13,
                                  "img.bin: its records do not end at its end record.\n"},
                      FailureCase{"ImageWithBytesAfterItsEndRecord",
                                  {"-b", "img.bin", "added"},
                                  [] {
                                    // A complete image with five stray zero bytes after its end
                                    // record.
                                    Bytes image = kImage;
                                    image.insert(image.end(), 5, 0);
                                    return image;
                                  }(),
                                  Bytes(20, 1),
                                  13,
                                  "img.bin: its records do not end at its end record.\n"}),
    [](const auto& param_info) { return param_info.param.name; });

// Wrapping at load address 0 would put a record at address 0, which a reader takes as the end
// record. The program refuses instead and writes nothing.
TEST_F(ImgAppend, NWithoutLoadAddressIsRefusedAndKeepsTheFile) {
  const Bytes content = {1, 2, 3};
  Write("data", content);
  const RunResult result = Append({"-n", "data"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output,
            "A record at address 0 would end the image; give a load address with -l\n");
  EXPECT_EQ(Read("data"), content);
}

// The image is one 0x100-byte record plus an end record. Cutting 40 removes the 12-byte end record
// and 28 data bytes, so the merge fails with exit code 30 while data keeps its bytes.
TEST_F(ImgAppend, NNeverLosesTheFileWhenWrappingFails) {
  // A .bin file whose records are cut short, merged into a new image.
  const Bytes broken = Truncated(MakeImage(0x1000, 0x100, {{0x1000, Bytes(0x100, 9)}}), 40);
  Write("data", broken);
  const RunResult result = Append({"-n", "-m", "data"});
  EXPECT_EQ(result.exit_code, 30);
  EXPECT_EQ(Read("data"), broken);
}

TEST_F(ImgAppend, SrecordReadsWhatItWrites) {
  const std::string srec_cat = testing::FindOnPath("srec_cat");
  ASSERT_FALSE(srec_cat.empty()) << "srec_cat (srecord) is needed";
  // 0x3001 bytes is not a DWORD multiple, so the wrapped blob is padded to 0x3004.
  const Bytes first = testing::MixedImage(0x3001, 1);
  const Bytes second = testing::MixedImage(0x1234, 2);
  Write("img.bin", first);
  ASSERT_EQ(Append({"-n", "-l", "0x80000", "img.bin"}).exit_code, 0);
  Write("second", second);
  // The second file is appended with no flag. The expected output shows its bytes land right after
  // the padded first blob, at 0x80000 + 0x3004.
  ASSERT_EQ(Append({"img.bin", "second"}).exit_code, 0);
  // srec_cat reads the .bin back and shifts it down by the load address, so the raw output starts
  // at the image's first byte.
  const RunResult peer = RunProgram(
      srec_cat, {"img.bin", "-msbin", "-offset", "-0x80000", "-o", "back.raw", "-binary"},
      dir_.path());
  ASSERT_EQ(peer.exit_code, 0) << peer.output;
  Bytes expected = first;
  expected.resize(0x3004, 0);  // the first blob's padding
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(Read("back.raw"), expected);
}

// srec_cat writes an image without an end record: its last 12 bytes are
// data, zeros as often as not.  The blob goes after all of it, and the
// image read back holds both whole.
TEST_F(ImgAppend, BlobAfterAnImageWithoutEndRecord) {
  const std::string srec_cat = testing::FindOnPath("srec_cat");
  ASSERT_FALSE(srec_cat.empty()) << "srec_cat (srecord) is needed";
  Bytes zeroTail = testing::MixedImage(0x400, 6);
  // The zeroed tail of 16 bytes is longer than one 12-byte record header, so the last 12 bytes are
  // all zeros.
  std::fill(zeroTail.end() - 16, zeroTail.end(), 0);
  // Each pass rebuilds img.bin with srec_cat, so the two inputs do not affect each other.
  for (const Bytes& data : {testing::MixedImage(1000, 7), zeroTail}) {
    Write("in.raw", data);
    const RunResult made =
        RunProgram(srec_cat, {"in.raw", "-binary", "-offset", "0x80000", "-o", "img.bin", "-msbin"},
                   dir_.path());
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const Bytes added = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    Write("added", added);
    const RunResult result = Append({"-b", "img.bin", "added"});
    ASSERT_EQ(result.exit_code, 0) << result.output;
    const auto image = Parse(Read("img.bin"));
    ASSERT_EQ(image.records.size(), 2u);
    EXPECT_EQ(image.data[0], data);
    // The first input is 1000 bytes, already a DWORD multiple, and the second is 0x400 bytes. In
    // both cases the blob starts right at the end of the data.
    EXPECT_EQ(image.records[1].address, 0x80000u + data.size());
    const RunResult peer = RunProgram(
        srec_cat, {"img.bin", "-msbin", "-offset", "-0x80000", "-o", "back.raw", "-binary"},
        dir_.path());
    ASSERT_EQ(peer.exit_code, 0) << peer.output;
    Bytes expected = data;
    expected.insert(expected.end(), added.begin(), added.end());
    // 17 bytes are padded with 3 zeros to 20.
    expected.resize(expected.size() + 3, 0);  // the blob's padding to a DWORD
    EXPECT_EQ(Read("back.raw"), expected);
  }
}

TEST_F(ImgAppend, SrecordReadsSplitBlobsAndMergedImages) {
  const std::string srec_cat = testing::FindOnPath("srec_cat");
  ASSERT_FALSE(srec_cat.empty()) << "srec_cat (srecord) is needed";
  const Bytes low = testing::MixedImage(0x13456, 3);
  const Bytes high = testing::MixedImage(0x1000, 4);
  Write("low", low);
  // The 0x13456-byte low blob at 0x80000 splits into 0x10000-byte records: one full record and one
  // of 0x3456 bytes.
  ASSERT_EQ(Append({"-n", "-l", "0x80000", "-s", "0x10000", "low", "low.bin"}).exit_code, 0);
  Write("high", high);
  ASSERT_EQ(Append({"-n", "-l", "0xA0000", "high", "high.bin"}).exit_code, 0);
  // high.bin's records are merged into low.bin, which is rewritten in place.
  const RunResult merged = Append({"-m", "low.bin", "high.bin"});
  ASSERT_EQ(merged.exit_code, 0) << merged.output;
  const RunResult peer = RunProgram(
      srec_cat, {"low.bin", "-msbin", "-offset", "-0x80000", "-o", "back.raw", "-binary"},
      dir_.path());
  ASSERT_EQ(peer.exit_code, 0) << peer.output;
  // The only complaint allowed: the length field counts the record headers.
  if (!peer.output.empty()) {
    EXPECT_NE(peer.output.find("image length header field is wrong"), std::string::npos)
        << peer.output;
  }
  // After the -0x80000 offset, low sits at 0 and high at 0xA0000 - 0x80000 = 0x20000. The raw
  // output therefore spans 0x20000 + 0x1000 = 0x21000 bytes, with everything between them zero,
  // including low's padding.
  Bytes expected(0x21000, 0);  // the gap between the two reads as zeros
  std::copy(low.begin(), low.end(), expected.begin());
  std::copy(high.begin(), high.end(), expected.begin() + 0x20000);
  EXPECT_EQ(Read("back.raw"), expected);
}

}  // namespace
}  // namespace converters::imgappend
