// The fetch into a file as the builds that stage every file into a folder
// set it up: the block the file is written in (-7), the pause before each
// receive (-8), every piece written at once with REST sent before the data
// connection, and the reply reader's 65535-byte buffer; against pyftpdlib
// and vsftpd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "client/net/ftp_transfer.h"
#include "client/net/tests/net_test_support.h"
#include "client/targets/reference_profile.h"
#include "platform/device/net/sockets.h"

namespace client::core {
namespace {

namespace net = platform::device::net;
using testing::MakeTempFolder;
using testing::PatternBytes;
using testing::ReadBytes;
using testing::RecordingBoxes;
using testing::RecordingStatus;
using testing::ServerProcess;
using testing::WriteBytes;

// The host's sockets, with what each receive asked for and got.
class RecordingSockets final : public net::Sockets {
 public:
  // Every call is passed straight to the host's PosixSockets; Connect and the two receives also
  // record, so behaviour on the wire is unchanged.
  net::SocketHandle OpenTcp() override { return inner_.OpenTcp(); }
  net::SocketHandle OpenUdp() override { return inner_.OpenUdp(); }
  bool Bind(net::SocketHandle s, const net::Endpoint& local) override {
    return inner_.Bind(s, local);
  }
  bool Connect(net::SocketHandle s, const net::Endpoint& remote) override {
    std::lock_guard lock(mutex_);
    if (control_ == net::kInvalidSocket) control_ = s;  // the first connection is the control one
    // Later connections, such as passive data connections, leave control_ as it is.
    return inner_.Connect(s, remote);
  }
  bool Listen(net::SocketHandle s, int backlog) override { return inner_.Listen(s, backlog); }
  net::SocketHandle Accept(net::SocketHandle l, net::Endpoint* peer) override {
    return inner_.Accept(l, peer);
  }
  int WaitReadable(net::SocketHandle s, net::Milliseconds timeout) override {
    return inner_.WaitReadable(s, timeout);
  }
  long Send(net::SocketHandle s, const void* b, std::size_t n) override {
    return inner_.Send(s, b, n);
  }
  long Receive(net::SocketHandle s, void* b, std::size_t n) override {
    // Both blocking and immediate receives are noted, so a test sees the size asked for whichever
    // one the code used.
    return Note(s, n, inner_.Receive(s, b, n));
  }
  long ReceiveNow(net::SocketHandle s, void* b, std::size_t n) override {
    return Note(s, n, inner_.ReceiveNow(s, b, n));
  }
  long SendTo(net::SocketHandle s, const void* b, std::size_t n, const net::Endpoint& to) override {
    return inner_.SendTo(s, b, n, to);
  }
  long ReceiveFrom(net::SocketHandle s, void* b, std::size_t n, net::Endpoint* from) override {
    return inner_.ReceiveFrom(s, b, n, from);
  }
  long ReceiveFromNow(net::SocketHandle s, void* b, std::size_t n, net::Endpoint* from) override {
    return inner_.ReceiveFromNow(s, b, n, from);
  }
  bool LocalEndpoint(net::SocketHandle s, net::Endpoint* local) override {
    return inner_.LocalEndpoint(s, local);
  }
  void Close(net::SocketHandle s) override { inner_.Close(s); }
  std::optional<std::uint32_t> Resolve(std::string_view name) override {
    return inner_.Resolve(name);
  }
  net::NetError last_error() const override { return inner_.last_error(); }

  // Largest request, largest result and the number of receives that returned bytes, for one kind
  // of connection.
  struct Seen {
    std::size_t largest_ask = 0;
    long largest_got = 0;
    int receives = 0;
  };
  // Copied under the lock, a snapshot the test compares while no receive is changing it.
  Seen control() const {
    std::lock_guard lock(mutex_);
    return control_seen_;
  }
  Seen data() const {
    std::lock_guard lock(mutex_);
    return data_seen_;
  }

