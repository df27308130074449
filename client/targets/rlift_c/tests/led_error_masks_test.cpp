// The lights a failure blinks in rlift-c's job, by where the job failed, as
// the failure table of the build gives them.
#include "client/targets/rlift_c/led_error_masks.h"

#include <gtest/gtest.h>

#include <string>

namespace client::targets::rlift_c {
namespace {

struct MaskCase {
  const char* name;
  JobFailure where;
  int mask;
};

class LedMaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(LedMaskTest, FailureBlinksItsLights) {
  EXPECT_EQ(LedMaskFor(GetParam().where), GetParam().mask);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, LedMaskTest,
    ::testing::Values(MaskCase{"server_not_reached_or_login_refused", JobFailure::kConnection, 1},
                      MaskCase{"flash_buffer_or_archive_room", JobFailure::kBuffer, 4},
                      MaskCase{"package_not_installed", JobFailure::kPackageMissing, 7},
                      MaskCase{"file_not_on_server", JobFailure::kFileAccess, 7},
                      MaskCase{"actual_size", JobFailure::kActualSize, 7},
                      MaskCase{"archive_not_installed", JobFailure::kArchive, 7},
                      MaskCase{"not_applied", JobFailure::kUpdating, 7},
                      // A broken transfer: the watcher shows the LED error.
                      MaskCase{"transfer_broken", JobFailure::kLoading, 0}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace client::targets::rlift_c
