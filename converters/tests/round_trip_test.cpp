// Whole images through the converters and back, and through the peers that
// read the same formats.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "converters/testing/program_runner.h"

namespace converters {
namespace {

using testing::ReadFile;
using testing::RunProgram;
using testing::RunResult;
using testing::TempDir;
using testing::WriteFile;

// One image size; name becomes the test's suffix.
struct SizeCase {
  std::string name;
  std::size_t size;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class RoundTrip : public ::testing::TestWithParam<SizeCase> {
 protected:
  void SetUp() override {
    // Seeding with the size gives each case its own data, the same on every run.
    data_ = testing::MixedImage(GetParam().size, static_cast<std::uint32_t>(GetParam().size));
    WriteFile(dir_ / "in.raw", data_);
    const RunResult result =
        RunProgram(testing::Converter("raw2rec"), {"-p", "0x1d", "in.raw", "in.hex"}, dir_.path());
    ASSERT_EQ(result.exit_code, 0) << result.output;
  }
  TempDir dir_;
  std::vector<std::uint8_t> data_;
};

TEST_P(RoundTrip, RecordTextBackToRaw) {
  const RunResult result =
      RunProgram(testing::Converter("rec2raw"), {"in.hex", "out.raw"}, dir_.path());
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // Comparing with == inside EXPECT_TRUE prints no image contents on a mismatch, which matters at
  // 64 MiB.
  EXPECT_TRUE(ReadFile(dir_ / "out.raw") == data_);
}

TEST_P(RoundTrip, CeImageReadBySrecord) {
  const std::string srec_cat = testing::FindOnPath("srec_cat");
  ASSERT_FALSE(srec_cat.empty()) << "srec_cat (srecord) is needed";
  // Placed above 0: srecord takes a record at address 0 for the end record.
  RunResult result = RunProgram(testing::Converter("rec2img"),
                                {"-o", "0x80000", "in.hex", "out.bin"}, dir_.path());
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // srec_cat reads out.bin as msbin, shifts it back by 0x80000 so it starts at 0, and writes plain
  // binary.
  result = RunProgram(srec_cat,
                      {"out.bin", "-msbin", "-offset", "-0x80000", "-o", "back.raw", "-binary"},
                      dir_.path());
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // Any text from srec_cat, even with exit 0, fails the test.
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(ReadFile(dir_ / "back.raw") == data_);
}

// Sizes are 0, 1, ten bytes past 64 KiB, 2 MiB and 64 << 20 = 0x4000000 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, RoundTrip,
                         ::testing::Values(SizeCase{"Empty", 0}, SizeCase{"OneByte", 1},
                                           SizeCase{"PastOneSegment", 0x10000 + 10},
                                           SizeCase{"TwoMegabytes", 0x200000},
                                           SizeCase{"SixtyFourMegabytes", 64u << 20}),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace converters