 private:
  long Note(net::SocketHandle s, std::size_t asked, long got) {
    std::lock_guard lock(mutex_);
    // Any socket but the first connected one counts as data, so data_seen_ merges every data
    // connection, such as both fetches of a retry.
    Seen& seen = s == control_ ? control_seen_ : data_seen_;
    seen.largest_ask = std::max(seen.largest_ask, asked);
    // A failed receive is negative and never raises largest_got, which starts at 0.
    seen.largest_got = std::max(seen.largest_got, got);
    if (got > 0) ++seen.receives;
    return got;
  }
  net::PosixSockets inner_;
  mutable std::mutex mutex_;
  net::SocketHandle control_ = net::kInvalidSocket;
  Seen control_seen_;
  Seen data_seen_;
};

// Shown by the long progress text as 292K (300000 / 1024 = 292.97).
constexpr std::size_t kFileSize = 300000;

class StagingFetchTest : public ::testing::Test {
 protected:
  void StartServer(NetSettings settings, const std::vector<std::string>& faults = {}) {
    // The variant is set to the reference profile whatever the caller passed, so only the other
    // settings vary between tests.
    settings.variant = targets::kReference.net;
    WriteBytes(root_ / "app.car", file_);
    const char* script = std::getenv("FTP_SERVER_SCRIPT");
    // A fatal assertion in this void helper returns only from StartServer; the test body goes on
    // after it.
    ASSERT_NE(script, nullptr);
    const auto port_file = root_.parent_path() / "staging-port";
    // The port file lies beside the served root, not in it, and an old one is removed so
    // WaitForPortFile cannot read a previous server's port.
    std::filesystem::remove(port_file);
    std::vector<std::string> argv = {"/usr/bin/python3", script,        "--root",
                                     root_.string(),     "--port-file", port_file.string()};
    // Fault flags go last, for example "--reset-after" "100000".
    argv.insert(argv.end(), faults.begin(), faults.end());
    server_ = std::make_unique<ServerProcess>(argv);
    const std::string port = server_->WaitForPortFile(port_file);
    ASSERT_FALSE(port.empty()) << "the FTP server did not start";
    // The server always answers here: replies wait as long as on a terminal,
    // however slowly a busy machine lets it.
    settings.fetch_pause = std::chrono::milliseconds(0);
    connection_ = std::make_unique<ServerConnection>(sockets_, clock_, status_, settings);
    transfers_ = std::make_unique<FtpTransfers>(*connection_, files_, boxes_);
    connection_->set_passive(true);
    // Passive mode is set before connecting; the port file holds the port as text, which stoi
    // turns into a number.
    ASSERT_EQ(connection_->ftp_connect(L"127.0.0.1", L"term", L"secret", L"", std::stoi(port),
                                       false, false, false),
              0);
  }

  int Fetch(std::uint32_t* received) {
    // The first path is where the file lands in the device folder, the second its name on the
    // server; the expected size is the whole file.
    return transfers_->ftp_get_corvane(L"\\Temp\\app.car", L"app.car",
                                       static_cast<std::uint32_t>(file_.size()), received);
  }

