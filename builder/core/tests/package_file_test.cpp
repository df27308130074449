/*
 * Tests for the binary package file: a record is written with WritePackageFile, read back with
 * ReadPackageFile or ReadPackage, compared with a golden file, and decoded by a separate Python
 * decoder. The fixture builds a sample record in a scratch folder, and TearDown runs the decoder
 * over every package left in that folder, so each test's output is also checked outside this code.
 * The tests pin the byte layout with worked sizes: text widths, entry lengths and data offsets.
 * They also cover each way a write or read can fail, the status it returns, the error text it
 * leaves, and whether any file is left behind.
 */
#include "builder/core/package_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "builder/core/tests/sample_package.h"
#include "builder/core/tests/test_support.h"

namespace builder::core {
namespace {

using testing::DecodeWithPython;
using testing::ExpectedPackageFields;
using testing::ExpectFields;
using testing::ReadBytes;
using testing::ReadText;
using testing::ScratchFolder;
using testing::WriteText;

// Resolves the golden folder from the ROMLIFT_SOURCE_DIR environment variable, so the tests expect
// it to be set when they run.
std::filesystem::path GoldenFolder() {
  return std::filesystem::path(std::getenv("ROMLIFT_SOURCE_DIR")) / "builder" / "core" / "tests" /
         "golden";
}

// Reads a package from memory rather than disk; "mem.apf" is only the name given to the reader,
// and it comes back as lastErrorText when the read fails.
std::int32_t ReadFromBytes(BuilderState& state, PackageRecord& record,
                           const std::vector<std::uint8_t>& bytes) {
  MemoryInput in(bytes);
  return ReadPackage(state, record, in, "mem.apf");
}

class PackageFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = ScratchFolder();
    record_ = testing::MakeSamplePackage(folder_ / "src");
    path_ = (folder_ / "Pkg1.apf").string();
  }
  // Runs the Python decoder over every package file in the scratch folder, so even tests that only
  // check statuses have their output decoded.
  void TearDown() override { testing::DecodeEveryPackageIn(folder_); }
  std::filesystem::path folder_;
  PackageRecord record_;
  std::string path_;
  BuilderState state_;
};

TEST_F(PackageFileTest, SamplePackageMatchesTheGoldenFileAndTheDecoder) {
  ASSERT_EQ(WritePackageFile(state_, record_, path_), 0);
  const auto golden = GoldenFolder() / "sample.apf";
  // With ROMLIFT_UPDATE_GOLDEN set, the new output overwrites the golden file before the
  // comparison, so the byte check then passes by construction and only the decoder check still
  // tests anything.
  if (std::getenv("ROMLIFT_UPDATE_GOLDEN") != nullptr)
    std::filesystem::copy_file(path_, golden, std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(ReadBytes(path_), ReadBytes(golden));
  ExpectFields(ExpectedPackageFields(record_), DecodeWithPython("apf", path_));
}

TEST_F(PackageFileTest, ReadBackGivesTheRecordWithOffsetsDatesAndSizes) {
  ASSERT_EQ(WritePackageFile(state_, record_, path_), 0);
  PackageRecord read;
  ASSERT_EQ(ReadPackageFile(state_, read, path_), 0);
  // The version written is 3 whatever the record held, since the sample record is not built with a
  // version.
  EXPECT_EQ(read.formatVersion, 3);
  EXPECT_EQ(read.headerName, "Pkg1");
  EXPECT_EQ(read.installCommand, record_.installCommand);
  EXPECT_EQ(read.totalSize, record_.totalSize);
  ASSERT_EQ(read.componentCount(), 4);
  // Dates come back as 14-digit texts; the second sample component has none, so its date text is
  // empty.
  EXPECT_EQ(read.components[0].dateText, "11142023221320");
  EXPECT_EQ(read.components[1].dateText, "");
  EXPECT_EQ(read.components[3].sizeText, "17");
  EXPECT_EQ(read.components[3].componentType, kComponentPartitionImage);
  EXPECT_EQ(read.components[0].localPath, "") << "local and server paths are not stored";

  const auto decoded = DecodeWithPython("apf", path_);
  const auto bytes = ReadBytes(path_);
  // For each of the four entries, the offset must match the Python decoder's, and the fileSize
  // bytes found at that offset must equal the source file's contents.
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& c = read.components[i];
    EXPECT_EQ(decoded.at("c" + std::to_string(i) + ".dataOffset"), std::to_string(c.dataOffset));
    EXPECT_EQ(std::string(bytes.begin() + c.dataOffset, bytes.begin() + c.dataOffset + c.fileSize),
              ReadText(record_.components[i].localPath));
  }
}

