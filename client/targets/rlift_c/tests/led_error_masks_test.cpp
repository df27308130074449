// The lights a failed rlift-c run blinks, by its result, as the failure
// table of the build gives them.
#include "client/targets/rlift_c/led_error_masks.h"

#include <gtest/gtest.h>

#include <string>

namespace client::targets::rlift_c {
namespace {

struct MaskCase {
  const char* name;
  int result;
  int mask;
};

class LedMaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(LedMaskTest, ResultBlinksItsLights) {
  EXPECT_EQ(LedMaskForResult(GetParam().result), GetParam().mask);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, LedMaskTest,
    ::testing::Values(MaskCase{"success", 0, 0}, MaskCase{"no_control_connection", -811, 1},
                      MaskCase{"unknown_server_name", -812, 1}, MaskCase{"user_refused", -806, 1},
                      MaskCase{"password_refused", -807, 1}, MaskCase{"account_refused", -808, 1},
                      MaskCase{"binary_type_refused", -810, 1}, MaskCase{"no_tls_session", -1011, 1},
                      MaskCase{"flash_buffer", -914, 4}, MaskCase{"package_not_installed", -920, 7},
                      MaskCase{"file_not_on_server", -908, 7}, MaskCase{"actual_size", -907, 7},
                      MaskCase{"not_applied", -915, 7},
                      // A broken transfer: the watcher shows the LED error.
                      MaskCase{"transfer_broken", -813, 0}, MaskCase{"resume_refused", -850, 0},
                      // A low battery shows its own at the battery check.
                      MaskCase{"low_battery", -902, 0}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace client::targets::rlift_c
