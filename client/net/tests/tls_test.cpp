// The TLS layer against OpenSSL's own s_server: the server check (chain,
// usage, validity at the terminal's time, names), the client certificate
// from the terminal's MY store, renegotiation and key updates in the middle
// of the data, a record larger than the reader's buffer, and how a
// connection ends (close_notify, EOF, silence, a peer gone mid-handshake).
#include "client/net/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "client/net/tests/net_test_support.h"
#include "client/net/tests/tls_peers.h"
#include "platform/device/net/sockets.h"
#include "platform/device/terminal/cert_stores.h"

namespace client::core {
namespace {

namespace certs = platform::device::terminal::testing;
using platform::device::net::Endpoint;
using platform::device::net::kInvalidSocket;
using platform::device::net::kLoopbackAddress;
using platform::device::net::PosixSockets;
using platform::device::net::SocketHandle;
using testing::MakeTempFolder;
using testing::SServer;
using testing::TestPki;

// Seconds in one day, for clock offsets: ClockPastExpiry adds 31 days, one past the 30-day end
// that ServerSpec gives by default.
constexpr std::time_t kDay = 24 * 60 * 60;

// ---------------------------------------------------------------------------
// Names: which server names a certificate stands for.

struct NameCase {
  // Shown as the case's name: PrintTo prints it, and the suite's name lambda appends it to the
  // test name.
  const char* name;
  certs::CertSpec spec;
  const char* server;
  bool accepted;
};
// gtest calls this instead of dumping the struct's bytes, so a failing case is reported by its
// name alone.
void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

// Sets only the naming fields of a spec and leaves every other field at its default; old_oid sets
// old_alt_name_oid, which the AddressInOldAltNameExtension case uses.
certs::CertSpec Names(std::string cn, std::vector<std::string> dns,
                      std::vector<std::string> ips = {}, bool old_oid = false) {
  certs::CertSpec spec;
  spec.common_name = std::move(cn);
  spec.dns_names = std::move(dns);
  spec.ip_addresses = std::move(ips);
  spec.old_alt_name_oid = old_oid;
  return spec;
}

// No sockets or processes here: each case checks one certificate's names directly.
class ServerNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ServerNames, MatchAsTheCertificateSays) {
  const auto key = certs::MakeKey();
  // No issuer certificate or key is passed, the same call the SelfSigned chain case uses;
  // MatchServerName is given only the certificate and the name, so trust plays no part here.
  const auto cert = certs::MakeCert(GetParam().spec, key.get(), nullptr, nullptr);
  EXPECT_EQ(TlsLayer::MatchServerName(cert.get(), GetParam().server), GetParam().accepted);
}

// Rules the table pins down: DNS entries win over the common name, which counts only when there
// are none. A wildcard matches only as the whole leftmost label and stands for exactly one label.
// An address matches only IP entries or a common name equal to it, and never a wildcard.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerNames,
    ::testing::Values(
        NameCase{"FirstDnsEntry", Names("x", {"ftp.example.com", "b.example.com"}),
                 "ftp.example.com", true},
        NameCase{"SecondDnsEntry", Names("x", {"a.example.com", "ftp.example.com"}),
                 "ftp.example.com", true},
        NameCase{"CaseIgnored", Names("x", {"FTP.Example.com"}), "ftp.EXAMPLE.com", true},
        NameCase{"CommonNameWithoutDnsEntries", Names("ftp.example.com", {}), "ftp.example.com",
                 true},
        NameCase{"CommonNameIgnoredBesideDnsEntries",
                 Names("ftp.example.com", {"other.example.com"}), "ftp.example.com", false},
        NameCase{"OtherName", Names("x", {"ftp.example.com"}), "ftp.example.org", false},
        NameCase{"WildcardOneLabel", Names("x", {"*.example.com"}), "ftp.example.com", true},
        NameCase{"WildcardNotTwoLabels", Names("x", {"*.example.com"}), "a.ftp.example.com", false},
        NameCase{"WildcardNotTheBareDomain", Names("x", {"*.example.com"}), "example.com", false},
        NameCase{"WildcardInCommonName", Names("*.example.com", {}), "ftp.example.com", true},
        NameCase{"StarAloneMatchesNothing", Names("*", {}), "ftp.example.com", false},
        NameCase{"PartialLabelWildcard", Names("x", {"f*.example.com"}), "ftp.example.com", false},
        NameCase{"WildcardNotLeftmost", Names("x", {"ftp.*.com"}), "ftp.example.com", false},
        NameCase{"TwoWildcards", Names("x", {"*.*.com"}), "ftp.example.com", false},
        NameCase{"AddressInIpEntry", Names("x", {}, {"10.1.2.3", "127.0.0.1"}), "127.0.0.1", true},
        NameCase{"AddressInOldAltNameExtension", Names("x", {}, {"127.0.0.1"}, true), "127.0.0.1",
                 true},
        NameCase{"OtherAddress", Names("x", {}, {"127.0.0.2"}), "127.0.0.1", false},
        NameCase{"AddressAsDisplayName", Names("127.0.0.1", {}), "127.0.0.1", true},
        NameCase{"AddressNeverAgainstDnsEntries", Names("x", {"127.0.0.1"}), "127.0.0.1", false},
        NameCase{"NoWildcardForAddresses", Names("*.0.0.1", {}), "127.0.0.1", false},
        NameCase{"DnsNameNeverAgainstIpEntries", Names("", {}, {"127.0.0.1"}), "localhost", false},
        NameCase{"HostNameOfDigitsIsNoAddress", Names("x", {"1.2.3.example"}), "1.2.3.example",
                 true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// Handshakes with s_server.

class TlsPeer : public ::testing::Test {
 protected:
  // The terminal folder holds the stores that MakeLayer points the layer at; the test root CA is
  // added as trusted, so every chain case with kRootCa or an intermediate has that root to end in.
  void SetUp() override {
    std::filesystem::create_directories(terminal_);
    std::string error;
    ASSERT_TRUE(stores_.AddRoot(pki_.Path("ca.pem"), &error)) << error;
  }

  // A layer whose reads wait as long as on a terminal, however slowly a busy
  // machine lets the peer answer; a case about a silent peer shortens the
  // wait it is about.
  std::unique_ptr<TlsLayer> MakeLayer(
      std::function<std::time_t()> wall_clock = {},
      std::chrono::milliseconds read_timeout = TlsSettings{}.read_timeout) {
    // Each layer reads the same store folder that stores_ filled. Trace lines are collected so
    // that failures can print them and checks can search them.
    TlsSettings settings;
    settings.certificate_stores = terminal_;
    settings.read_timeout = read_timeout;
    settings.wall_clock = std::move(wall_clock);
    settings.trace = [this](std::string_view line) { trace_.emplace_back(line); };
    return std::make_unique<TlsLayer>(sockets_, settings);
  }

  // Gives kInvalidSocket when opening or connecting fails. A socket that opened but could not
  // connect is closed here; on success the caller closes it after tls_close.
  SocketHandle ConnectTo(std::uint16_t port) {
    const SocketHandle socket = sockets_.OpenTcp();
    if (socket != kInvalidSocket && !sockets_.Connect(socket, Endpoint{kLoopbackAddress, port})) {
      sockets_.Close(socket);
      return kInvalidSocket;
    }
    return socket;
  }

  // Reads until `wanted` bytes came, the data ended or an error; the bytes.
  std::string ReadAtMost(TlsLayer& layer, TlsConnection* connection, std::size_t wanted,
                         std::size_t piece, long* last = nullptr) {
    // The loop stops at the first total of at least `wanted`, so it can overshoot by up to piece -
    // 1 bytes. It also stops at a return of 0 (end of data) or less (error). `last` gets the final
    // return value, and it stays 0 when `wanted` is 0 and no read happens.
    std::string got;
    std::vector<char> buffer(piece);
    long n = 0;
    while (got.size() < wanted &&
           (n = layer.tls_recv(connection, buffer.data(), buffer.size())) > 0) {
      got.append(buffer.data(), static_cast<std::size_t>(n));
    }
    if (last != nullptr) *last = n;
    return got;
  }

  // One line per trace entry, each ending in a newline, for failure messages and HasSubstr checks.
  std::string Traced() const {
    std::string all;
    for (const auto& line : trace_) all += line + "\n";
    return all;
  }

  // Members start in declaration order, so folder_ exists before terminal_ and pki_ build paths
  // from it. pki_ writes all its PEM files as it is constructed.
  std::filesystem::path folder_ = MakeTempFolder("tls");
  std::filesystem::path terminal_ = folder_ / "terminal";
  TestPki pki_{folder_ / "pki"};
  platform::device::terminal::CertificateStores stores_{terminal_};
  PosixSockets sockets_;
  std::vector<std::string> trace_;
};

// Points s_server at NAME.pem and NAME.key in the PKI folder, then appends any further switches.
std::vector<std::string> ServerArguments(const TestPki& pki, const std::string& name,
                                         std::vector<std::string> more = {}) {
  std::vector<std::string> arguments = {"-cert", pki.Path(name + ".pem").string(), "-key",
                                        pki.Path(name + ".key").string()};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

// The server check as a table: what the server shows, at what time.
struct ChainCase {
  const char* name;
  certs::CertSpec spec;
  // kIntermediateNotSent writes chain.pem but never passes it to s_server. The client then has
  // only the root in its store and cannot link the leaf to it, so that case expects rejection.
  enum Issuer { kRootCa, kIntermediateSent, kIntermediateNotSent, kSelf } issuer;
  std::time_t clock_offset;  // added to the terminal's time of day
  bool accepted;
};
void PrintTo(const ChainCase& c, std::ostream* out) { *out << c.name; }

// By default the certificate is valid from one day before now to 30 days after, for 127.0.0.1.
// ClockBeforeValidity starts it 2 days ahead; a 3-day clock offset puts the terminal inside that
// window.
certs::CertSpec ServerSpec(std::vector<std::string> usages = {certs::kServerAuth},
                           long not_before_days = -1, long not_after_days = 30) {
  certs::CertSpec spec;
  spec.common_name = "server";
  spec.ip_addresses = {"127.0.0.1"};
  spec.usages = std::move(usages);
  spec.not_before_days = not_before_days;
  spec.not_after_days = not_after_days;
  return spec;
}

class ServerCheck : public TlsPeer, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(ServerCheck, AcceptsOnlyAServerItCanTrust) {
  const ChainCase& c = GetParam();
  std::vector<std::string> extra;
  // The leaf is made with no issuer and written directly, so no CA in the terminal's stores
  // vouches for it.
  if (c.issuer == ChainCase::kSelf) {
    const auto key = certs::MakeKey();
    const auto cert = certs::MakeCert(c.spec, key.get(), nullptr, nullptr);
    certs::WritePem(pki_.Path("leaf.pem"), certs::CertPem(cert.get()));
    certs::WritePem(pki_.Path("leaf.key"), certs::KeyPem(key.get()));
  } else if (c.issuer == ChainCase::kRootCa) {
    pki_.WriteIssued("leaf", pki_.ca, c.spec);
  } else {
    // An intermediate CA signed by the root CA, which issues the leaf.
    const auto intermediate =
        certs::TestCa::Make("Test Intermediate CA", pki_.ca.cert.get(), pki_.ca.key.get());
    pki_.WriteIssued("leaf", intermediate, c.spec);
    certs::WritePem(pki_.Path("chain.pem"), certs::CertPem(intermediate.cert.get()));
    if (c.issuer == ChainCase::kIntermediateSent)
      extra = {"-cert_chain", pki_.Path("chain.pem").string()};
  }
  SServer server(folder_ / "server", ServerArguments(pki_, "leaf", extra));
  ASSERT_TRUE(server.ready()) << server.Output();
  // Only the layer sees the shifted time, while s_server runs on real time, so validity is judged
  // by the client alone.
  auto layer = MakeLayer([&] { return std::time(nullptr) + c.clock_offset; });
  ASSERT_TRUE(layer->tls_init(L"anonymous"));
  const SocketHandle socket = ConnectTo(server.port());
  // The handshake completes even with an untrusted server: trust is judged by the separate
  // tls_verify_server call. That is why the connection is asserted in every case.
  auto connection = layer->tls_open(socket, L"127.0.0.1", nullptr);
  ASSERT_TRUE(connection) << Traced();
  EXPECT_EQ(layer->tls_verify_server(*connection, L"127.0.0.1"), c.accepted) << Traced();
  if (!c.accepted) {
    EXPECT_THAT(Traced(), ::testing::HasSubstr("server rejected"));
  }
  // The TLS connection is closed before its socket.
  layer->tls_close(connection);
  sockets_.Close(socket);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerCheck,
    ::testing::Values(
        ChainCase{"IssuedByRoot", ServerSpec(), ChainCase::kRootCa, 0, true},
        ChainCase{"IntermediateSentByServer", ServerSpec(), ChainCase::kIntermediateSent, 0, true},
        ChainCase{"IntermediateMissing", ServerSpec(), ChainCase::kIntermediateNotSent, 0, false},
        ChainCase{"SelfSigned", ServerSpec(), ChainCase::kSelf, 0, false},
        ChainCase{"ClockPastExpiry", ServerSpec(), ChainCase::kRootCa, 31 * kDay, false},
        ChainCase{"ClockBeforeValidity", ServerSpec({certs::kServerAuth}, 2, 30),
                  ChainCase::kRootCa, 0, false},
        ChainCase{"ClockMovedIntoValidity", ServerSpec({certs::kServerAuth}, 2, 30),
                  ChainCase::kRootCa, 3 * kDay, true},
        ChainCase{"NoUsageExtension", ServerSpec({}), ChainCase::kRootCa, 0, true},
        ChainCase{"MicrosoftServerGated", ServerSpec({certs::kMicrosoftSgc}), ChainCase::kRootCa, 0,
                  true},
        ChainCase{"NetscapeServerGated", ServerSpec({certs::kNetscapeSgc}), ChainCase::kRootCa, 0,
                  true},
        ChainCase{"ClientAuthenticationOnly", ServerSpec({certs::kClientAuth}), ChainCase::kRootCa,
                  0, false},
        ChainCase{"CodeSigningOnly", ServerSpec({certs::kCodeSigning}), ChainCase::kRootCa, 0,
                  false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TlsPeer, RejectsAServerWhoseNameIsNotInItsCertificate) {
  SServer server(folder_ / "server", ServerArguments(pki_, "server"));
  ASSERT_TRUE(server.ready()) << server.Output();
  auto layer = MakeLayer();
  ASSERT_TRUE(layer->tls_init(L"anonymous"));
  const SocketHandle socket = ConnectTo(server.port());
  auto connection = layer->tls_open(socket, L"ftp.example.com", nullptr);
  ASSERT_TRUE(connection) << Traced();
  EXPECT_FALSE(layer->tls_verify_server(*connection, L"ftp.example.com"));
  EXPECT_THAT(Traced(), ::testing::HasSubstr("not for ftp.example.com"));
  layer->tls_close(connection);
  sockets_.Close(socket);
}

// For a host name the client sends a server name indication; for a literal address it sends none.
// Both targets are in the certificate, so both pass the check.
TEST_F(TlsPeer, NamesAHostButNotAnAddressToTheServer) {
  for (const auto& [target, indication_expected] :
       std::vector<std::pair<std::wstring, bool>>{{L"localhost", true}, {L"127.0.0.1", false}}) {
    // A new server per target. Spawn truncates the log, so the second run's output does not hold
    // the first run's switching message.
    SServer server(folder_ / "server", ServerArguments(pki_, "server",
                                                       {"-servername", "localhost", "-cert2",
                                                        pki_.Path("server.pem").string(), "-key2",
                                                        pki_.Path("server.key").string()}));
    ASSERT_TRUE(server.ready()) << server.Output();
    auto layer = MakeLayer();
    ASSERT_TRUE(layer->tls_init(L"anonymous"));
    const SocketHandle socket = ConnectTo(server.port());
    auto connection = layer->tls_open(socket, target, nullptr);
    ASSERT_TRUE(connection) << Traced();
    EXPECT_TRUE(layer->tls_verify_server(*connection, target)) << Traced();
    // s_server says so when the client's server name indication matched.
    // The handshake is over, so s_server has said it by now if it ever
    // does: an absence is looked for briefly, a presence as long as needed.
    EXPECT_EQ(server.WaitForOutput("Switching server context",
                                   indication_expected ? testing::kServerStartBoundMs : 500),
              indication_expected)
        << server.Output();
    layer->tls_close(connection);
    sockets_.Close(socket);
  }
}

// The client certificate: by the FTP user's name, else by the issuers the
// server names.  s_server -Verify refuses a client without an acceptable
// one and prints the subject of the one it got.
struct ClientCertCase {
  const char* name;
  const char* user;
  // MY, in file-name order.
  struct Entry {
    // Base name of the NAME.pem and NAME.key pair written for this entry.
    const char* file;
    const char* subject;
    // True: issued by the client CA that s_server accepts; false: by a CA it does not know.
    bool by_client_ca;
    // Chooses the client-authentication usage, else server authentication only.
    bool client_auth;
  };
  std::vector<Entry> my;
  const char* sent;  // the subject the server got; null: refused
};
void PrintTo(const ClientCertCase& c, std::ostream* out) { *out << c.name; }

class ClientCertificate : public TlsPeer, public ::testing::WithParamInterface<ClientCertCase> {};

TEST_P(ClientCertificate, GoesWhenTheServerCanAcceptIt) {
  // A CA missing from s_server's -CAfile, so certificates it issues are refused.
  const auto other_ca = certs::TestCa::Make("Some Other CA");
  for (const auto& entry : GetParam().my) {
    certs::CertSpec spec;
    spec.common_name = entry.subject;
    spec.usages = {entry.client_auth ? certs::kClientAuth : certs::kServerAuth};
    pki_.WriteIssued(entry.file, entry.by_client_ca ? pki_.client_ca : other_ca, spec);
    std::string error;
    ASSERT_TRUE(stores_.AddMy(pki_.Path(std::string(entry.file) + ".pem"),
                              pki_.Path(std::string(entry.file) + ".key"), &error))
        << error;
  }
  // -Verify 1 makes a client certificate mandatory, -verify_return_error makes a bad one fatal,
  // and -CAfile names the issuers the server accepts.
  SServer server(folder_ / "server",
                 ServerArguments(pki_, "server",
                                 {"-Verify", "1", "-verify_return_error", "-CAfile",
                                  pki_.Path("client-ca.pem").string()}));
  ASSERT_TRUE(server.ready()) << server.Output();
  auto layer = MakeLayer();
  std::wstring user;
  // Widens the plain-ASCII user name char by char.
  for (const char* c = GetParam().user; *c != 0; ++c) user.push_back(static_cast<wchar_t>(*c));
  ASSERT_TRUE(layer->tls_init(user));
  const SocketHandle socket = ConnectTo(server.port());
  auto connection = layer->tls_open(socket, L"127.0.0.1", nullptr);
  // Stays false when the handshake itself fails, which counts as refused.
  bool accepted = false;
  if (connection) {
    // In TLS 1.3 the server judges the client's certificate after the
    // client's side of the handshake is done: its verdict comes with the
    // first read.
    server.Type("ok\n");
    char buffer[16];
    accepted = layer->tls_recv(connection.get(), buffer, sizeof buffer) > 0;
    layer->tls_close(connection);
  }
  sockets_.Close(socket);
  EXPECT_EQ(accepted, GetParam().sent != nullptr) << Traced() << server.Output();
  if (GetParam().sent != nullptr) {
    // s_server prints the subject it received in the form "CN = <name>".
    EXPECT_THAT(server.Output(), ::testing::HasSubstr(std::string("CN = ") + GetParam().sent));
  }
}

// NameWinsOverIssuer: the user name picks "terminal7" from the unknown CA, and the client does not
// fall back to "device a", whose issuer the server would take, so the server refuses. With user
// "terminal7", ByUserName expects the subject "Terminal7 unit".
INSTANTIATE_TEST_SUITE_P(
    Table, ClientCertificate,
    ::testing::Values(
        ClientCertCase{"ByUserName",
                       "terminal7",
                       {{"a", "device a", true, true}, {"b", "Terminal7 unit", true, true}},
                       "Terminal7 unit"},
        ClientCertCase{"ByIssuerWhenNoNameMatches",
                       "anonymous",
                       {{"a", "device a", false, true}, {"b", "device b", true, true}},
                       "device b"},
        ClientCertCase{"ByIssuerNeedsClientAuthentication",
                       "anonymous",
                       {{"a", "device a", true, false}, {"b", "device b", true, true}},
                       "device b"},
        ClientCertCase{
            "NoneFromAnotherIssuer", "anonymous", {{"a", "device a", false, true}}, nullptr},
        ClientCertCase{"NameWinsOverIssuer",
                       "terminal7",
                       {{"a", "device a", true, true}, {"b", "terminal7", false, true}},
                       nullptr},
        ClientCertCase{"EmptyStore", "terminal7", {}, nullptr}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Data that goes on through a renegotiation (TLS 1.2) or a key update (TLS
// 1.3), and a record larger than the reader's buffer.  s_server's "q"
// closes the socket without close_notify: the data ends, flagged unclean.
struct DataCase {
  const char* name;
  // Passed alone as s_server's protocol switch, fixing the version for the case.
  const char* version;  // s_server's switch
  const char* command;  // typed between two lines of data
};
void PrintTo(const DataCase& c, std::ostream* out) { *out << c.name; }

class DataFlow : public TlsPeer, public ::testing::WithParamInterface<DataCase> {};

// Printable bytes that differ from position to position, ending in a line
// feed (s_server sends what is typed, line by line).
std::string PatternLine(std::size_t size) {
  std::string line;
  for (std::size_t i = 0; i + 1 < size; ++i)
    line.push_back(static_cast<char>('a' + (i * 7 + i / 26) % 26));
  return line + "\n";
}

TEST_P(DataFlow, ReachesTheReaderWhole) {
  SServer server(folder_ / "server", ServerArguments(pki_, "server", {GetParam().version}));
  ASSERT_TRUE(server.ready()) << server.Output();
  auto layer = MakeLayer();
  ASSERT_TRUE(layer->tls_init(L"anonymous"));
  const SocketHandle socket = ConnectTo(server.port());
  auto connection = layer->tls_open(socket, L"127.0.0.1", nullptr);
  ASSERT_TRUE(connection) << Traced();
  // One line of 9000 bytes: one record, read through a 100-byte buffer.  Half
  // way, the client sends: the rest of the record it holds is not lost.
  const std::string first = PatternLine(9000);
  server.Type(first);
  // Reads 100 bytes at a time and stops at the first total of at least 4500, so part of the record
  // is still held by the layer.
  std::string got = ReadAtMost(*layer, connection.get(), 4500, 100);
  EXPECT_TRUE(layer->tls_send(connection.get(), "half way\n", 9));
  EXPECT_TRUE(server.WaitForOutput("half way")) << server.Output();
  // Asks for exactly what is still missing, so the bytes read before and after the client's send
  // must add up to the whole line.
  got += ReadAtMost(*layer, connection.get(), first.size() - got.size(), 100);
  EXPECT_TRUE(got == first);
  // The wait for SSL_do_handshake makes sure the renegotiation or key update has started before
  // "after" is typed, so that data comes after it.
  server.Type(std::string(GetParam().command) + "\n");
  ASSERT_TRUE(server.WaitForOutput("SSL_do_handshake")) << server.Output();
  const std::string second = "after\n";
  server.Type(second);
  EXPECT_EQ(ReadAtMost(*layer, connection.get(), second.size(), 4096), second) << Traced();
  EXPECT_TRUE(layer->tls_send(connection.get(), "from the client\n", 16));
  EXPECT_TRUE(server.WaitForOutput("from the client")) << server.Output();
  server.Type("q\n");
  // Starts at 1 so that the later 0 proves the read really returned end of data.
  long last = 1;
  EXPECT_EQ(ReadAtMost(*layer, connection.get(), 1, 4096, &last), "");
  EXPECT_EQ(last, 0);
  // "q" closed without close_notify, so the end is flagged unclean.
  EXPECT_FALSE(connection->ended_cleanly());
  layer->tls_close(connection);
  sockets_.Close(socket);
}

// The upper-case commands are the stronger variants: R also asks for a client certificate, and K
// requests a key update in return.
INSTANTIATE_TEST_SUITE_P(Table, DataFlow,
                         ::testing::Values(DataCase{"RenegotiationTls12", "-tls1_2", "r"},
                                           DataCase{"RenegotiationWithCertificateRequestTls12",
                                                    "-tls1_2", "R"},
                                           DataCase{"KeyUpdateTls13", "-tls1_3", "k"},
                                           DataCase{"KeyUpdateRequestedTls13", "-tls1_3", "K"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Each block is its own scope, so the web-mode server is killed before the silent one starts.
TEST_F(TlsPeer, CloseNotifyEndsTheDataCleanlyAndSilenceIsAnError) {
  {
    // s_server's web mode answers one request and ends with close_notify.
    SServer server(folder_ / "www", ServerArguments(pki_, "server", {"-www"}));
    ASSERT_TRUE(server.ready()) << server.Output();
    auto layer = MakeLayer();
    ASSERT_TRUE(layer->tls_init(L"anonymous"));
    const SocketHandle socket = ConnectTo(server.port());
    auto connection = layer->tls_open(socket, L"127.0.0.1", nullptr);
    ASSERT_TRUE(connection);
    // 18 is the request's length: 14 bytes of request line and four of CR LF.
    ASSERT_TRUE(layer->tls_send(connection.get(), "GET / HTTP/1.0\r\n\r\n", 18));
    long last = 1;
    // A 1 MiB limit that the response never reaches, so only the end of data stops the reads.
    EXPECT_THAT(ReadAtMost(*layer, connection.get(), 1 << 20, 4096, &last),
                ::testing::StartsWith("HTTP/1.0 200"));
    EXPECT_EQ(last, 0);
    EXPECT_TRUE(connection->ended_cleanly());
    layer->tls_close(connection);
    sockets_.Close(socket);
  }
  {
    SServer server(folder_ / "silent", ServerArguments(pki_, "server"));
    ASSERT_TRUE(server.ready()) << server.Output();
    // A 2 s read timeout, so this case is not stuck for the terminal's full wait.
    auto layer = MakeLayer({}, std::chrono::milliseconds(2000));
    ASSERT_TRUE(layer->tls_init(L"anonymous"));
    const SocketHandle socket = ConnectTo(server.port());
    auto connection = layer->tls_open(socket, L"127.0.0.1", nullptr);
    ASSERT_TRUE(connection);
    char buffer[64];
    // Nothing for the whole time-out (2 s in this test, 60 s on a terminal).
    EXPECT_EQ(layer->tls_recv(connection.get(), buffer, sizeof buffer), -1);
    EXPECT_THAT(Traced(), ::testing::HasSubstr("no data within the time-out"));
    layer->tls_close(connection);
    sockets_.Close(socket);
  }
}

// A peer that takes the connection and closes it in the handshake, and one
// that answers the client's hello with plain text.
TEST_F(TlsPeer, APeerThatClosesOrAnswersInClearTextFailsTheHandshake) {
  // true: the peer reads the hello and closes. false: it answers in plain text and waits 200 ms
  // before closing, so the client reads the text before the close.
  for (const bool closes : {true, false}) {
    std::uint16_t port = 0;
    // Listens on a loopback port chosen by the helper, written into `port`.
    const int listener = testing::BindLoopback(SOCK_STREAM, &port);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // The thread captures by reference and is joined before the loop moves on, so `listener` and
    // `closes` outlive it.
    std::thread peer([&] {
      const int fd = ::accept(listener, nullptr, nullptr);
      char hello[512];
      (void)::recv(fd, hello, sizeof hello, 0);
      if (!closes) {
        const char text[] = "500 what is this?\r\n";
        (void)::send(fd, text, sizeof text - 1, MSG_NOSIGNAL);
        ::usleep(200000);
      }
      ::close(fd);
    });
    auto layer = MakeLayer();
    ASSERT_TRUE(layer->tls_init(L"anonymous"));
    const SocketHandle socket = ConnectTo(port);
    // Starts as the opposite of the expected value, so the check below proves tls_open set the
    // flag.
    bool closed_by_peer = !closes;
    EXPECT_FALSE(layer->tls_open(socket, L"127.0.0.1", &closed_by_peer));
    EXPECT_EQ(closed_by_peer, closes);
    // Joined only after tls_open has returned, so the peer has finished both ways of ending before
    // its socket is closed.
    peer.join();
    sockets_.Close(socket);
    ::close(listener);
  }
}

}  // namespace
}  // namespace client::core