TEST_F(PackageFileTest, RewritingFromThePackageFileAsSourceGivesTheSameBytes) {
  ASSERT_EQ(WritePackageFile(state_, record_, path_), 0);
  PackageRecord read;
  ASSERT_EQ(ReadPackageFile(state_, read, path_), 0);
  // The read record's first component gets the original's modified time back, so the rewrite
  // writes the same date as the first package did.
  read.components[0].modifiedTime = record_.components[0].modifiedTime;
  const auto copy = (folder_ / "copy.apf").string();
  // The fourth argument names the first package as the byte source, because the read record has no
  // local paths to copy from.
  ASSERT_EQ(WritePackageFile(state_, read, copy, &path_), 0);
  EXPECT_EQ(ReadBytes(copy), ReadBytes(path_));
}

// 3 * 1024 * 1024 + 1234 = 3146962 bytes: 768 full steps of 4096 bytes (3145728) and a last step
// of 1234.
TEST_F(PackageFileTest, LargeImageIsCopiedWholeInItsSteps) {
  // Not a multiple of the 4096-byte copy step, so the last step is short.
  constexpr std::uint32_t kSize = 3 * 1024 * 1024 + 1234;
  testing::WritePattern(folder_ / "src" / "big.nb0", kSize, 9);
  PackageComponent big;
  big.localPath = (folder_ / "src" / "big.nb0").string();
  big.devicePath = "big.nb0";
  big.componentType = kComponentPartitionImage;
  big.fileSize = kSize;
  // Inserted at index 1 rather than appended, so the offset of the entry after it shows that every
  // image byte was counted.
  record_.components.insert(record_.components.begin() + 1, big);
  ASSERT_EQ(WritePackageFile(state_, record_, path_), 0);
  ExpectFields(ExpectedPackageFields(record_), DecodeWithPython("apf", path_));
  PackageRecord read;
  ASSERT_EQ(ReadPackageFile(state_, read, path_), 0);
  EXPECT_EQ(read.components[1].fileSize, kSize);
  // The next entry: "\windows\Pkg1.txt" and NUL, six bytes, three texts
  // ("", "", "132"), seven empty option texts, the size word.
  EXPECT_EQ(read.components[2].dataOffset,
            read.components[1].dataOffset + kSize + (18 + 6 + 1 + 1 + 4 + 7 + 4));
}

// An empty record writes exactly 30 bytes: 15 for the version word (0, 3) through the package
// bytes, 13 empty texts, then a two-byte count of 0.
TEST_F(PackageFileTest, EmptyRecordEndsWithAZeroCount) {
  PackageRecord empty;
  ASSERT_EQ(WritePackageFile(state_, empty, path_), 0);
  const auto bytes = ReadBytes(path_);
  // version, two empty texts, two sizes, three bytes, thirteen empty texts
  // and three option texts, then the count.
  const std::vector<std::uint8_t> expected = {
      0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // version .. package bytes
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,        // texts 7 to 17
      0, 0};
  EXPECT_EQ(bytes, expected);
  PackageRecord read;
  ASSERT_EQ(ReadPackageFile(state_, read, path_), 0);
  EXPECT_EQ(read.componentCount(), 0);
  ExpectFields(ExpectedPackageFields(empty), DecodeWithPython("apf", path_));
}

