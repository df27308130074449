/*
 * Tests for the helper tools: reading a descriptor file, extracting component bytes from a package
 * file to local paths, checking and deleting those files, converting device and OS name lists to
 * codes, and writing and reading listing files. The descriptor test reads a golden file found
 * through ROMLIFT_SOURCE_DIR, while the others build a sample package in a scratch folder. The
 * extract test expects ReadPackageFile to fill in data offsets before ExtractComponentFiles runs.
 * The listing test patches the version byte to reach the older-version and too-new paths.
 */
#include "builder/core/package_tools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "builder/core/tests/sample_package.h"
#include "builder/core/tests/test_support.h"

namespace builder::core {
namespace {

using testing::ReadBytes;
using testing::ReadText;
using testing::ScratchFolder;

std::filesystem::path Golden(const char* name) {
  return std::filesystem::path(std::getenv("ROMLIFT_SOURCE_DIR")) / "builder" / "core" / "tests" /
         "golden" / name;
}

// The descriptor gives the install command with its inner blanks and trailing blank kept. Dropping
// the last byte makes the stream read fail, and a missing file fails to open.
TEST(PackageTools, ReadDescriptorGivesBackWhatWasDescribed) {
  BuilderState state;
  PackageRecord record;
  ASSERT_EQ(ReadDescriptor(state, record, Golden("sample.apd").string()), 0);
  EXPECT_EQ(record.headerVersion, "1.0");
  EXPECT_EQ(record.totalSize, 152u);
  EXPECT_EQ(record.packageType, 1);
  EXPECT_EQ(record.installCommand, "\\windows\\rlift-f -pPkg1     -y5 -z10 -q\"\\temp\" ");
  ASSERT_EQ(record.componentCount(), 3);
  EXPECT_EQ(record.components[0].serverPath, "Pkg1/rlift-f.exe");
  EXPECT_EQ(record.components[0].devicePath, "\\windows\\rlift-f.exe");
  EXPECT_EQ(record.components[0].dateText, "11142023221320");
  EXPECT_EQ(record.components[2].sizeText, "10");

  auto bytes = ReadBytes(Golden("sample.apd"));
  bytes.pop_back();
  MemoryInput cut(bytes);
  EXPECT_EQ(ReadDescriptorStream(state, record, cut, "cut.apd"), kStatusReadFailed);
  EXPECT_EQ(ReadDescriptor(state, record, "/nonexistent/x.apd"), kStatusOpenFailed);
}

// Extraction needs the offsets from ReadPackageFile and local paths set by the caller; components
// of type kComponentAppCreated get no file.
TEST(PackageTools, ExtractCopiesInstalledFilesAndImagesOut) {
  const auto folder = ScratchFolder();
  BuilderState state;
  const auto original = testing::MakeSamplePackage(folder / "src");
  const auto apf = (folder / "Pkg1.apf").string();
  ASSERT_EQ(WritePackageFile(state, original, apf), 0);
  PackageRecord record;
  ASSERT_EQ(ReadPackageFile(state, record, apf), 0);
  EXPECT_FALSE(IsNotVersion3(record));
  std::filesystem::create_directories(folder / "out");
  for (std::size_t i = 0; i < record.components.size(); ++i) {
    record.components[i].localPath = (folder / "out" / ("c" + std::to_string(i))).string();
  }
  record.components[1].componentType = kComponentAppCreated;  // not transferred
  ASSERT_EQ(ExtractComponentFiles(state, record, apf), 0);
  EXPECT_EQ(ReadText(folder / "out" / "c0"), ReadText(original.components[0].localPath));
  EXPECT_EQ(ReadText(folder / "out" / "c3"), ReadText(original.components[3].localPath));
  EXPECT_FALSE(std::filesystem::exists(folder / "out" / "c1"));

  // c1 was never written, so the check stops at it with kStatusOpenFailed and names its path.
  EXPECT_EQ(CheckComponentFiles(state, record), kStatusOpenFailed);
  EXPECT_EQ(state.lastErrorText, record.components[1].localPath);
  // Deletes every extracted file, leaving the output folder empty.
  DeleteComponentFiles(record);
  EXPECT_TRUE(std::filesystem::is_empty(folder / "out"));

  // A destination in a missing folder fails to open, and the error text names that path.
  record.components[0].localPath = (folder / "missing" / "c0").string();
  EXPECT_EQ(ExtractComponentFiles(state, record, apf), kStatusOpenFailed);
  EXPECT_EQ(state.lastErrorText, record.components[0].localPath);
  testing::DecodeEveryPackageIn(folder);
}

// device picks ConvertDeviceList over ConvertOsList; expected is the converted list, which may be
// empty.
struct ListCase {
  const char* name;
  bool device;
  std::string list;
  std::string expected;
};

class ConvertListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(ConvertListTest, EarlierNamesBecomeCodes) {
  const auto& c = GetParam();
  EXPECT_EQ(c.device ? ConvertDeviceList(c.list) : ConvertOsList(c.list), c.expected);
}

// Joins count copies of name with commas and no blanks.
std::string Repeated(const char* name, int count) {
  std::string list;
  for (int i = 0; i < count; ++i) list += (i ? "," : "") + std::string(name);
  return list;
}

// A single name can expand to several codes, and an unknown name is dropped. One name too long, or
// a 51st name, empties the whole list, while 50 names are kept.
INSTANTIATE_TEST_SUITE_P(
    Lists, ConvertListTest,
    ::testing::Values(
        ListCase{"Devices", true, "Talvex KT1200,Talvex YX4470", "KT1200,KT1245,KT1283,YX4470"},
        ListCase{"UnknownDropped", true, "Other,Talvex KT6161", "KT6137,KT6161,KT6168,KT6175"},
        ListCase{"Os", false, "Windows CE 5.0,Windows Mobile 5.0", "CE5,WM5,WM5PE"},
        ListCase{"NameTooLongEmptiesTheList", false, "Windows CE 4.2,Windows Mobile 5.0 Pro", ""},
        ListCase{"FiftyNamesKept", true, Repeated("Talvex YX4470", 50), Repeated("YX4470", 50)},
        ListCase{"FiftyFirstNameEmptiesTheList", true, Repeated("Talvex YX4470", 51), ""},
        ListCase{"Empty", true, "", ""}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A listing keeps the local paths but has no version or date texts. Setting the version byte to 2
// makes the name lists read as codes, and version 4 is refused as too new.
TEST(PackageListing, RoundTripAndEarlierVersions) {
  const auto folder = ScratchFolder();
  BuilderState state;
  auto record = testing::MakeSamplePackage(folder / "src");
  record.deviceList = "Talvex KT1200";
  record.osList = "Windows CE 5.0";
  const auto path = (folder / "Pkg1.lst").string();
  ASSERT_EQ(WritePackageListing(state, record, path), 0);
  PackageRecord read;
  ASSERT_EQ(ReadPackageListing(state, read, path), 0);
  EXPECT_EQ(read.headerName, "Pkg1");
  EXPECT_EQ(read.headerVersion, "") << "a listing has no version text";
  EXPECT_EQ(read.deviceList, "Talvex KT1200");
  ASSERT_EQ(read.componentCount(), 4);
  EXPECT_EQ(read.components[0].localPath, record.components[0].localPath);
  EXPECT_EQ(read.components[0].dateText, "");
  EXPECT_EQ(read.components[3].fileSize, 17u);

  auto bytes = ReadBytes(path);
  bytes[1] = 2;
  // WriteText writes the patched bytes back as they are, so only the version byte differs.
  testing::WriteText(path, std::string(bytes.begin(), bytes.end()));
  ASSERT_EQ(ReadPackageListing(state, read, path), 0);
  EXPECT_EQ(read.deviceList, "KT1200,KT1245,KT1283");
  EXPECT_EQ(read.osList, "CE5");

  bytes[1] = 4;
  testing::WriteText(path, std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(ReadPackageListing(state, read, path), kStatusVersionTooNew);
}

}  // namespace
}  // namespace builder::core
