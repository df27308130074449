// The TFTP client against tftpd-hpa and against a scripted peer that loses,
// repeats and misnumbers packets on cue.
#include "client/net/tftp.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "client/job/package_watch.h"
#include "client/job/tests/test_descriptor.h"
#include "client/net/ftp_transfer.h"
#include "client/net/tests/net_test_support.h"
#include "client/targets/reference_profile.h"
#include "platform/device/net/sockets.h"
#include "platform/device/terminal/clock.h"
#include "platform/device/terminal/file_system.h"

namespace client::core {
namespace {

using platform::device::net::kLoopbackAddress;
using platform::device::net::PosixSockets;
using testing::MakeTempFolder;
using testing::PatternBytes;
using testing::ReadBytes;
using testing::RecordingBoxes;
using testing::RecordingStatus;
using testing::ServerProcess;
using testing::WriteBytes;

// A UDP socket of the test on 127.0.0.1.
struct UdpSocket {
  UdpSocket() { fd = testing::BindLoopback(SOCK_DGRAM, &port); }
  ~UdpSocket() { ::close(fd); }
  // One datagram, or "" after the time-out.
  std::string Receive(sockaddr_in* from, int timeout_ms = 3000) {
    pollfd entry{fd, POLLIN, 0};
    // A time-out and a poll error both give "".
    if (::poll(&entry, 1, timeout_ms) <= 0) return "";
    char buffer[1024];
    // Starts as the address size for recvfrom to fill in.
    socklen_t length = sizeof *from;
    const ssize_t n =
        ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(from), &length);
    // The 1024-byte buffer holds a whole 516-byte data packet; an empty datagram also gives "".
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }
  void Send(const std::string& bytes, const sockaddr_in& to) {
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  int fd;
  std::uint16_t port;
};

std::string Data(std::uint16_t block, const std::string& bytes) {
  // Opcode 3 and the block number as two big-endian bytes, then the payload: block 258 gives the
  // header 00 03 01 02.
  std::string packet = {0, 3, static_cast<char>(block >> 8), static_cast<char>(block & 0xFF)};
  return packet + bytes;
}

std::uint16_t AckedBlock(const std::string& packet) {
  // 0xFFFF marks anything but a 4-byte ACK (opcode 4), a block number none of the tests expect.
  if (packet.size() != 4 || packet[0] != 0 || packet[1] != 4) return 0xFFFF;
  return static_cast<std::uint16_t>((static_cast<unsigned char>(packet[2]) << 8) |
                                    static_cast<unsigned char>(packet[3]));
}

// A peer that answers on its own transfer port, as servers do, running a
// script with the listening socket, the transfer socket and the client.
class ScriptedTftpPeer {
 public:
  using Script = std::function<void(UdpSocket& transfer, const sockaddr_in& client)>;
  explicit ScriptedTftpPeer(Script script, int requests_to_ignore = 0) {
    // The thread takes requests_to_ignore + 1 read requests and answers only the last, so ignored
    // ones stand for lost first blocks the client must resend the request for; a request wait that
    // times out after 3 s ends the thread without running the script.
    thread_ = std::thread([this, script = std::move(script), requests_to_ignore] {
      sockaddr_in client{};
      for (int i = 0; i <= requests_to_ignore; ++i) {
        const std::string request = listener_.Receive(&client);
        if (request.empty()) return;
        ++requests_;
      }
      // The script answers from transfer_, a port other than the one the request went to, so the
      // client must send its ACKs there; client is the address of the last request.
      script(transfer_, client);
    });
  }
  // Joining here makes the script's checks finish before the sockets close and the test ends.
  ~ScriptedTftpPeer() { thread_.join(); }
  std::uint16_t port() const { return listener_.port; }
  int requests() const { return requests_; }

 private:
  UdpSocket listener_;
  UdpSocket transfer_;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

class TftpTest : public ::testing::Test {
 protected:
  void Open(std::uint16_t port) {
    tftp_.set_port(port);
    // A 300 ms time-out keeps the resend and failure cases short.
    tftp_.set_timeout(std::chrono::milliseconds(300));
    ASSERT_EQ(tftp_.tftp_open(kLoopbackAddress), 0);
  }
  std::vector<common::LARGE_BUFFER_ENTRY> TableOver(std::string& memory,
                                                    std::uint32_t first_chunk) {
    // Two chunks over one string, ended by a null entry of length 0: 1000 bytes and first_chunk
    // 300 give chunks of 300 and 700, so a block crossing offset 300 must carry on into the
    // second.
    std::vector<common::LARGE_BUFFER_ENTRY> table;
    table.push_back({memory.data(), first_chunk});
    table.push_back(
        {memory.data() + first_chunk, static_cast<std::uint32_t>(memory.size() - first_chunk)});
    table.push_back({nullptr, 0});
    return table;
  }