// Two copies of a zero-length component: each entry is 23 bytes ("\e" and NUL make 3, then 6, 10
// and 4), and no data follows either entry.
TEST_F(PackageFileTest, ZeroSizeComponentHasEmptySizeTextAndNoBytes) {
  WriteText(folder_ / "src" / "empty.dat", "");
  PackageRecord record;
  record.headerName = "Z";
  PackageComponent c;
  c.localPath = (folder_ / "src" / "empty.dat").string();
  c.devicePath = "\\e";
  c.componentType = kComponentAppCreated;
  record.components = {c, c};
  ASSERT_EQ(WritePackageFile(state_, record, path_), 0);
  PackageRecord read;
  ASSERT_EQ(ReadPackageFile(state_, read, path_), 0);
  ASSERT_EQ(read.componentCount(), 2);
  EXPECT_EQ(read.components[0].sizeText, "");
  EXPECT_EQ(read.components[0].fileSize, 0u);
  // Entry: "\e" NUL, six bytes, ten empty texts, four size bytes.
  const std::uint32_t firstEntry = static_cast<std::uint32_t>(ReadBytes(path_).size()) - 2 * 23;
  EXPECT_EQ(read.components[0].dataOffset, firstEntry + 23);
  EXPECT_EQ(read.components[1].dataOffset, firstEntry + 46);
  ExpectFields(ExpectedPackageFields(record), DecodeWithPython("apf", path_));
}

// A 100-character name fits its field exactly; the 150-character version is cut to 100 and the
// 300-character device path to 255.
TEST_F(PackageFileTest, LongTextsAreCutToTheirFieldsAndReadBack) {
  record_.headerName = std::string(100, 'N');
  record_.headerVersion = std::string(150, 'V');
  record_.components[0].devicePath = std::string(300, 'd');
  ASSERT_EQ(WritePackageFile(state_, record_, path_), 0);
  PackageRecord read;
  ASSERT_EQ(ReadPackageFile(state_, read, path_), 0);
  EXPECT_EQ(read.headerName, std::string(100, 'N'));
  EXPECT_EQ(read.headerVersion, std::string(100, 'V'));
  EXPECT_EQ(read.components[0].devicePath, std::string(255, 'd'));
  DecodeWithPython("apf", path_);
}

// Every text field holds its own number of characters: a text one longer
// comes back cut to exactly that many.  The widths are the format's, typed
// here rather than taken from the code that writes them.
TEST_F(PackageFileTest, EveryTextFieldKeepsItsWidthAndNoMore) {
  // Exactly one of the two member pointers is set, naming a record text or a text of the second
  // component.
  struct Field {
    const char* name;
    std::size_t width;
    std::string PackageRecord::*text = nullptr;               // a field of the record ...
    std::string PackageComponent::*component_text = nullptr;  // ... or of its second component
  };
  const Field kFields[] = {
      {"headerName", 100, &PackageRecord::headerName},
      {"headerVersion", 100, &PackageRecord::headerVersion},
      {"reservedText1", 255, &PackageRecord::reservedText1},
      {"installCommand", 255, &PackageRecord::installCommand},
      {"uninstallCommand", 255, &PackageRecord::uninstallCommand},
      {"altStorageFolder", 255, &PackageRecord::altStorageFolder},
      {"deviceList", 1999, &PackageRecord::deviceList},
      {"osList", 499, &PackageRecord::osList},
      {"packageKind", 1, &PackageRecord::packageKind},
      {"reservedText3", 199, &PackageRecord::reservedText3},
      {"reservedText4", 255, &PackageRecord::reservedText4},
      {"optionText1", 1, &PackageRecord::optionText1},
      {"optionText2", 1, &PackageRecord::optionText2},
      {"optionText3", 1, &PackageRecord::optionText3},
      {"devicePath", 255, nullptr, &PackageComponent::devicePath},
      {"componentText", 19, nullptr, &PackageComponent::componentText},
      {"optionChar1", 1, nullptr, &PackageComponent::optionChar1},
      {"optionChar7", 1, nullptr, &PackageComponent::optionChar7},
  };
  // Returns a reference, so the same lambda both sets the overlong text and reads the result back.
  auto text_of = [](PackageRecord& record, const Field& field) -> std::string& {
    return field.text != nullptr ? record.*field.text : record.components[1].*field.component_text;
  };
  // Uses EXPECT rather than ASSERT inside the lambda, so one failing field does not stop the loop
  // over the others.
  auto write_and_read = [&](const PackageRecord& record) {
    PackageRecord read;
    EXPECT_EQ(WritePackageFile(state_, record, path_), 0);
    EXPECT_EQ(ReadPackageFile(state_, read, path_), 0);
    return read;
  };
  for (const auto& field : kFields) {
    SCOPED_TRACE(field.name);
    PackageRecord record = record_;
    // Width plus one 'w' characters; for example, deviceList gets 2000 and must come back as
    // exactly 1999 'w' characters.
    text_of(record, field) = std::string(field.width + 1, 'w');
    PackageRecord read = write_and_read(record);
    // The count is checked first, because text_of reads components[1] and would index past the end
    // if the read lost entries.
    ASSERT_EQ(read.componentCount(), record.componentCount());
    const std::string got = text_of(read, field);
    EXPECT_EQ(got.size(), field.width);
    EXPECT_EQ(got.find_first_not_of('w'), std::string::npos);
  }
  // The second reserved text is written empty, whatever the record holds.
  PackageRecord record = record_;
  record.reservedText2 = "kept?";
  EXPECT_EQ(write_and_read(record).reservedText2, "");
}

