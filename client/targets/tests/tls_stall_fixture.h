// A job whose image comes from vsftpd over TLS and whose data connection
// goes silent on the terminal's side after a megabyte: the package PKG with
// one 3 MiB image in the server's "pkgs" folder, the terminal trusting the
// server's CA and pointed at it, and sockets that make the silence.  The
// sockets report the silence as a time-out at once, so the transfers keep
// the terminal's own time-outs: every other wait ends when the server sends,
// however slowly a busy machine lets it (vsftpd has been seen to take four
// seconds to greet).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "client/job/tests/job_fixture.h"
#include "client/net/ftp_transfer.h"
#include "client/net/tests/net_test_support.h"
#include "client/net/tests/tls_peers.h"
#include "platform/device/net/faults.h"
#include "platform/device/terminal/cert_stores.h"

namespace client::core::testing {

class TlsStallFixture : public JobFixture {
 protected:
  explicit TlsStallFixture(std::string work_name) : work_name_(std::move(work_name)) {}

  void SetUp() override {
    JobFixture::SetUp();
    work_ = MakeTempFolder(work_name_);
    root_ = work_ / "root";
    std::filesystem::create_directories(root_ / "pkgs");
    // vsftpd refuses a root folder its anonymous user may write to.
    for (const auto& path : {work_, root_, root_ / "pkgs"}) {
      std::filesystem::permissions(
          path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                    std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                    std::filesystem::perms::others_exec);
    }
    WriteBytes(root_ / "pkgs" / "nk.bin", image_);
  }

  // Starts vsftpd over TLS with a certificate of a new CA, which the
  // terminal's Root store then holds, and points the terminal's agent
  // settings at it; the package lists the image as type 0.
  void StartServer() {
    pki_ = std::make_unique<TestPki>(work_ / "pki");
    server_ = std::make_unique<VsftpdTls>(
        root_, work_ / "vsftpd",
        VsftpdTlsOptions{pki_->Path("server.pem"), pki_->Path("server.key"), {}});
    ASSERT_TRUE(server_->ready());
    std::string error;
    ASSERT_TRUE(platform::device::terminal::CertificateStores(folder_).AddRoot(pki_->Path("ca.pem"),
                                                                               &error))
        << error;
    auto& registry = device_->registry();
    const std::wstring key = L"HKLM\\SOFTWARE\\VELTRAK";
    ASSERT_TRUE(registry.SetString(key, L"SERVERIP", L"127.0.0.1"));
    ASSERT_TRUE(registry.SetString(key, L"FTPPORT", std::to_wstring(server_->port())));
    ASSERT_TRUE(registry.SetString(key, L"FTPUSER", L"anonymous"));
    ASSERT_TRUE(registry.SetString(key, L"FTPPASSWORD", L"pw"));
    ASSERT_TRUE(registry.SetString(key, L"FTPS", L"1"));
    ASSERT_TRUE(registry.SetString(key, L"PASSIVEMODE", L"1"));
    WriteFile(L"\\windows\\PKG.txt", "-t0 -fnk.bin -s" + std::to_string(image_.size()) + "\r\n");
    platform::device::net::FaultPlan plan;
    plan.control_port = server_->port();
    plan.stall_after = 1024 * 1024;
    sockets_.SetPlan(plan);
  }

  // The job's exit code once it ends.  The test waits for the end as long as
  // the server or the job still does something: the guard against a job that
  // hangs counts a minute in which neither vsftpd's log nor the job's trace
  // grew, as long as the terminal's TLS time-out, not the time since the
  // start (on a busy machine a vsftpd session has been seen to sit twenty
  // seconds between two replies and still serve the image whole).
  int WaitForEndWhileTheServerWorks() {
    const auto server_log = work_ / "vsftpd" / "vsftpd.log";
    auto activity = [&] {
      std::error_code ec;
      const auto logged = std::filesystem::file_size(server_log, ec);
      return std::pair(ec ? 0 : logged, trace_.lines().size());
    };
    auto last = activity();
    auto quiet_since = std::chrono::steady_clock::now();
    while (!done_.load() &&
           std::chrono::steady_clock::now() - quiet_since < std::chrono::minutes(1)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (const auto now = activity(); now != last) {
        last = now;
        quiet_since = std::chrono::steady_clock::now();
      }
    }
    return WaitForEnd();
  }

  // The transfer settings of the build's profile; replies and reads wait as
  // long as on a terminal.
  NetSettings StallSettings() {
    NetSettings settings;
    settings.fetch_pause = std::chrono::milliseconds(0);
    settings.variant = profile_->net;
    settings.tls.certificate_stores = folder_;
    settings.tls.trace = [this](std::string_view line) { trace_.Line(line); };
    return settings;
  }

  std::string work_name_;
  std::filesystem::path work_;
  std::filesystem::path root_;
  const std::string image_ = PatternBytes(3 * 1024 * 1024 + 17, 9);
  std::unique_ptr<TestPki> pki_;
  std::unique_ptr<VsftpdTls> server_;
  platform::device::net::PosixSockets posix_;
  platform::device::net::FaultInjectingSockets sockets_{posix_};
};

}  // namespace client::core::testing
