// The FTP session against a real pyftpdlib server on 127.0.0.1.
#include "platform/desktop/ftp_session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "platform/desktop/tests/ftp_test_servers.h"

namespace platform::desktop {
namespace {

namespace fs = std::filesystem;
using testing::PyFtpServer;
using testing::VsftpdServer;

// One input to ParseFtpServer; host and port are compared only when valid is true.
struct ServerCase {
  const char* name;
  const char* text;
  bool valid;
  const char* host;
  int port;
};

// Makes gtest print a case by its name rather than as raw fields.
void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

class ParseServerTest : public ::testing::TestWithParam<ServerCase> {};

TEST_P(ParseServerTest, TakesHostAndOptionalPort) {
  const ServerCase& c = GetParam();
  const auto endpoint = ParseFtpServer(c.text);
  ASSERT_EQ(endpoint.has_value(), c.valid);
  if (!c.valid) return;
  EXPECT_EQ(endpoint->host, c.host);
  EXPECT_EQ(endpoint->port, c.port);
}

// Port 21 is the default when no port is given, and a bare IPv6 address comes back bracketed. Port
// 65536 is past 16 bits, and '/', '@' or a line end in the host is refused. The lambda names each
// instance by its name field, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseServerTest,
    ::testing::Values(ServerCase{"Address", "10.0.0.5", true, "10.0.0.5", 21},
                      ServerCase{"AddressAndPort", "127.0.0.1:2121", true, "127.0.0.1", 2121},
                      ServerCase{"HostName", "ftp.example.net", true, "ftp.example.net", 21},
                      ServerCase{"BracketedV6WithPort", "[::1]:990", true, "[::1]", 990},
                      ServerCase{"BareV6", "fe80::1", true, "[fe80::1]", 21},
                      ServerCase{"Empty", "", false, "", 0},
                      ServerCase{"EmptyPort", "host:", false, "", 0},
                      ServerCase{"PortTooLarge", "host:65536", false, "", 0},
                      ServerCase{"PortNotANumber", "host:21x", false, "", 0},
                      ServerCase{"PathInHost", "host/evil", false, "", 0},
                      ServerCase{"CredentialsInHost", "user@host", false, "", 0},
                      ServerCase{"LineEndInHost", "host\r\nQUIT", false, "", 0}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Reads the whole file as bytes; a missing file reads as an empty string.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binary mode writes the bytes as given, with no line-end translation.
void WriteAll(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A scratch folder per test with a pyftpdlib server serving its "root".
class FtpSessionTest : public ::testing::Test {
 protected:
  // Each test gets a folder named after its suite and test, with '/' replaced because
  // parameterized names contain one. The folder is wiped first so files from an earlier run cannot
  // affect the result.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    folder_ = fs::path(std::getenv("ROMLIFT_BINARY_DIR") ? std::getenv("ROMLIFT_BINARY_DIR")
                                                         : fs::temp_directory_path().c_str()) /
              "ftp_session_test" / name;
    fs::remove_all(folder_);
    fs::create_directories(root());
    // An empty home subdirectory means the server gets no --home-subdir flag. The two logs record
    // stores and logins for tests to read back.
    server_ = std::make_unique<PyFtpServer>(root(), "", storeLog(), loginLog());
    ASSERT_TRUE(server_->Running()) << "pyftpdlib did not start";
  }

  fs::path root() const { return folder_ / "root"; }
  fs::path local(const std::string& name) const { return folder_ / name; }
  fs::path storeLog() const { return folder_ / "stores.log"; }
  fs::path loginLog() const { return folder_ / "logins.log"; }

  // Active mode is used unless a test asks otherwise; on failure the message carries the server's
  // code and reply.
  void Login(FtpSession& session, FtpDataMode mode = FtpDataMode::kActive) {
    ASSERT_TRUE(session.Open(server_->Address(), "deployer", "s3cret-pass", mode))
        << session.ErrorCode() << " " << session.LastResponse();
  }

  fs::path folder_;
  std::unique_ptr<PyFtpServer> server_;
};

TEST_F(FtpSessionTest, LogsInAndReadsTheLoginFolder) {
  FtpSession session;
  Login(session);
  EXPECT_TRUE(session.IsOpen());
  EXPECT_EQ(session.LoginFolder(), "/");
}

// A refused login fails at the connect stage with code 530. The reply text is kept, but the
// password must not appear in it.
TEST_F(FtpSessionTest, WrongPasswordIsAConnectFailureWithTheServersReply) {
  FtpSession session;
  EXPECT_FALSE(session.Open(server_->Address(), "deployer", "wrong-pass-1234"));
  EXPECT_EQ(session.OpenStage(), FtpSession::Stage::kConnect);
  EXPECT_EQ(session.ErrorCode(), 530);
  EXPECT_TRUE(session.ServerRefused());
  EXPECT_NE(session.LastResponse().find("530"), std::string::npos) << session.LastResponse();
  EXPECT_EQ(session.LastResponse().find("wrong-pass-1234"), std::string::npos);
}

TEST_F(FtpSessionTest, NoServerListeningIsAConnectFailureWithoutAReply) {
  // Stopping the server frees its port; the Open below targets port 1, where nothing is expected
  // to listen.
  server_.reset();  // the port is free again, nothing listens there
  FtpSession session;
  EXPECT_FALSE(session.Open("127.0.0.1:1", "deployer", "s3cret-pass"));
  EXPECT_EQ(session.OpenStage(), FtpSession::Stage::kConnect);
  // With no reply there is nothing the server refused, yet the error code must still be nonzero.
  EXPECT_FALSE(session.ServerRefused());
  EXPECT_NE(session.ErrorCode(), 0);
}

TEST_F(FtpSessionTest, MakesAndEntersFolders) {
  FtpSession session;
  Login(session);
  // A missing folder is a 550 answer; CreateDirectory then makes it and entering it succeeds.
  EXPECT_FALSE(session.SetCurrentDirectory("/pkgs"));
  EXPECT_EQ(session.ErrorCode(), 550);
  EXPECT_TRUE(session.CreateDirectory("/pkgs"));
  EXPECT_TRUE(session.SetCurrentDirectory("/pkgs"));
  EXPECT_TRUE(session.CreateDirectory("/pkgs/Pkg1"));
  EXPECT_TRUE(fs::is_directory(root() / "pkgs" / "Pkg1"));
}

// Refused probes and refused folders are answers on a live session: the
// server sees one login however many of them a deployment needs.
TEST_F(FtpSessionTest, RefusedCommandsKeepTheOneControlConnection) {
  FtpSession session;
  Login(session);
  // Each missing folder is refused with 550 on the same session.
  for (const char* folder : {"/fresh", "/fresh/deep", "/fresh/deep/er"}) {
    EXPECT_FALSE(session.SetCurrentDirectory(folder)) << folder;
    EXPECT_EQ(session.ErrorCode(), 550) << folder;
  }
  EXPECT_FALSE(session.CreateDirectory("/fresh/deep"));  // its parent is missing
  EXPECT_EQ(session.ErrorCode(), 550);
  EXPECT_TRUE(session.CreateDirectory("/fresh"));
  EXPECT_TRUE(session.CreateDirectory("/fresh/deep"));
  EXPECT_TRUE(session.SetCurrentDirectory("/fresh/deep"));
  WriteAll(local("f"), "bytes");
  EXPECT_TRUE(session.PutFile(local("f"), "/fresh/deep/f", false));
  session.Close();
  EXPECT_EQ(ReadAll(root() / "fresh" / "deep" / "f"), "bytes");
  // Exactly one login line shows that no refusal caused a reconnect.
  EXPECT_EQ(ReadAll(loginLog()), "login deployer\n");
}

TEST_F(FtpSessionTest, AFolderTheUserMayNotMakeGivesTheServersText) {
  FtpSession session;
  // The "nomkd" account is expected to be refused folder creation.
  ASSERT_TRUE(session.Open(server_->Address(), "nomkd", "nomkd-pass"));
  EXPECT_FALSE(session.CreateDirectory("/pkgs"));
  EXPECT_EQ(session.ErrorCode(), 550);
  EXPECT_NE(session.LastResponse().find("550"), std::string::npos) << session.LastResponse();
  EXPECT_FALSE(fs::exists(root() / "pkgs"));
}

// If a line end in a path were sent, "RMD /keep" would arrive as a command. The "keep" folder
// surviving shows that each call refused the path instead.
TEST_F(FtpSessionTest, LineEndsInAPathNeverReachTheServerAsACommand) {
  fs::create_directories(root() / "keep");
  FtpSession session;
  Login(session);
  EXPECT_FALSE(session.CreateDirectory("/x\r\nRMD /keep"));
  EXPECT_FALSE(session.SetCurrentDirectory("/x\nRMD /keep"));
  WriteAll(local("a.bin"), "abc");
  EXPECT_FALSE(session.PutFile(local("a.bin"), "/y\r\nRMD /keep", false));
  EXPECT_TRUE(fs::is_directory(root() / "keep"));
  // The session is still usable afterwards.
  EXPECT_TRUE(session.PutFile(local("a.bin"), "/a.bin", false));
}

// One upload mode, and whether the upload is text (ASCII) or binary.
struct TransferCase {
  const char* name;
  FtpDataMode mode;
  bool text;
};

void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

class FtpTransferTest : public FtpSessionTest,
                        public ::testing::WithParamInterface<TransferCase> {};

TEST_P(FtpTransferTest, StoresTheBytesInTheAskedMode) {
  const TransferCase& c = GetParam();
  // Every byte value, line ends of both kinds and a final 0x1A.
  std::string bytes = "line one\r\nline two\nend\r\n";
  // All 256 byte values, including NUL, CR and LF, in order.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  bytes += '\x1A';
  WriteAll(local("data"), bytes);
  fs::create_directories(root() / "in");
  FtpSession session;
  Login(session, c.mode);
  ASSERT_TRUE(session.PutFile(local("data"), "/in/data", c.text))
      << session.ErrorCode() << " " << session.LastResponse();
  // The server notes the store just after its reply; its answer to QUIT
  // comes after that.
  session.Close();
  // This server stores ASCII uploads with Unix line ends, so a CRLF that
  // reached it once as CRLF is LF; a bare LF went out as CRLF as well; a
  // lone CR stays.
  std::string expected = bytes;
  // Text mode drops each CR that is directly followed by LF, so "a\r\nb" becomes "a\nb". The byte
  // 13 followed by 14 in the run stays, and so do the bare LF after byte 9 and the trailing 0x1A.
  if (c.text) {
    expected.clear();
    for (std::size_t i = 0; i < bytes.size(); ++i)
      if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) expected += bytes[i];
  }
  EXPECT_EQ(ReadAll(root() / "in" / "data"), expected);
  // The store log names the stored path and the type, "a" for ASCII or "i" for binary.
  EXPECT_EQ(ReadAll(storeLog()), std::string("in/data ") + (c.text ? "a" : "i") + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FtpTransferTest,
    ::testing::Values(TransferCase{"ActiveBinary", FtpDataMode::kActive, false},
                      TransferCase{"PassiveBinary", FtpDataMode::kPassive, false},
                      TransferCase{"ActiveText", FtpDataMode::kActive, true},
                      TransferCase{"PassiveText", FtpDataMode::kPassive, true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// vsftpd keeps ASCII uploads as they arrive, so it shows the wire: each
// CRLF of the file exactly once, across read-buffer boundaries too.
TEST_F(FtpSessionTest, ATextUploadPutsEachCrLfOnTheWireOnce) {
  VsftpdServer vsftpd(folder_ / "vsftpd-root", folder_);
  // The test is skipped, with the reason, when vsftpd cannot run (not root, not installed, or it
  // did not start).
  if (!vsftpd.Running()) GTEST_SKIP() << vsftpd.Problem();
  std::string bytes;
  // More than 3 MiB of short CRLF lines makes line ends fall across any read-buffer boundary, and
  // the lone CR at the end checks a CR with no LF after it.
  for (int i = 0; bytes.size() < 3 * 1024 * 1024; ++i)
    bytes += "-t" + std::to_string(i % 7) + " -fimage" + std::to_string(i) + ".bin\r\n";
  bytes += "last line without end\r";
  WriteAll(local("response.txt"), bytes);
  FtpSession session;
  ASSERT_TRUE(session.Open(vsftpd.Address(), "anonymous", "guest@"));
  ASSERT_TRUE(session.PutFile(local("response.txt"), "/pub/response.txt", true))
      << session.ErrorCode() << " " << session.LastResponse();
  session.Close();
  // EXPECT_TRUE on == keeps a failure from printing the multi-megabyte strings.
  EXPECT_TRUE(ReadAll(folder_ / "vsftpd-root" / "pub" / "response.txt") == bytes);
}

TEST_F(FtpSessionTest, ManyFilesOverOneLoginAndAnEmptyOne) {
  FtpSession session;
  Login(session);
  ASSERT_TRUE(session.CreateDirectory("/many"));
  // File i holds i × 1000 bytes, so f0 is empty; all 20 go over the single login.
  for (int i = 0; i < 20; ++i) {
    const std::string name = "f" + std::to_string(i);
    WriteAll(local(name),
             std::string(static_cast<std::size_t>(i) * 1000, static_cast<char>('a' + i)));
    ASSERT_TRUE(session.PutFile(local(name), "/many/" + name, false)) << i;
  }
  for (int i = 0; i < 20; ++i) {
    const std::string name = "f" + std::to_string(i);
    EXPECT_EQ(ReadAll(root() / "many" / name), ReadAll(local(name))) << name;
  }
}

// The store lands in root, not in /elsewhere, even though the session last changed into
// /elsewhere.
TEST_F(FtpSessionTest, ARelativePathIsTakenFromTheLoginFolderWhereverTheSessionWent) {
  fs::create_directories(root() / "elsewhere");
  WriteAll(local("a.apd"), "descriptor");
  FtpSession session;
  Login(session);
  ASSERT_TRUE(session.SetCurrentDirectory("/elsewhere"));
  ASSERT_TRUE(session.PutFile(local("a.apd"), "a.apd", false));
  EXPECT_EQ(ReadAll(root() / "a.apd"), "descriptor");
  EXPECT_FALSE(fs::exists(root() / "elsewhere" / "a.apd"));
}

TEST_F(FtpSessionTest, AStoreTheServerRefusesGivesItsReply) {
  WriteAll(local("a.bin"), "abc");
  FtpSession session;
  // The "nostor" account is expected to be refused stores, so the failure is blamed on the server
  // and not on the local file.
  ASSERT_TRUE(session.Open(server_->Address(), "nostor", "nostor-pass"));
  EXPECT_FALSE(session.PutFile(local("a.bin"), "/a.bin", false));
  EXPECT_TRUE(session.ServerRefused());
  EXPECT_FALSE(session.LocalFileFailed());
  EXPECT_EQ(session.ErrorCode(), 550);
  EXPECT_NE(session.LastResponse().find("550"), std::string::npos) << session.LastResponse();
}

TEST_F(FtpSessionTest, AMissingLocalFileIsToldApartFromTheServer) {
  FtpSession session;
  Login(session);
  // A missing local file is reported as a local failure, and no file appears on the server.
  EXPECT_FALSE(session.PutFile(local("absent"), "/absent", false));
  EXPECT_TRUE(session.LocalFileFailed());
  EXPECT_FALSE(fs::exists(root() / "absent"));
}

TEST_F(FtpSessionTest, AReadFailureAbortsTheUpload) {
  class FailingSource : public FtpUploadSource {
   public:
    // The first read gives at most 10 'x' bytes and every later read fails, so the 1000 bytes
    // promised to Put can never arrive.
    std::optional<std::size_t> Read(char* buffer, std::size_t size) override {
      if (sent_) return std::nullopt;
      sent_ = true;
      const std::size_t n = std::min<std::size_t>(size, 10);
      std::fill_n(buffer, n, 'x');
      return n;
    }

   private:
    bool sent_ = false;
  } source;
  FtpSession session;
  Login(session);
  // The cut-off source makes Put fail and blame the local side.
  EXPECT_FALSE(session.Put(source, 1000, "/cut.bin", false));
  EXPECT_TRUE(session.LocalFileFailed());
}

}  // namespace
}  // namespace platform::desktop