  PosixSockets sockets_;
  RecordingStatus status_;
  // Built after sockets_ and status_, declared before it, and destroyed before them.
  TftpClient tftp_{sockets_, status_};
  std::filesystem::path folder_ = MakeTempFolder("tftp");
};

TEST_F(TftpTest, ResendsTheRequestWhileTheFirstBlockIsLostAndAcksTheTransferPort) {
  const std::string bytes = PatternBytes(700);
  ScriptedTftpPeer peer(
      [&](UdpSocket& transfer, const sockaddr_in& client) {
        sockaddr_in from{};
        transfer.Send(Data(1, bytes.substr(0, 512)), client);
        EXPECT_EQ(AckedBlock(transfer.Receive(&from)), 1);
        transfer.Send(Data(2, bytes.substr(512)), client);
        EXPECT_EQ(AckedBlock(transfer.Receive(&from)), 2);
      },
      2);
  Open(peer.port());
  std::string memory(1000, '\0');
  auto table = TableOver(memory, 300);
  std::uint32_t received = 0;
  EXPECT_EQ(tftp_.tftp_get_buffer(L"os.bin", table.data(), 700, &received), 0);
  EXPECT_EQ(received, 700u);
  EXPECT_EQ(memory.substr(0, 700), bytes);
  // All three requests reached the listener.
  EXPECT_EQ(peer.requests(), 3);
}

TEST_F(TftpTest, ARepeatedBlockIsAcknowledgedAgainButWrittenOnce) {
  const std::string bytes = PatternBytes(1024 + 10);
  ScriptedTftpPeer peer([&](UdpSocket& transfer, const sockaddr_in& client) {
    sockaddr_in from{};
    transfer.Send(Data(1, bytes.substr(0, 512)), client);
    EXPECT_EQ(AckedBlock(transfer.Receive(&from)), 1);
    // As if our ACK was lost: the block comes again.
    transfer.Send(Data(1, bytes.substr(0, 512)), client);
    EXPECT_EQ(AckedBlock(transfer.Receive(&from)), 1);
    transfer.Send(Data(2, bytes.substr(512, 512)), client);
    EXPECT_EQ(AckedBlock(transfer.Receive(&from)), 2);
    transfer.Send(Data(3, bytes.substr(1024)), client);
    EXPECT_EQ(AckedBlock(transfer.Receive(&from)), 3);
  });
  Open(peer.port());
  const auto path = folder_ / "file.bin";
  std::uint32_t received = 0;
  // Fetched into a file this time, where a repeat written twice would add 512 bytes.
  EXPECT_EQ(tftp_.tftp_get_file(L"os.bin", path, 0, &received), 0);
  EXPECT_EQ(received, bytes.size());
  EXPECT_EQ(ReadBytes(path), bytes);
}

struct FailureCase {
  const char* name;
  std::function<void(UdpSocket&, const sockaddr_in&)> script;
  // What the buffer fetch must return; file_fails false skips the file fetch.
  int buffer_result;
  bool file_fails = true;
};

// Names the case in test messages instead of printing the struct's bytes.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class TftpFailure : public TftpTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TftpFailure, EndsTheFetchWithItsCodeAndLeavesNoFile) {
  {
    // Each fetch gets its own peer, since a peer runs one script and ends.
    ScriptedTftpPeer peer(GetParam().script);
    Open(peer.port());
    std::string memory(2000, '\0');
    auto table = TableOver(memory, 600);
    std::uint32_t received = 0;
    EXPECT_EQ(tftp_.tftp_get_buffer(L"os.bin", table.data(), 0, &received),
              GetParam().buffer_result);
  }
  if (!GetParam().file_fails) return;
  ScriptedTftpPeer peer(GetParam().script);
  Open(peer.port());
  const auto path = folder_ / "file.bin";
  std::uint32_t received = 0;
  EXPECT_NE(tftp_.tftp_get_file(L"os.bin", path, 0, &received), 0);
  // A failed file fetch must remove what it wrote.
  EXPECT_FALSE(std::filesystem::exists(path));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, TftpFailure,
    ::testing::Values(FailureCase{"ErrorPacket",
                                  [](UdpSocket& peer_socket, const sockaddr_in& c) {
                                    // The explicit length 9 keeps the zero bytes a C string would
                                    // end at.
                                    peer_socket.Send(std::string("\0\5\0\1nope\0", 9), c);
                                  },
                                  kErrTransfer},
                      FailureCase{"BlockAhead",
                                  [](UdpSocket& peer_socket, const sockaddr_in& c) {
                                    // Block 2 before any block 1 is out of sequence.
                                    peer_socket.Send(Data(2, std::string(512, 'x')), c);
                                  },
                                  kErrTransfer},
                      FailureCase{"ServerGoesSilent",
                                  [](UdpSocket& peer_socket, const sockaddr_in& c) {
                                    sockaddr_in from{};
                                    // After one block and its ACK the peer goes quiet, so the wait
                                    // for block 2 times out.
                                    peer_socket.Send(Data(1, std::string(512, 'x')), c);
                                    peer_socket.Receive(&from);
                                  },
                                  kErrTransfer},
                      FailureCase{"MoreThanTheTableHolds",
                                  [](UdpSocket& peer_socket, const sockaddr_in& c) {
                                    sockaddr_in from{};
                                    // Four full blocks make 2048 bytes, more than the 2000-byte
                                    // table of 600 + 1400 holds; the peer stops when no ACK comes
                                    // within a second.
                                    for (std::uint16_t block = 1; block <= 4; ++block) {
                                      peer_socket.Send(Data(block, std::string(512, 'x')), c);
                                      if (peer_socket.Receive(&from, 1000).empty()) return;
                                    }
                                    peer_socket.Send(Data(5, std::string(100, 'x')), c);
                                    peer_socket.Receive(&from, 1000);
                                  },
                                  kErrBufferOverflow, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TftpTest, DatagramsFromAnotherPortAreNotTheTransfer) {
  const std::string bytes = PatternBytes(300);
  ScriptedTftpPeer peer([&](UdpSocket& transfer, const sockaddr_in& client) {
    sockaddr_in from{};
    transfer.Send(Data(1, std::string(512, 'a')), client);
    EXPECT_EQ(AckedBlock(transfer.Receive(&from)), 1);
    UdpSocket intruder;
    // A second socket of the same host, on another port: the client must ignore its block 2.
    intruder.Send(Data(2, "forged"), client);
    ::usleep(50000);
    transfer.Send(Data(2, bytes), client);
    EXPECT_EQ(AckedBlock(transfer.Receive(&from)), 2);
  });
  Open(peer.port());
  const auto path = folder_ / "file.bin";
  std::uint32_t received = 0;
  EXPECT_EQ(tftp_.tftp_get_file(L"os.bin", path, 0, &received), 0);
  // Only the true blocks are written: 512 'a' bytes, then the 300 pattern bytes.
  EXPECT_EQ(ReadBytes(path), std::string(512, 'a') + bytes);
}

TEST_F(TftpTest, ANameTooLongForTheRequestIsNotSent) {
  // Nobody answers on this port, so only a request refused before sending can return at once.
  Open(testing::FreePort(true));
  std::uint32_t received = 0;
  // 208 wide characters are refused with -1; the file fetch reports the same refusal as
  // kErrTransfer.
  EXPECT_EQ(tftp_.tftp_send_request(1, std::wstring(208, L'a'), "octet"), -1);
  EXPECT_EQ(tftp_.tftp_get_file(std::wstring(208, L'a'), folder_ / "x", 0, &received),
            kErrTransfer);
}

// tftpd-hpa, started by the test in its own folder.
class TftpServerTest : public TftpTest {
 protected:
  void SetUp() override {
    // folder_ belongs to TftpTest and is built before SetUp runs, so root_ lies in this test's
    // scratch folder.
    root_ = folder_ / "root";
    std::filesystem::create_directories(root_);
    port_ = testing::FreePort(true);
    server_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"/usr/sbin/in.tftpd", "-L", "-a",
                                 "127.0.0.1:" + std::to_string(port_), "-s", root_.string()});
  }
  // The server may still be starting: a first request can go unanswered,
  // and the client's resends cover it.
  void OpenServer() {
    tftp_.set_port(port_);
    tftp_.set_timeout(std::chrono::milliseconds(250));
    ASSERT_EQ(tftp_.tftp_open(kLoopbackAddress), 0);
  }

