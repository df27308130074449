/*
 * Checks the byte-order helpers, the mapping from a type code to a region mask and on to download
 * types, how warnings promote a post-update action, and the exact range of stream-driver warning
 * codes. Each is checked against fixed expected values, and the download types are checked over a
 * table of type codes.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "common/byte_order.h"
#include "common/flash_update.h"
#include "common/partition.h"

namespace common {
namespace {

TEST(ByteOrder, BigAndLittleEndianPlaceBytesAsTheFormatsExpect) {
  std::array<std::uint8_t, 4> be{};
  PutU32BE(be.data(), 0x12345678u);
  EXPECT_EQ(be, (std::array<std::uint8_t, 4>{0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(GetU32BE(be.data()), 0x12345678u);
  PutU16BE(be.data(), 0xBEEF);
  EXPECT_EQ(be[0], 0xBE);
  EXPECT_EQ(be[1], 0xEF);
  EXPECT_EQ(GetU16BE(be.data()), 0xBEEF);

  std::array<std::uint8_t, 4> le{};
  PutU32LE(le.data(), 0x12345678u);
  EXPECT_EQ(le, (std::array<std::uint8_t, 4>{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(GetU32LE(le.data()), 0x12345678u);
  PutU16LE(le.data(), 0xBEEF);
  EXPECT_EQ(GetU16LE(le.data()), 0xBEEF);
  // High bits must not be sign-extended on the way back.
  PutU32BE(be.data(), 0xFFFFFFFEu);
  EXPECT_EQ(GetU32BE(be.data()), 0xFFFFFFFEu);
  PutU32LE(le.data(), 0x80000001u);
  EXPECT_EQ(GetU32LE(le.data()), 0x80000001u);
}

// One table row: a type code, the region mask it must give, and the download types that mask must
// give.
struct DownloadCase {
  std::int32_t type_code;
  std::uint32_t mask;
  std::uint32_t download_types;
};

class DownloadTypes : public testing::TestWithParam<DownloadCase> {};

TEST_P(DownloadTypes, FollowFromTheRegionMask) {
  const DownloadCase& c = GetParam();
  EXPECT_EQ(RegionMask(c.type_code), c.mask);
  EXPECT_EQ(GetDownloadTypes(c.mask), c.download_types);
}

// Codes 0 to 7 and 15 give the mask 1 << code, while 99 and -1 give 0. Masks 1 and 2 give 5, 4
// gives 2, 8 gives 1, 16 and 32 give 7, and every other mask here, 0 included, gives 2.
INSTANTIATE_TEST_SUITE_P(
    ByTypeCode, DownloadTypes,
    testing::Values(DownloadCase{0, 1, 5}, DownloadCase{1, 2, 5}, DownloadCase{2, 4, 2},
                    DownloadCase{3, 8, 1}, DownloadCase{4, 16, 7}, DownloadCase{5, 32, 7},
                    DownloadCase{6, 64, 2}, DownloadCase{7, 128, 2}, DownloadCase{15, 0x8000, 2},
                    DownloadCase{99, 0, 2}, DownloadCase{-1, 0, 2}),
    [](const testing::TestParamInfo<DownloadCase>& case_info) {
      // GoogleTest parameter names allow only letters, digits and underscores, so -1 is named
      // "TypeMinus1" rather than "Type-1".
      const std::int32_t code = case_info.param.type_code;
      return code < 0 ? "TypeMinus" + std::to_string(-code) : "Type" + std::to_string(code);
    });

// No action and any boot deferred to the end become an immediate boot of the same kind, with no
// action becoming a warm one; immediate boots stay as they are.
TEST(PostUpdateAction, WarningsMakeDeferredBootsImmediate) {
  EXPECT_EQ(PromoteActionForWarnings(kActionNone), kActionWarmBootNow);
  EXPECT_EQ(PromoteActionForWarnings(kActionWarmBootAtEnd), kActionWarmBootNow);
  EXPECT_EQ(PromoteActionForWarnings(kActionColdBootAtEnd), kActionColdBootNow);
  EXPECT_EQ(PromoteActionForWarnings(kActionWarmBootNow), kActionWarmBootNow);
  EXPECT_EQ(PromoteActionForWarnings(kActionColdBootNow), kActionColdBootNow);
}

// -100 and -105 are the codes just outside the range, so both ends of -101..-104 are pinned.
TEST(FlashStatus, StreamDriverWarningsAreExactlyMinus101ToMinus104) {
  EXPECT_FALSE(IsStreamDriverWarning(-100));
  EXPECT_TRUE(IsStreamDriverWarning(-101));
  EXPECT_TRUE(IsStreamDriverWarning(-104));
  EXPECT_FALSE(IsStreamDriverWarning(-105));
  EXPECT_FALSE(IsStreamDriverWarning(0));
  EXPECT_FALSE(IsStreamDriverWarning(1));
}

}  // namespace
}  // namespace common
