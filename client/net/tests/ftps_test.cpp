// FTP over TLS against real servers: vsftpd (which refuses a data
// connection that does not take up the control connection's session, and
// here asks for a client certificate) in passive and active mode, pyftpdlib
// over TLS (which can show another certificate on its data connections), and
// the faults a terminal meets: a server it cannot trust, a server without
// TLS, a data connection that stalls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client/net/ftp_control.h"
#include "client/net/ftp_transfer.h"
#include "client/net/tests/net_test_support.h"
#include "client/net/tests/tls_peers.h"
#include "client/targets/reference_profile.h"
#include "platform/device/net/faults.h"
#include "platform/device/terminal/cert_stores.h"
#include "platform/device/terminal/clock.h"
#include "platform/device/terminal/file_system.h"

namespace client::core {
namespace {

namespace certs = platform::device::terminal::testing;
using platform::device::net::FaultInjectingSockets;
using platform::device::net::FaultPlan;
using platform::device::net::PosixSockets;
using platform::device::net::Sockets;
using ::testing::HasSubstr;
using testing::MakeTempFolder;
using ::testing::Not;
using testing::PatternBytes;
using testing::ReadBytes;
using testing::RecordingBoxes;
using testing::RecordingStatus;
using testing::ScriptedPeer;
using testing::ServerProcess;
using testing::TestPki;
using testing::WriteBytes;

constexpr const wchar_t* kPassword = L"pw-not-in-any-trace";

// A buffer table of one entry the image's size.
struct Buffer {
  explicit Buffer(std::size_t size)
      : bytes(size, '\0'), table{{bytes.data(), static_cast<std::uint32_t>(size)}, {nullptr, 0}} {}
  std::string bytes;
  common::LARGE_BUFFER_ENTRY table[2];
};

class Ftps : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ / "pkgs");
    std::filesystem::create_directories(terminal_ / "fs");
    WriteBytes(root_ / "pkgs" / "os.bin", image_);
    WriteBytes(root_ / "pkgs" / "app.cab", app_);
    // vsftpd refuses a root folder its anonymous user may write to.
    for (const auto& path : {folder_, root_, root_ / "pkgs"}) {
      std::filesystem::permissions(
          path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                    std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                    std::filesystem::perms::others_exec);
    }
    std::string error;
    ASSERT_TRUE(stores_.AddRoot(pki_.Path("ca.pem"), &error)) << error;
  }

  std::unique_ptr<ServerConnection> Connect(Sockets& sockets, std::uint16_t port, bool passive,
                                            int* result, bool verify = true,
                                            std::wstring_view server = L"127.0.0.1") {
    NetSettings settings;
    settings.variant = targets::kReference.net;
    settings.fetch_pause = std::chrono::milliseconds(0);
    // Replies, data connections and TLS reads wait as long as on a
    // terminal: the servers here answer, when a busy machine lets them.
    settings.tls.certificate_stores = terminal_;
    settings.tls.trace = [this](std::string_view line) { trace_ += std::string(line) + "\n"; };
    auto connection = std::make_unique<ServerConnection>(sockets, clock_, status_, settings);
    connection->set_passive(passive);
    *result = connection->ftp_connect(server, user_, kPassword, L"", port, false, true, verify);
    return connection;
  }

  // Fetches the image into a buffer, the application into a file, and
  // lists both, on one connection.
  void FetchEverything(ServerConnection& connection) {
    FtpTransfers transfers(connection, files_, boxes_);
    EXPECT_EQ(transfers.ftp_nlst(L"/pkgs/os.bin"), 1) << trace_;
    EXPECT_EQ(transfers.ftp_nlst(L"/pkgs/missing.bin"), 0) << trace_;
    Buffer buffer(image_.size());
    std::uint32_t received = 0;
    EXPECT_EQ(transfers.ftp_get_buffer(buffer.table, L"/pkgs/os.bin",
                                       static_cast<std::uint32_t>(image_.size()), &received),
              0)
        << trace_;
    EXPECT_EQ(received, image_.size());
    EXPECT_TRUE(buffer.bytes == image_);
    EXPECT_EQ(transfers.ftp_get_corvane(L"\\app.cab", L"/pkgs/app.cab",
                                        static_cast<std::uint32_t>(app_.size()), &received),
              0)
        << trace_;
    EXPECT_TRUE(ReadBytes(terminal_ / "fs" / "app.cab") == app_);
    EXPECT_TRUE(boxes_.shown.empty());
  }

  // Starts the pyftpdlib server over TLS with the server certificate, or
  // with NAME.pem on its data connections; returns its port, 0 on failure.
  std::uint16_t StartPyftpdlib(const std::string& data_certificate = "") {
    const char* script = std::getenv("FTPS_SERVER_SCRIPT");
    if (script == nullptr) return 0;
    const auto port_file = folder_ / "pyftpdlib-port";
    std::filesystem::remove(port_file);
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     script,
                                     "--root",
                                     root_.string(),
                                     "--port-file",
                                     port_file.string(),
                                     "--user",
                                     "term",
                                     "--password",
                                     "pw-not-in-any-trace",
                                     "--cert",
                                     pki_.Path("server.pem").string(),
                                     "--key",
                                     pki_.Path("server.key").string()};
    if (!data_certificate.empty()) {
      argv.insert(argv.end(), {"--data-cert", pki_.Path(data_certificate + ".pem").string(),
                               "--data-key", pki_.Path(data_certificate + ".key").string()});
    }
    pyftpdlib_ = std::make_unique<ServerProcess>(argv);
    const std::string port = pyftpdlib_->WaitForPortFile(port_file);
    return port.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(port));
  }

  std::filesystem::path folder_ = MakeTempFolder("ftps");
  std::filesystem::path root_ = folder_ / "root";
  std::filesystem::path terminal_ = folder_ / "terminal";
  TestPki pki_{folder_ / "pki"};
  platform::device::terminal::CertificateStores stores_{terminal_};
  platform::device::terminal::FileSystem files_{terminal_ / "fs"};
  platform::device::terminal::VirtualClock clock_;
  RecordingStatus status_;
  RecordingBoxes boxes_;
  PosixSockets sockets_;
  std::string trace_;
  const std::string image_ = PatternBytes(3 * 1024 * 1024 + 17, 5);
  const std::string app_ = PatternBytes(70000, 6);
  std::unique_ptr<ServerProcess> pyftpdlib_;
  std::wstring user_ = L"anonymous";
};