  // Members are built in declaration order: both folders exist before files_ is built on device_,
  // and Temp is there for the fetch to write into.
  std::filesystem::path root_ = MakeTempFolder("staging-server");
  std::filesystem::path device_ = [] {
    auto folder = MakeTempFolder("staging-device");
    std::filesystem::create_directories(folder / "Temp");
    return folder;
  }();
  std::string file_ = PatternBytes(kFileSize, 5);
  platform::device::terminal::FileSystem files_{device_};
  std::unique_ptr<ServerProcess> server_;
  RecordingSockets sockets_;
  platform::device::terminal::VirtualClock clock_;
  RecordingStatus status_;
  RecordingBoxes boxes_;
  // Declared after sockets_, clock_, status_ and boxes_, so the connection and transfers it uses
  // are destroyed before them; server_ is destroyed after both, ending the server last.
  std::unique_ptr<ServerConnection> connection_;
  std::unique_ptr<FtpTransfers> transfers_;
};

struct BlockCase {
  const char* name;
  // 0 stands for the default block; largest_ask is the largest data receive expected to be asked
  // for.
  std::uint32_t file_block;
  std::size_t largest_ask;
};

class BlockSizeTest : public StagingFetchTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(BlockSizeTest, TheFileIsReceivedInBlocksOfTheGivenSize) {
  StartServer({});
  transfers_->options().file_block = GetParam().file_block;
  std::uint32_t received = 0;
  ASSERT_EQ(Fetch(&received), 0);
  EXPECT_EQ(received, file_.size());
  EXPECT_TRUE(ReadBytes(device_ / "Temp" / "app.car") == file_);
  // Checks the size the transfer asked for, not how much arrived.
  EXPECT_EQ(sockets_.data().largest_ask, GetParam().largest_ask);
}

// BeyondTheBuffer sets 100000 yet expects no data receive to ask for more than 65535 bytes.
INSTANTIATE_TEST_SUITE_P(Cases, BlockSizeTest,
                         ::testing::Values(BlockCase{"Default", 0, FtpTransfers::kFileBlock},
                                           BlockCase{"Small", 512, 512},
                                           BlockCase{"Largest", 65535, 65535},
                                           BlockCase{"BeyondTheBuffer", 100000, 65535}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(StagingFetchTest, ThePauseComesBeforeEveryReceive) {
  StartServer({});
  transfers_->options().file_block = 65535;
  transfers_->options().pause_ms = 7;
  const auto started = clock_.Now();
  std::uint32_t received = 0;
  ASSERT_EQ(Fetch(&received), 0);
  // The receive that returns 0 at the end of the data is not counted in receives: if data came in
  // 5 receives, the sixth reads the end and 42 ms is expected on the virtual clock.
  const int receives = sockets_.data().receives + 1;  // the last one reads the end
  EXPECT_EQ(clock_.Now() - started, std::chrono::milliseconds(7 * receives));
}

TEST_F(StagingFetchTest, EveryPieceIsWrittenAtOnceSoACutLeavesWhatArrived) {
  // The server resets the data connection after 100000 bytes, so the first fetch fails part way.
  StartServer({}, {"--reset-after", "100000"});
  auto& options = transfers_->options();
  options.file_block = 65535;
  options.write_each_piece = true;
  options.rest_before_data_connection = true;
  options.long_progress_texts = true;
  std::uint32_t received = 0;
  EXPECT_EQ(Fetch(&received), kErrTransfer);
  const std::string partial = ReadBytes(device_ / "Temp" / "app.car");
  // With every piece written as it comes, the file holds exactly the bytes counted in received,
  // and the connection keeps that count as the offset a retry resumes from.
  EXPECT_EQ(partial.size(), received);
  EXPECT_EQ(connection_->resume_offset(), received);
  // Whatever arrived must match the start of the original byte for byte.
  EXPECT_TRUE(file_.compare(0, partial.size(), partial) == 0);
  // The retry resumes with REST before PASV and ends with the whole file.
  ASSERT_EQ(Fetch(&received), 0);
  EXPECT_TRUE(ReadBytes(device_ / "Temp" / "app.car") == file_);
  EXPECT_THAT(status_.Lines(1), ::testing::Contains(L"Loading 292K bytes"));
}

TEST_F(StagingFetchTest, ARefusedRestStartsTheFileAfresh) {
  // REST is refused, so the retry cannot resume from the bytes already written; it must start over
  // and still end with exactly the whole file, not the file appended to what was there.
  StartServer({}, {"--refuse-rest", "--reset-after", "50000"});
  transfers_->options().rest_before_data_connection = true;
  std::uint32_t received = 0;
  EXPECT_EQ(Fetch(&received), kErrTransfer);
  ASSERT_EQ(Fetch(&received), 0);
  EXPECT_EQ(received, file_.size());
  EXPECT_TRUE(ReadBytes(device_ / "Temp" / "app.car") == file_);
}

struct ReplyCase {
  const char* name;
  std::size_t buffer;
  std::size_t largest_ask;
};

class ReplyBufferTest : public StagingFetchTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyBufferTest, AMultiLineReplyOverFourKilobytesIsRead) {
  NetSettings settings;
  settings.variant = targets::kReference.net;
  settings.reply_buffer_size = GetParam().buffer;
  StartServer(settings, {"--long-greeting", "6000"});
  // A 6000-byte greeting is larger than the reference 4096-byte buffer, so the reply must be
  // gathered over several receives; the largest control receive equals the configured buffer.
  EXPECT_EQ(sockets_.control().largest_ask, GetParam().largest_ask);
  if (GetParam().buffer > 6000) {
    // The whole greeting fits one receive.
    EXPECT_GT(sockets_.control().largest_got, 4096);
  }
  std::uint32_t received = 0;
  // A fetch after the long greeting fails if the reply reader left unread greeting bytes on the
  // control connection.
  ASSERT_EQ(Fetch(&received), 0);
  EXPECT_EQ(received, file_.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplyBufferTest,
                         ::testing::Values(ReplyCase{"Reference", 4096, 4096},
                                           ReplyCase{"StagingBuilds", 65535, 65535}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// vsftpd's protocol log: where REST goes.
std::vector<std::string> VsftpdCommands(const std::filesystem::path& log) {
  // Takes the word after the marker up to the first space or quote: a logged line ending in the
  // marker and then RETR os.bin" gives RETR; lines without the marker are skipped.
  std::vector<std::string> commands;
  std::ifstream in(log);
  std::string line;
  const std::string marker = "FTP command: Client \"127.0.0.1\", \"";
  while (std::getline(in, line)) {
    const auto at = line.find(marker);
    if (at == std::string::npos) continue;
    std::string command = line.substr(at + marker.size());
    commands.push_back(command.substr(0, command.find_first_of(" \"")));
  }
  return commands;
}

class VsftpdRest : public ::testing::TestWithParam<bool> {};

TEST_P(VsftpdRest, ResumeSendsRestBeforeTheDataConnectionWhenAsked) {
  const bool rest_first = GetParam();
  const auto folder = MakeTempFolder("staging-vsftpd");
  const auto root = folder / "root";
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(folder / "Temp");
  const std::string image = PatternBytes(200000, 4);
  WriteBytes(root / "os.bin", image);
  // Half the file is there from an interrupted fetch.
  WriteBytes(folder / "Temp" / "os.bin", image.substr(0, 80000));
  const auto log = folder / "vsftpd.log";
  // The server lives to the end of the test, so the final log poll still sees its sessions' lines.
  const auto server = testing::StartReadOnlyVsftpd(root, folder, log);
  ASSERT_NE(server.port, 0);
  const std::uint16_t port = server.port;
  net::PosixSockets sockets;
  platform::device::terminal::VirtualClock clock;
  RecordingStatus status;
  RecordingBoxes boxes;
  platform::device::terminal::FileSystem files(folder);
  NetSettings settings;
  settings.variant = targets::kReference.net;
  ServerConnection connection(sockets, clock, status, settings);
  FtpTransfers transfers(connection, files, boxes);
  transfers.options().rest_before_data_connection = rest_first;
  connection.set_passive(true);
  int result = -1;
  // A failed connect is retried up to 100 times, 50 ms apart, about five seconds in all.
  for (int attempt = 0; attempt < 100 && result != 0; ++attempt) {
    result =
        connection.ftp_connect(L"127.0.0.1", L"anonymous", L"", L"", port, false, false, false);
    if (result != 0) ::usleep(50000);
  }
  ASSERT_EQ(result, 0);
  // Resumes at 80000, the bytes already in the local file, so only the last 120000 come over;
  // received still counts the whole 200000.
  connection.set_resume(80000, L"os.bin");
  std::uint32_t received = 0;
  ASSERT_EQ(transfers.ftp_get_corvane(L"\\Temp\\os.bin", L"os.bin",
                                      static_cast<std::uint32_t>(image.size()), &received),
            0);
  EXPECT_EQ(received, image.size());
  EXPECT_TRUE(ReadBytes(folder / "Temp" / "os.bin") == image);
  connection.ftp_disconnect();
  // vsftpd logs the QUIT from its session process, whenever that runs.
  EXPECT_TRUE(testing::EventuallyTrue([&] {
    const auto commands = VsftpdCommands(log);
    return std::find(commands.begin(), commands.end(), "QUIT") != commands.end();
  }));
  // The two orders differ only in where REST sits around PASV; no PASS appears, as the server is
  // set up with no_anon_password.
  const auto expected =
      rest_first ? std::vector<std::string>{"USER", "TYPE", "REST", "PASV", "RETR", "QUIT"}
                 : std::vector<std::string>{"USER", "TYPE", "PASV", "REST", "RETR", "QUIT"};
  EXPECT_EQ(VsftpdCommands(log), expected);
}

INSTANTIATE_TEST_SUITE_P(Order, VsftpdRest, ::testing::Values(true, false),
                         [](const auto& param_info) {
                           return param_info.param ? "RestFirst" : "RestLast";
                         });

}  // namespace
}  // namespace client::core
