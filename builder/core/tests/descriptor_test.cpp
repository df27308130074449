/*
 * These tests check the descriptor writer against a stored reference file and against an
 * independent Python decoder. The fixture builds a sample package file, reads it back into a
 * PackageRecord and gives each component a server path before any descriptor is written. The tests
 * then check totals, component types, per-component bytes and the error codes for a missing folder
 * or a full disk. TearDown runs the decoder over every package left in the scratch folder.
 */
#include "builder/core/descriptor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "builder/core/package_file.h"
#include "builder/core/tests/sample_package.h"
#include "builder/core/tests/test_support.h"

namespace builder::core {
namespace {

using testing::DecodeWithPython;
using testing::ReadBytes;
using testing::ScratchFolder;

class DescriptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = ScratchFolder();
    // As the deployment does: write the package file, read it back, give
    // each component its server path, then describe it.
    const auto apf = (folder_ / "Pkg1.apf").string();
    ASSERT_EQ(WritePackageFile(state_, testing::MakeSamplePackage(folder_ / "src"), apf), 0);
    ASSERT_EQ(ReadPackageFile(state_, record_, apf), 0);
    // The server path is "Pkg1/" plus the text after the last backslash of the device path, so a
    // device path ending in rlift-f.exe gives "Pkg1/rlift-f.exe". With no backslash, rfind gives
    // npos, npos + 1 wraps to 0, and the whole device path is used.
    for (auto& component : record_.components) {
      component.serverPath =
          "Pkg1/" + component.devicePath.substr(component.devicePath.rfind('\\') + 1);
    }
    path_ = (folder_ / "Pkg1.apd").string();
  }
  void TearDown() override { testing::DecodeEveryPackageIn(folder_); }
  std::filesystem::path folder_;
  BuilderState state_;
  PackageRecord record_;
  std::string path_;
};

TEST_F(DescriptorTest, SampleDescriptorMatchesTheGoldenFileAndTheDecoder) {
  ASSERT_EQ(WriteDescriptor(state_, record_, path_), 0);
  const auto golden = std::filesystem::path(std::getenv("ROMLIFT_SOURCE_DIR")) / "builder" /
                      "core" / "tests" / "golden" / "sample.apd";
  // With ROMLIFT_UPDATE_GOLDEN set, the fresh output overwrites the reference first, so the byte
  // comparison below passes by construction and only the decoder checks still test anything.
  if (std::getenv("ROMLIFT_UPDATE_GOLDEN") != nullptr) {
    std::filesystem::copy_file(path_, golden, std::filesystem::copy_options::overwrite_existing);
  }
  EXPECT_EQ(ReadBytes(path_), ReadBytes(golden));

  const auto d = DecodeWithPython("apd", path_);
  EXPECT_EQ(d.at("headerVersion"), "1.0");
  EXPECT_EQ(d.at("totalSize"), std::to_string(record_.totalSize));
  EXPECT_EQ(d.at("packageBytes"), "0,0,1,0,1");
  EXPECT_EQ(d.at("installCommand"), "\\\\windows\\\\rlift-f -pPkg1     -y5 -z10 -q\"\\\\temp\" ");
  EXPECT_EQ(d.at("count"), "3") << "the partition image is left out";
  EXPECT_EQ(d.at("e0.serverPath"), "Pkg1/rlift-f.exe");
  EXPECT_EQ(d.at("e0.devicePath"), "\\\\windows\\\\rlift-f.exe");
  EXPECT_EQ(d.at("e0.texts"), "|11142023221320|10|||||||");
  EXPECT_EQ(d.at("e1.texts"), "||132|||||||") << "generation's files carry no date";
  EXPECT_EQ(d.at("e2.devicePath"), "\\\\Temp\\\\RomScribe.dll");
  EXPECT_EQ(d.at("deviceReadable"), "1");
}

// totalSize and extraSize are copied into an empty record, and expected is the decoded totalSize.
struct TotalCase {
  const char* name;
  std::uint32_t totalSize;
  std::uint32_t extraSize;
  std::uint32_t expected;
};

class DescriptorTotalTest : public ::testing::TestWithParam<TotalCase> {};

TEST_P(DescriptorTotalTest, TotalIsSizePlusExtraOrZeroWhenUnknown) {
  BuilderState state;
  PackageRecord record;
  record.totalSize = GetParam().totalSize;
  record.extraSize = GetParam().extraSize;
  const auto path = (ScratchFolder() / "t.apd").string();
  ASSERT_EQ(WriteDescriptor(state, record, path), 0);
  EXPECT_EQ(DecodeWithPython("apd", path).at("totalSize"), std::to_string(GetParam().expected));
}

// UnknownExtra shows that an extra size of all ones writes a total of 0. WrapsModulo32Bits traces
// 0xFFFFFFF0 + 0x20 = 0x100000010, which is kept to 32 bits as 0x10.
INSTANTIATE_TEST_SUITE_P(Totals, DescriptorTotalTest,
                         ::testing::Values(TotalCase{"Plain", 5000, 0, 5000},
                                           TotalCase{"WithExtra", 5000, 24, 5024},
                                           TotalCase{"UnknownExtra", 5000, 0xFFFFFFFFu, 0},
                                           TotalCase{"WrapsModulo32Bits", 0xFFFFFFF0u, 0x20, 0x10}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// Sets the type, erase mode, alternate storage and text mode of single components, then checks
// that each reaches that component's decoded type or byte list.
TEST_F(DescriptorTest, ComponentTypesAsTheAgentKnowsThem) {
  record_.components[0].componentType = kComponentDescribedAsInstalled;
  record_.components[1].componentType = kComponentAppCreated;
  record_.components[1].eraseMode = 2;
  record_.components[2].altStorage = 1;
  record_.components[2].textMode = 1;
  ASSERT_EQ(WriteDescriptor(state_, record_, path_), 0);
  const auto d = DecodeWithPython("apd", path_);
  EXPECT_EQ(d.at("e0.type"), "0");
  EXPECT_EQ(d.at("e1.type"), "2");
  EXPECT_EQ(d.at("e1.bytes"), "2,0,0,0,0");
  EXPECT_EQ(d.at("e2.bytes"), "0,1,0,0,1");
}

TEST_F(DescriptorTest, MissingFolderGivesOneAndFullDiskTwoWithoutAFile) {
  const auto missing = (folder_ / "missing" / "Pkg1.apd").string();
  EXPECT_EQ(WriteDescriptor(state_, record_, missing), kStatusOpenFailed);
  EXPECT_EQ(state_.lastErrorText, missing);

  // The callback is a lambda with no captures passed through a void pointer, so the record and
  // path travel in this struct.
  struct Context {
    PackageRecord record;
    std::string path;
  } context{record_, path_};
  // The callback returns 0 only when the write reports kStatusWriteFailed and names the path in
  // lastErrorText. It returns 1 otherwise, so a single code carries both checks out of the
  // size-limited run.
  const int result = testing::RunWithFileSizeLimit(
      60,
      [](void* argument) {
        auto& c = *static_cast<Context*>(argument);
        BuilderState state;
        return WriteDescriptor(state, c.record, c.path) == kStatusWriteFailed &&
                       state.lastErrorText == c.path
                   ? 0
                   : 1;
      },
      &context);
  EXPECT_EQ(result, 0);
  // A write that fails partway must leave no descriptor file behind.
  EXPECT_FALSE(std::filesystem::exists(path_));
}

}  // namespace
}  // namespace builder::core