class VsftpdModes : public Ftps, public ::testing::WithParamInterface<bool> {};

TEST_P(VsftpdModes, FetchesEveryFileWithSessionsResumedAndAClientCertificateByIssuer) {
  // The client certificate's subject is not the user name: it goes because
  // vsftpd names its issuer.
  std::string error;
  ASSERT_TRUE(stores_.AddMy(pki_.Path("client.pem"), pki_.Path("client.key"), &error)) << error;
  testing::VsftpdTls server(
      root_, folder_ / "vsftpd",
      {pki_.Path("server.pem"), pki_.Path("server.key"), pki_.Path("client-ca.pem")});
  ASSERT_TRUE(server.ready());
  int result = -1;
  auto connection = Connect(sockets_, server.port(), GetParam(), &result);
  ASSERT_EQ(result, 0) << trace_;
  EXPECT_TRUE(connection->tls_on());
  FetchEverything(*connection);
  connection->ftp_disconnect();
  EXPECT_THAT(trace_, HasSubstr("client certificate for the server's issuers"));
  EXPECT_THAT(trace_, HasSubstr("session resumed"));
  EXPECT_THAT(trace_, Not(HasSubstr("pw-not-in-any-trace")));
}

INSTANTIATE_TEST_SUITE_P(Modes, VsftpdModes, ::testing::Values(true, false),
                         [](const auto& param_info) {
                           return param_info.param ? "Passive" : "Active";
                         });

// A second server: pyftpdlib over TLS, the log-in and every data
// connection protected, the certificate checked.
class PyftpdlibModes : public Ftps, public ::testing::WithParamInterface<bool> {};