// start overwrites the first bytes of a valid file; errorCode is the lastErrorCode expected
// afterwards.
struct VersionCase {
  const char* name;
  std::vector<std::uint8_t> start;
  std::int32_t status;
  long errorCode;
};

class PackageVersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(PackageVersionTest, VersionWordDecides) {
  const auto folder = ScratchFolder();
  BuilderState state;
  auto record = testing::MakeSamplePackage(folder);
  const auto path = (folder / "p.apf").string();
  ASSERT_EQ(WritePackageFile(state, record, path), 0);
  auto bytes = ReadBytes(path);
  // Only the leading version word changes; the rest stays a valid sample package with four
  // entries.
  std::copy(GetParam().start.begin(), GetParam().start.end(), bytes.begin());
  PackageRecord read;
  // Starts the code at 0, so the expected 0 for the accepted versions holds only if a successful
  // read leaves the code alone.
  state.lastErrorCode = 0;
  EXPECT_EQ(ReadFromBytes(state, read, bytes), GetParam().status);
  EXPECT_EQ(state.lastErrorCode, GetParam().errorCode);
  if (GetParam().status == 0) {
    EXPECT_EQ(read.componentCount(), 4);
  }
  testing::DecodeEveryPackageIn(folder);
}

// Versions 0, 2 and 3 read alike; 4 is refused with code 4. Bytes 0x01, 0x03 give code 0x103
// (259), which shows the word is read high byte first.
INSTANTIATE_TEST_SUITE_P(
    Versions, PackageVersionTest,
    ::testing::Values(VersionCase{"Three", {0, 3}, 0, 0},
                      VersionCase{"TwoReadsAlike", {0, 2}, 0, 0},
                      VersionCase{"ZeroReadsAlike", {0, 0}, 0, 0},
                      VersionCase{"FourRefused", {0, 4}, kStatusVersionTooNew, 4},
                      VersionCase{"HighByteRefused", {0x01, 0x03}, kStatusVersionTooNew, 0x103}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Every proper prefix, from zero bytes up to one short of the whole file, must fail with
// kStatusReadFailed and name the input.
TEST_F(PackageFileTest, EveryCutOfAPackageFileIsRefusedWithThree) {
  ASSERT_EQ(WritePackageFile(state_, record_, path_), 0);
  const auto bytes = ReadBytes(path_);
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + length);
    PackageRecord read;
    ASSERT_EQ(ReadFromBytes(state_, read, cut), kStatusReadFailed) << "cut at " << length;
    EXPECT_EQ(state_.lastErrorText, "mem.apf");
  }
}

