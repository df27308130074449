// A TLS data connection that goes silent in the middle of an image, in the
// job of each build: the fetch fails with -813 and keeps where it stopped,
// the automatic retry fetches the rest and the image is flashed whole.  The
// server is vsftpd over TLS; the silence is made on the terminal's side of
// the socket after a megabyte, and reported as the read's time-out.
#include <gtest/gtest.h>

#include <cstring>

#include "client/targets/reference_profile.h"
#include "client/targets/rlift_b/profile.h"
#include "client/targets/rlift_e/profile.h"
#include "client/targets/tests/tls_stall_fixture.h"

namespace client::core {
namespace {

namespace targets = client::targets;

class TlsStallTest : public testing::TlsStallFixture,
                     public ::testing::WithParamInterface<const targets::Profile*> {
 protected:
  TlsStallTest() : TlsStallFixture("tls-stall") {}
};

TEST_P(TlsStallTest, TheRetryResumesAndTheImageIsWhole) {
  profile_ = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartServer());
  NetSettings settings = StallSettings();
  testing::RecordingStatus status;
  testing::RecordingBoxes boxes;
  ServerTransfer transfer(sockets_, clock_, device_->files(), status, boxes, settings);
  transfer_for_job_ = &transfer;
  StartWith(L"-pPKG -d/pkgs -y1 -z1");
  EXPECT_EQ(WaitForEndWhileTheServerWorks(), 0) << trace_.Joined();
  EXPECT_EQ(sockets_.stalls_fired(), 1);
  EXPECT_EQ(job_->remainingRetries(), 0) << "one automatic retry";
  EXPECT_NE(trace_.Joined().find("no data within the time-out"), std::string::npos)
      << trace_.Joined();
  ASSERT_EQ(back_end_->updates().size(), 1u);
  EXPECT_EQ(back_end_->updates()[0].size, image_.size());
  std::string bytes = image_;
  common::LARGE_BUFFER_ENTRY table[2] = {{bytes.data(), static_cast<std::uint32_t>(bytes.size())},
                                         {nullptr, 0}};
  common::LARGE_BUFFER_INFO info{static_cast<std::uint32_t>(bytes.size()), table};
  common::FLASH_UPDATE_REQUEST request{0, 0, 0, &info};
  EXPECT_EQ(back_end_->updates()[0].sha256,
            platform::device::terminal::HashRequestImage(request).value_or(""))
      << "the resumed image is flashed whole";
  EXPECT_TRUE(boxes.shown.empty());
}

INSTANTIATE_TEST_SUITE_P(Builds, TlsStallTest,
                         ::testing::Values(&targets::kRliftB, &targets::kRliftE),
                         [](const auto& test_case) {
                           std::string name(test_case.param->name.value);
                           return name.replace(name.find('-'), 1, "_");
                         });

}  // namespace
}  // namespace client::core