TEST_P(PyftpdlibModes, FetchesEveryFileFromASecondServer) {
  const std::uint16_t port = StartPyftpdlib();
  ASSERT_NE(port, 0) << "the FTPS server did not start";
  user_ = L"term";
  int result = -1;
  auto connection = Connect(sockets_, port, GetParam(), &result);
  ASSERT_EQ(result, 0) << trace_;
  EXPECT_TRUE(connection->tls_on());
  FetchEverything(*connection);
  connection->ftp_disconnect();
  EXPECT_THAT(trace_, Not(HasSubstr("not checked")));
  EXPECT_THAT(trace_, Not(HasSubstr("pw-not-in-any-trace")));
}

INSTANTIATE_TEST_SUITE_P(Modes, PyftpdlibModes, ::testing::Values(true, false),
                         [](const auto& param_info) {
                           return param_info.param ? "Passive" : "Active";
                         });

// A server the terminal cannot trust gets neither the user nor the
// password; an explicit VERIFYSERVER 0 still connects, and says so.
TEST_F(Ftps, AServerThatFailsTheCheckIsRefusedBeforeTheLogIn) {
  const auto stranger = certs::TestCa::Make("Stranger CA");
  certs::CertSpec spec;
  spec.common_name = "server";
  spec.ip_addresses = {"127.0.0.1"};
  pki_.WriteIssued("untrusted", stranger, spec);
  testing::VsftpdTls server(root_, folder_ / "vsftpd",
                            {pki_.Path("untrusted.pem"), pki_.Path("untrusted.key"), {}});
  ASSERT_TRUE(server.ready());
  int result = 0;
  auto refused = Connect(sockets_, server.port(), true, &result);
  EXPECT_EQ(result, kErrTlsSetup);
  EXPECT_FALSE(refused->connected());
  EXPECT_THAT(trace_, HasSubstr("server rejected: unable to get local issuer certificate"));

  // The right CA, but the server is reached by a name its certificate does
  // not hold.
  certs::CertSpec other_name;
  other_name.common_name = "localhost";  // not looked at beside a DNS entry
  other_name.dns_names = {"ftp.example.com"};
  pki_.WriteIssued("named", pki_.ca, other_name);
  testing::VsftpdTls named(root_, folder_ / "vsftpd2",
                           {pki_.Path("named.pem"), pki_.Path("named.key"), {}});
  ASSERT_TRUE(named.ready());
  trace_.clear();
  auto misnamed = Connect(sockets_, named.port(), true, &result, true, L"localhost");
  EXPECT_EQ(result, kErrTlsSetup);
  EXPECT_THAT(trace_, HasSubstr("not for localhost"));

  trace_.clear();
  auto unchecked = Connect(sockets_, server.port(), true, &result, false);
  EXPECT_EQ(result, 0) << trace_;
  EXPECT_THAT(trace_, HasSubstr("not checked"));
  unchecked->ftp_disconnect();
  EXPECT_THAT(trace_, Not(HasSubstr("pw-not-in-any-trace")));
}

TEST_F(Ftps, AServerWithoutTlsNeverSeesTheLogIn) {
  ScriptedPeer peer([](ScriptedPeer::Session& s) {
    s.Send("220 plain server\r\n");
    s.ReadLine();
    s.Send("502 AUTH not understood\r\n");
    while (!s.ReadLine().empty()) {
    }
  });
  int result = 0;
  auto connection = Connect(sockets_, peer.port(), true, &result);
  EXPECT_EQ(result, kErrTlsSetup);
  connection.reset();
  EXPECT_THAT(peer.received(), ::testing::ElementsAre("AUTH TLS"));
}