  std::filesystem::path root_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

class TftpSizes : public TftpServerTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(TftpSizes, FetchesTheWholeFileIntoTableAndFile) {
  const std::string bytes = PatternBytes(GetParam(), 5);
  WriteBytes(root_ / "img.bin", bytes);
  // Adds every permission bit to the file, keeping the ones it had.
  std::filesystem::permissions(root_ / "img.bin", std::filesystem::perms::all,
                               std::filesystem::perm_options::add);
  OpenServer();
  std::string memory(GetParam() + 1000, '\0');
  auto table = TableOver(memory, 777);
  std::uint32_t received = 0;
  ASSERT_EQ(tftp_.tftp_get_buffer(L"img.bin", table.data(), 0, &received), 0);
  EXPECT_EQ(received, bytes.size());
  EXPECT_TRUE(memory.substr(0, bytes.size()) == bytes);
  // The client is opened again before the file fetch.
  ASSERT_EQ(tftp_.tftp_open(kLoopbackAddress), 0);
  ASSERT_EQ(tftp_.tftp_get_file(L"img.bin", folder_ / "got.bin", 0, &received), 0);
  EXPECT_TRUE(ReadBytes(folder_ / "got.bin") == bytes);
}

// 511 is one short block; 512 and 1024 end on a full block, so the transfer ends with an empty
// final block; 1 is a single byte.
INSTANTIATE_TEST_SUITE_P(Sizes, TftpSizes, ::testing::Values(1, 511, 512, 1024, 100000),
                         [](const auto& param_info) {
                           return "Bytes" + std::to_string(param_info.param);
                         });

TEST_F(TftpServerTest, MoreThan65535BlocksTransferWholeAcrossTheWrap) {
  // 65,537 full blocks and a short one: block numbers wrap twice past 65535.
  const std::size_t size = (std::size_t{65536} + 1) * 512 + 100;
  const std::string bytes = PatternBytes(size, 11);
  WriteBytes(root_ / "big.bin", bytes);
  std::filesystem::permissions(root_ / "big.bin", std::filesystem::perms::all,
                               std::filesystem::perm_options::add);
  OpenServer();
  std::string memory(size, '\0');
  // A 65536-byte first chunk ends exactly after block 128, so a chunk boundary falls between two
  // blocks.
  auto table = TableOver(memory, 65536);
  std::uint32_t received = 0;
  ASSERT_EQ(tftp_.tftp_get_buffer(L"big.bin", table.data(), 0, &received), 0);
  EXPECT_EQ(received, size);
  EXPECT_TRUE(memory == bytes);
}

TEST_F(TftpServerTest, TheFetchesOfTheServerConnectionGoOverTftp) {
  const std::string bytes = PatternBytes(5000, 2);
  WriteBytes(root_ / "os.bin", bytes);
  WriteBytes(root_ / "apps.gar", bytes.substr(0, 3000));
  for (const char* name : {"os.bin", "apps.gar"}) {
    std::filesystem::permissions(root_ / name, std::filesystem::perms::all,
                                 std::filesystem::perm_options::add);
  }
  NetSettings settings;
  settings.variant = targets::kReference.net;
  settings.tftp_port = port_;
  settings.tftp_timeout = std::chrono::milliseconds(1000);
  platform::device::terminal::VirtualClock clock;
  ServerConnection connection(sockets_, clock, status_, settings);
  const auto device = MakeTempFolder("device");
  std::filesystem::create_directories(device / "Temp");
  platform::device::terminal::FileSystem files(device);
  RecordingBoxes boxes;
  FtpTransfers transfers(connection, files, boxes);
  // Empty user and password and port 0: the fetches go to settings.tftp_port.
  ASSERT_EQ(connection.ftp_connect(L"127.0.0.1", L"", L"", L"", 0, true, false, false), 0);
  std::string memory(8000, '\0');
  // The 5000-byte file crosses from the 4096-byte first chunk into the second.
  auto table = TableOver(memory, 4096);
  std::uint32_t received = 0;
  EXPECT_EQ(transfers.ftp_get_buffer(table.data(), L"os.bin", 5000, &received), 0);
  EXPECT_EQ(memory.substr(0, 5000), bytes);
  EXPECT_EQ(transfers.ftp_get_corvane(L"\\Temp\\apps.gar", L"apps.gar", 3000, &received), 0);
  EXPECT_EQ(ReadBytes(device / "Temp" / "apps.gar"), bytes.substr(0, 3000));
  EXPECT_EQ(transfers.ftp_get_buffer(table.data(), L"missing.bin", 5000, &received), kErrTransfer);
  connection.ftp_disconnect();
  // 4K matches the 5000-byte fetch (5000 / 1024 = 4.88); the 3000-byte one would read 2K.
  EXPECT_THAT(status_.Lines(2), ::testing::Contains(L"4K bytes loaded"));
}

// The package's descriptor read back over TFTP: whole and without a stamp;
// a missing file cannot be told from a lost transfer, and a file longer
// than the limit is refused.
TEST_F(TftpServerTest, TheServerTransferReadsTheDescriptorWholeWithoutAStamp) {
  WriteBytes(root_ / "Sample.apd", "descriptor 1.0");
  std::filesystem::permissions(root_ / "Sample.apd", std::filesystem::perms::all,
                               std::filesystem::perm_options::add);
  OpenServer();
  NetSettings settings;
  settings.variant = targets::kReference.net;
  settings.tftp_port = port_;
  settings.tftp_timeout = std::chrono::milliseconds(1000);
  platform::device::terminal::VirtualClock clock;
  const auto device = MakeTempFolder("device");
  platform::device::terminal::FileSystem files(device);
  RecordingBoxes boxes;
  ServerTransfer transfer(sockets_, clock, files, status_, boxes, settings);
  ClientState state;
  state.serverAddress = L"127.0.0.1";
  state.useTftp = 1;
  ASSERT_EQ(transfer.ftp_connect(state), 0);
  std::string bytes;
  // Starts non-empty so the check proves the read clears it.
  std::string stamp = "not cleared";
  // 1 means read whole.
  EXPECT_EQ(transfer.ReadSmallFile(L"Sample.apd", 1024, &bytes, &stamp), 1);
  EXPECT_EQ(bytes, "descriptor 1.0");
  EXPECT_EQ(stamp, "");
  EXPECT_EQ(transfer.ReadSmallFile(L"missing.apd", 1024, &bytes, &stamp), kErrTransfer);
  // The 14-byte descriptor is longer than the 4-byte limit.
  EXPECT_EQ(transfer.ReadSmallFile(L"Sample.apd", 4, &bytes, &stamp), kErrBufferOverflow);
  transfer.ftp_disconnect();
}

// A TFTP read of the package's descriptor that the server ends early, on a
// short block: the protocol's end, so the transfer hands over a short copy,
// which the watch takes for a failed read (the transfer's code, retried),
// not for another version.
TEST_F(TftpTest, ADescriptorReadEndingShortIsAFailedReadToTheWatch) {
  const std::string descriptor = testing::TestDescriptor("1.0", {"Sample/nk.bin"});
  ASSERT_GT(descriptor.size(), 60u);
  ScriptedTftpPeer peer([&](UdpSocket& transfer, const sockaddr_in& client) {
    sockaddr_in from{};
    // 60 bytes, under 512, form a short first block, which TFTP takes as the end, so the transfer
    // gets a complete-looking but shortened descriptor.
    transfer.Send(Data(1, descriptor.substr(0, 60)), client);
    EXPECT_EQ(AckedBlock(transfer.Receive(&from)), 1);
  });
  NetSettings settings;
  settings.variant = targets::kReference.net;
  settings.tftp_port = peer.port();
  settings.tftp_timeout = std::chrono::milliseconds(1000);
  platform::device::terminal::VirtualClock clock;
  platform::device::terminal::FileSystem files(folder_);
  for (const wchar_t* made :
       {L"\\application", L"\\application\\veltrak", L"\\application\\veltrak\\pkg"}) {
    ASSERT_TRUE(files.CreateDirectory(made));
  }
  // The whole descriptor is already on the device, so a full read would match the copy there.
  ASSERT_TRUE(files.WriteFile(L"\\application\\veltrak\\pkg\\Sample.apd", descriptor));
  RecordingBoxes boxes;
  ServerTransfer transfer(sockets_, clock, files, status_, boxes, settings);
  ClientState state;
  state.networkMode = true;
  state.serverAddress = L"127.0.0.1";
  state.useTftp = 1;
  state.packageName = L"Sample";
  state.packageDir = L"pkgs";
  ASSERT_EQ(transfer.ftp_connect(state), 0);
  PackageWatch watch(state, files, &transfer);
  const WatchAnswer answer = watch.Check();
  EXPECT_EQ(answer.result, WatchResult::kUnreadable);
  EXPECT_EQ(answer.code, kErrTransfer);
  // Only one read request reached the peer during this Check.
  EXPECT_EQ(peer.requests(), 1);
  transfer.ftp_disconnect();
}

}  // namespace
}  // namespace client::core