TEST_F(PackageFileTest, OverlongTextsAndTooManyEntriesAreRefused) {
  // A name of 101 characters without its NUL in reach.
  std::vector<std::uint8_t> bytes = {0, 3};
  bytes.insert(bytes.end(), 101, 'n');
  bytes.push_back(0);
  PackageRecord read;
  EXPECT_EQ(ReadFromBytes(state_, read, bytes), kStatusReadFailed);

  PackageRecord empty;
  ASSERT_EQ(WritePackageFile(state_, empty, path_), 0);
  bytes = ReadBytes(path_);
  // The count is the last two bytes of an empty-record file; 0 and 201 set it to 201, which the
  // reader refuses.
  bytes[bytes.size() - 2] = 0;
  bytes[bytes.size() - 1] = 201;
  EXPECT_EQ(ReadFromBytes(state_, read, bytes), kStatusReadFailed);
}

// Removing the final byte cuts the last component's data short by one.
TEST_F(PackageFileTest, LastComponentBytesPastTheEndAreRefused) {
  ASSERT_EQ(WritePackageFile(state_, record_, path_), 0);
  auto bytes = ReadBytes(path_);
  bytes.pop_back();
  PackageRecord read;
  EXPECT_EQ(ReadFromBytes(state_, read, bytes), kStatusReadFailed);
  // The four entries read before the failure stay in the record; a failed read does not clear it.
  EXPECT_EQ(read.componentCount(), 4) << "the record stays partly filled";
}

TEST_F(PackageFileTest, MoreEntriesThanAReaderTakesAreNotWritten) {
  // 199 copies of the first component. With packageKind "1" the two added scripts make 201
  // entries, which is refused; 199 entries alone write.
  record_.components.resize(199, record_.components[0]);
  record_.packageKind = "1";  // two scripts make 201 entries
  EXPECT_EQ(WritePackageFile(state_, record_, path_), kStatusWriteFailed);
  // A refused write leaves no package file at the target path.
  EXPECT_FALSE(std::filesystem::exists(path_));
  record_.packageKind.clear();
  EXPECT_EQ(WritePackageFile(state_, record_, path_), 0);
}

// The missing folder is not created; both the write and the read report kStatusOpenFailed.
TEST_F(PackageFileTest, MissingFolderGivesOneAndCreatesNothing) {
  const auto path = (folder_ / "missing" / "Pkg1.apf").string();
  EXPECT_EQ(WritePackageFile(state_, record_, path), kStatusOpenFailed);
  EXPECT_EQ(state_.lastErrorText, path);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "missing"));
  PackageRecord read;
  EXPECT_EQ(ReadPackageFile(state_, read, path), kStatusOpenFailed);
}

// Carries the record and path through the void pointer given to RunWithFileSizeLimit.
struct WriteContext {
  PackageRecord record;
  std::string path;
};