// A data connection that goes silent mid-file is a receive error: the fetch
// keeps its resume offset and the next one picks up the rest with REST.  The
// sockets report the silence as the read's time-out at once, so the read
// keeps a time-out a slow server on a busy machine never reaches.
TEST_F(Ftps, AStalledDataConnectionIsResumedByTheNextFetch) {
  testing::VsftpdTls server(root_, folder_ / "vsftpd",
                            {pki_.Path("server.pem"), pki_.Path("server.key"), {}});
  ASSERT_TRUE(server.ready());
  FaultInjectingSockets faulty(sockets_);
  FaultPlan plan;
  plan.control_port = server.port();
  plan.stall_after = 1024 * 1024;
  faulty.SetPlan(plan);
  int result = -1;
  auto connection = Connect(faulty, server.port(), true, &result);
  ASSERT_EQ(result, 0) << trace_;
  FtpTransfers transfers(*connection, files_, boxes_);
  Buffer buffer(image_.size());
  std::uint32_t received = 0;
  EXPECT_EQ(transfers.ftp_get_buffer(buffer.table, L"/pkgs/os.bin",
                                     static_cast<std::uint32_t>(image_.size()), &received),
            kErrTransfer);
  EXPECT_EQ(faulty.stalls_fired(), 1);
  EXPECT_THAT(trace_, HasSubstr("no data within the time-out"));
  const std::uint32_t offset = connection->resume_offset();
  EXPECT_GT(offset, 0u);
  EXPECT_LT(offset, image_.size());
  // The server may still be sending the first transfer's end: a fresh
  // connection, as the job's retry makes.
  connection->ftp_disconnect();
  ASSERT_EQ(connection->ftp_connect(L"127.0.0.1", L"anonymous", kPassword, L"", server.port(),
                                    false, true, true),
            0)
      << trace_;
  std::fill(buffer.bytes.begin(), buffer.bytes.begin() + offset, '\0');
  EXPECT_EQ(transfers.ftp_get_buffer(buffer.table, L"/pkgs/os.bin",
                                     static_cast<std::uint32_t>(image_.size()), &received),
            0)
      << trace_;
  EXPECT_EQ(received, image_.size());
  // Only the rest was fetched again.
  EXPECT_EQ(buffer.bytes.substr(0, offset), std::string(offset, '\0'));
  EXPECT_TRUE(buffer.bytes.substr(offset) == image_.substr(offset));
  connection->ftp_disconnect();
}

// With verification on, a data connection that did not take up the control
// connection's session must show the certificate checked on the control
// connection: another one, even from the same CA and for the same address,
// could be anyone's, and the image must not come from it.
struct DataCertificateCase {
  const char* name;
  bool other_certificate;
  bool verify;
  int expected;
};

void PrintTo(const DataCertificateCase& c, std::ostream* os) { *os << c.name; }

class DataCertificate : public Ftps, public ::testing::WithParamInterface<DataCertificateCase> {};

TEST_P(DataCertificate, ADataConnectionWithoutTheSessionMustShowTheCheckedCertificate) {
  certs::CertSpec other;
  other.common_name = "another server";
  other.ip_addresses = {"127.0.0.1"};
  pki_.WriteIssued("other", pki_.ca, other);
  // The data connections get a TLS context of their own: they never resume.
  const std::uint16_t port = StartPyftpdlib(GetParam().other_certificate ? "other" : "server");
  ASSERT_NE(port, 0) << "the FTPS server did not start";
  user_ = L"term";
  int result = -1;
  auto connection = Connect(sockets_, port, true, &result, GetParam().verify);
  ASSERT_EQ(result, 0) << trace_;
  FtpTransfers transfers(*connection, files_, boxes_);
  Buffer buffer(image_.size());
  std::uint32_t received = 0;
  EXPECT_EQ(transfers.ftp_get_buffer(buffer.table, L"/pkgs/os.bin",
                                     static_cast<std::uint32_t>(image_.size()), &received),
            GetParam().expected)
      << trace_;
  connection->ftp_disconnect();
  EXPECT_THAT(trace_, Not(HasSubstr("session resumed")));
  if (GetParam().expected == 0) {
    EXPECT_EQ(received, image_.size());
    EXPECT_TRUE(buffer.bytes == image_);
  } else {
    EXPECT_THAT(trace_,
                HasSubstr("data connection rejected: not the control connection's certificate"));
    EXPECT_EQ(received, 0u);
    EXPECT_TRUE(buffer.bytes == std::string(image_.size(), '\0'))
        << "bytes from the other certificate's connection";
  }
  EXPECT_THAT(trace_, Not(HasSubstr("pw-not-in-any-trace")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataCertificate,
    ::testing::Values(DataCertificateCase{"SameCertificate", false, true, 0},
                      DataCertificateCase{"AnotherCertificateOfTheSameCa", true, true,
                                          kErrTransfer},
                      // VERIFYSERVER 0: nothing is checked, on either connection.
                      DataCertificateCase{"AnotherCertificateUnverified", true, false, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace client::core
