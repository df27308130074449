// A TLS data connection that goes silent in the middle of an image, in the
// job of each build: the fetch fails with -813 and keeps where it stopped,
// the automatic retry fetches the rest and the image is flashed whole.  The
// server is vsftpd over TLS; the silence is made on the terminal's side of
// the socket after a megabyte, and the read gives up after a short time-out
// here (60 seconds on a terminal).
#include <gtest/gtest.h>

#include <cstring>

#include "client/job/tests/job_fixture.h"
#include "client/net/ftp_transfer.h"
#include "client/net/tests/net_test_support.h"
#include "client/net/tests/tls_peers.h"
#include "client/targets/reference_profile.h"
#include "client/targets/rlift_b/profile.h"
#include "client/targets/rlift_e/profile.h"
#include "platform/device/net/faults.h"
#include "platform/device/terminal/cert_stores.h"

namespace client::core {
namespace {

namespace targets = client::targets;
using platform::device::net::FaultInjectingSockets;
using platform::device::net::FaultPlan;
using platform::device::net::PosixSockets;

class TlsStallTest : public testing::JobFixture, public ::testing::WithParamInterface<const targets::Profile*> {
 protected:
  void SetUp() override {
    JobFixture::SetUp();
    work_ = testing::MakeTempFolder("tls-stall");
    root_ = work_ / "root";
    std::filesystem::create_directories(root_ / "pkgs");
    // vsftpd refuses a root folder its anonymous user may write to.
    for (const auto& path : {work_, root_, root_ / "pkgs"}) {
      std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec |
                                             std::filesystem::perms::others_read |
                                             std::filesystem::perms::others_exec);
    }
    testing::WriteBytes(root_ / "pkgs" / "nk.bin", image_);
  }

  std::filesystem::path work_;
  std::filesystem::path root_;
  const std::string image_ = testing::PatternBytes(3 * 1024 * 1024 + 17, 9);
};

TEST_P(TlsStallTest, TheRetryResumesAndTheImageIsWhole) {
  profile_ = GetParam();
  testing::TestPki pki(work_ / "pki");
  testing::VsftpdTls server(root_, work_ / "vsftpd", {pki.Path("server.pem"), pki.Path("server.key"), {}});
  ASSERT_TRUE(server.ready());
  std::string error;
  ASSERT_TRUE(platform::device::terminal::CertificateStores(folder_).AddRoot(pki.Path("ca.pem"), &error)) << error;
  auto& registry = device_->registry();
  const std::wstring key = L"HKLM\\SOFTWARE\\VELTRAK";
  ASSERT_TRUE(registry.SetString(key, L"SERVERIP", L"127.0.0.1"));
  ASSERT_TRUE(registry.SetString(key, L"FTPPORT", std::to_wstring(server.port())));
  ASSERT_TRUE(registry.SetString(key, L"FTPUSER", L"anonymous"));
  ASSERT_TRUE(registry.SetString(key, L"FTPPASSWORD", L"pw"));
  ASSERT_TRUE(registry.SetString(key, L"FTPS", L"1"));
  ASSERT_TRUE(registry.SetString(key, L"PASSIVEMODE", L"1"));
  WriteFile(L"\\windows\\PKG.txt", "-t0 -fnk.bin -s" + std::to_string(image_.size()) + "\r\n");

  PosixSockets posix;
  FaultInjectingSockets sockets(posix);
  FaultPlan plan;
  plan.control_port = server.port();
  plan.stall_after = 1024 * 1024;
  sockets.SetPlan(plan);
  NetSettings settings;
  settings.fetch_pause = std::chrono::milliseconds(0);
  settings.receive_timeout = std::chrono::milliseconds(5000);
  settings.variant = profile_->net;
  settings.tls.certificate_stores = folder_;
  settings.tls.read_timeout = std::chrono::milliseconds(300);
  settings.tls.trace = [this](std::string_view line) { trace_.Line(line); };
  testing::RecordingStatus status;
  testing::RecordingBoxes boxes;
  ServerTransfer transfer(sockets, clock_, device_->files(), status, boxes, settings);
  transfer_for_job_ = &transfer;
  StartWith(L"-pPKG -d/pkgs -y1 -z1");
  EXPECT_EQ(WaitForEnd(), 0) << trace_.Joined();
  EXPECT_EQ(sockets.stalls_fired(), 1);
  EXPECT_EQ(job_->remainingRetries(), 0) << "one automatic retry";
  EXPECT_NE(trace_.Joined().find("no data within the time-out"), std::string::npos) << trace_.Joined();
  ASSERT_EQ(back_end_->updates().size(), 1u);
  EXPECT_EQ(back_end_->updates()[0].size, image_.size());
  std::string bytes = image_;
  common::LARGE_BUFFER_ENTRY table[2] = {{bytes.data(), static_cast<std::uint32_t>(bytes.size())}, {nullptr, 0}};
  common::LARGE_BUFFER_INFO info{static_cast<std::uint32_t>(bytes.size()), table};
  common::FLASH_UPDATE_REQUEST request{0, 0, 0, &info};
  EXPECT_EQ(back_end_->updates()[0].sha256, platform::device::terminal::HashRequestImage(request).value_or(""))
      << "the resumed image is flashed whole";
  EXPECT_TRUE(boxes.shown.empty());
}

INSTANTIATE_TEST_SUITE_P(Builds, TlsStallTest, ::testing::Values(&targets::kRliftB, &targets::kRliftE),
                         [](const auto& test_case) {
                           std::string name(test_case.param->name.value);
                           return name.replace(name.find('-'), 1, "_");
                         });

}  // namespace
}  // namespace client::core