// A 64 KiB image cannot fit under a 20000-byte file size limit, so the write must fail partway
// through.
TEST_F(PackageFileTest, FullDiskGivesTwoAndLeavesNoFile) {
  testing::WritePattern(folder_ / "src" / "big.bin", 64 * 1024, 3);
  PackageComponent big;
  big.localPath = (folder_ / "src" / "big.bin").string();
  big.devicePath = "big.bin";
  big.componentType = kComponentPartitionImage;
  big.fileSize = 64 * 1024;
  record_.components.push_back(big);
  WriteContext context{record_, path_};
  const int result = testing::RunWithFileSizeLimit(
      20000,
      [](void* argument) {
        auto& c = *static_cast<WriteContext*>(argument);
        BuilderState state;
        const auto status = WritePackageFile(state, c.record, c.path);
        // Returns 0 only when the write failed with kStatusWriteFailed and named the package path.
        return (status == kStatusWriteFailed && state.lastErrorText == c.path) ? 0 : 1;
      },
      &context);
  EXPECT_EQ(result, 0);
  // The partly written package is gone after the failure.
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(PackageFileTest, ShrunkOrMissingSourceIsReportedWithItsPath) {
  // A source shorter than its recorded size gives kStatusReadFailed with the source path; a
  // missing source gives kStatusOpenFailed. Neither leaves a package file behind.
  record_.components[1].fileSize += 1;  // the file shrank since its size was taken
  EXPECT_EQ(WritePackageFile(state_, record_, path_), kStatusReadFailed);
  EXPECT_EQ(state_.lastErrorText, record_.components[1].localPath);
  EXPECT_FALSE(std::filesystem::exists(path_));

  record_.components[1].fileSize -= 1;
  record_.components[2].localPath = (folder_ / "gone.dll").string();
  EXPECT_EQ(WritePackageFile(state_, record_, path_), kStatusOpenFailed);
  EXPECT_EQ(state_.lastErrorText, record_.components[2].localPath);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// packageKind "1" adds two scripts after the components. Components without a device path go into
// the install folder, and a set device path is kept. The install command is replaced by a BATCH
// line that runs the install script.
TEST_F(PackageFileTest, PackageKindOneAddsInstallAndUninstallScripts) {
  WriteText(folder_ / "src" / "App.CAB", "cab");
  WriteText(folder_ / "src" / "data.blob", "blob");
  PackageRecord record;
  record.headerName = "Pkg1";
  record.packageKind = "1";
  record.installCommand = "\\windows\\run.exe";
  record.uninstallCommand = "\\windows\\stop.exe";
  for (const char* file : {"App.CAB", "data.blob"}) {
    PackageComponent c;
    c.localPath = (folder_ / "src" / file).string();
    c.fileSize = static_cast<std::uint32_t>(std::filesystem::file_size(c.localPath));
    record.components.push_back(c);
  }
  record.components[1].devicePath = "\\kept\\data.blob";
  ASSERT_EQ(WritePackageFile(state_, record, path_), 0);

  // The decoder's texts show each backslash doubled, while the record read back holds single ones.
  const auto decoded = DecodeWithPython("apf", path_);
  EXPECT_EQ(decoded.at("count"), "4");
  EXPECT_EQ(decoded.at("installCommand"), "BATCH %default_dir%veltrak\\\\install\\\\Pkg1.install");
  EXPECT_EQ(decoded.at("c0.devicePath"), "%default_dir%veltrak\\\\install\\\\App.CAB");
  EXPECT_EQ(decoded.at("c1.devicePath"), "\\\\kept\\\\data.blob");
  EXPECT_EQ(decoded.at("c2.devicePath"), "%default_dir%veltrak\\\\install\\\\Pkg1.install");
  EXPECT_EQ(decoded.at("c3.devicePath"), "%default_dir%veltrak\\\\install\\\\Pkg1.uninstall");

  PackageRecord read;
  ASSERT_EQ(ReadPackageFile(state_, read, path_), 0);
  EXPECT_EQ(read.uninstallCommand, "BATCH %default_dir%veltrak\\install\\Pkg1.uninstall");
  const auto bytes = ReadBytes(path_);
  auto script = [&](std::size_t i) {
    const auto& c = read.components[i];
    return std::string(bytes.begin() + c.dataOffset, bytes.begin() + c.dataOffset + c.fileSize);
  };
  // The install script runs cab_setup for the .CAB, frclient -i for other files, then the original
  // install command. The uninstall script runs the uninstall command first, then removes the same
  // files in the same order.
  EXPECT_EQ(script(2),
            "\\windows\\cab_setup.exe %default_dir%veltrak\\install\\App.CAB\r\n"
            "\\windows\\frclient.exe -i%default_dir%veltrak\\install\\data.blob\r\n"
            "\\windows\\run.exe\r\n");
  EXPECT_EQ(script(3),
            "\\windows\\stop.exe\r\n"
            "\\windows\\cab_remove.exe %default_dir%veltrak\\install\\App.CAB\r\n"
            "\\windows\\frclient.exe -u%default_dir%veltrak\\install\\data.blob\r\n");
  // The generated script gets a date text even though it has no source file.
  EXPECT_NE(read.components[2].dateText, "");
}

}  // namespace
}  // namespace builder::core
