// The FTP control connection against a scripted peer: replies as servers
// really send them (multi-line, several in one read, over-long lines), the
// log-in branches, the data connections and the local-port rule.
#include "client/net/ftp_control.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client/net/tests/net_test_support.h"
#include "client/targets/reference_profile.h"
#include "platform/device/net/faults.h"

namespace client::core {
namespace {

using platform::device::net::Endpoint;
using platform::device::net::FaultInjectingSockets;
using platform::device::net::FaultPlan;
using platform::device::net::kInvalidSocket;
using platform::device::net::PosixSockets;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::RecordingStatus;
using testing::ScriptedPeer;

// Both time-outs are 5 s so that a peer thread slowed by a busy machine still answers in time.
// TalkingServer lowers the receive time-out to 1000 ms on its own copy of these settings.
NetSettings TestSettings() {
  NetSettings settings;
  settings.variant = targets::kReference.net;
  settings.receive_timeout = std::chrono::milliseconds(5000);
  settings.accept_timeout = std::chrono::milliseconds(5000);
  return settings;
}

// Members are built in declaration order, so posix, sockets, clock and status exist before
// connection takes them. Tests steer the connection's sockets by setting a FaultPlan on `sockets`,
// which wraps the real POSIX calls.
class ControlTest : public ::testing::Test {
 protected:
  // Plain TCP connect to the peer as the control connection, without the
  // log-in, so reply reading is tested alone.
  void ConnectRaw(std::uint16_t port) {
    // The arguments are host, user, password, an empty account and the port, then three flags.
    // Every test here that expects a TCP connection passes the sixth flag as false. Success is 0.
    ASSERT_EQ(connection.ftp_connect(L"127.0.0.1", L"u", L"p", L"", port, false, false, false), 0);
  }

  PosixSockets posix;
  FaultInjectingSockets sockets{posix};
  platform::device::terminal::VirtualClock clock;
  RecordingStatus status;
  ServerConnection connection{sockets, clock, status, TestSettings()};
};

// A greeting, then whatever log-in the client asks for.
void PlayLogIn(ScriptedPeer::Session& s, const std::string& greeting = "220 ready\r\n") {
  s.Send(greeting);
  s.ReadLine();
  s.Send("230 in\r\n");
  s.ReadLine();
  s.Send("200 binary\r\n");
}

// A reply text and what ftp_read_reply must give back for it: the code and the last line, without
// its line end.
struct ReplyCase {
  const char* name;
  std::string text;  // sent in one piece after the log-in
  int code;
  // The expected copy is limited by the copy size of 100 the test passes, so at most 99 characters
  // are kept. For example, "227 " plus 95 'y' makes 99.
  std::string copy;  // the final line as copied (cut to 99)
};

class ReplyReading : public ControlTest, public ::testing::WithParamInterface<ReplyCase> {};

// The peer sends the whole case in one piece after the log-in, then blocks in ReadLine until the
// client closes. The reply therefore arrives while the session is still open.
TEST_P(ReplyReading, ReadsOneReplyAndItsFinalLine) {
  const ReplyCase& c = GetParam();
  ScriptedPeer peer([&](ScriptedPeer::Session& s) {
    PlayLogIn(s);
    s.Send(c.text);
    s.ReadLine();  // until the client goes
  });
  ConnectRaw(peer.port());
  int code = 0;
  std::string copy;
  ASSERT_TRUE(connection.ftp_read_reply(&code, &copy, 100));
  EXPECT_EQ(code, c.code);
  EXPECT_EQ(copy, c.copy);
  connection.ftp_close_control();
}

// A reply ends only on a line that starts with the same three digits followed by a space or the
// line end. Continuation lines that start with other digits or with plain text do not end it. A
// bare LF ends a line, and the copy stops at the first CR. A 9000-character continuation line is
// passed over, not copied.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyReading,
    ::testing::Values(ReplyCase{"MultiLine", "230-Welcome\r\n230-second\r\n230 done\r\n", 230,
                                "230 done"},
                      ReplyCase{"DigitsInsideMultiLine",
                                "250-Listing\r\n1234 not final\r\n250 end\r\n", 250, "250 end"},
                      ReplyCase{"TextLineWithoutDigit", "211-Status\r\n plain text\r\n211 end\r\n",
                                211, "211 end"},
                      ReplyCase{"BareLf", "200 fine\n", 200, "200 fine"},
                      ReplyCase{"CodeOnly", "200\r\n", 200, "200"},
                      ReplyCase{"CutAtFirstCr", "200 a\rb\r\n", 200, "200 a"},
                      ReplyCase{"LongContinuationLine",
                                "220-" + std::string(9000, 'x') + "\r\n220 ok\r\n", 220, "220 ok"},
                      ReplyCase{"LongFinalLine", "227 " + std::string(7000, 'y') + "\r\n", 227,
                                "227 " + std::string(95, 'y')}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Both replies come in one segment. Because the peer shuts its writing side, a second receive
// would see end of stream. The second reply must therefore come from bytes already buffered by the
// first read.
TEST_F(ControlTest, TwoRepliesInOneReadNeedNoSecondReceive) {
  ScriptedPeer peer([&](ScriptedPeer::Session& s) {
    PlayLogIn(s);
    s.Send("150 opening\r\n226 done\r\n");
    // The peer closes at once: a second receive would find the end.
    ::shutdown(s.fd(), SHUT_WR);
    s.ReadLine();
  });
  ConnectRaw(peer.port());
  int first = 0;
  int second = 0;
  ASSERT_TRUE(connection.ftp_read_reply(&first));
  ASSERT_TRUE(connection.ftp_read_reply(&second));
  EXPECT_EQ(first, 150);
  EXPECT_EQ(second, 226);
  int third = 0;
  // With the buffer empty and the peer's side shut, the next read meets end of stream and fails.
  EXPECT_FALSE(connection.ftp_read_reply(&third));
}

// The two 421 lines stay buffered after the TYPE reply. If closing did not drop them, the next
// connect would read "421 stale" as its greeting and fail with kErrConnect instead of 0.
TEST_F(ControlTest, ReplyTextOfOneConnectionNeverAnswersTheNext) {
  {
    ScriptedPeer first([&](ScriptedPeer::Session& s) {
      s.Send("220 first\r\n");
      s.ReadLine();
      s.Send("230 in\r\n");
      s.ReadLine();
      // Two stale replies arrive with the TYPE reply and are never asked for.
      s.Send("200 binary\r\n421 stale\r\n421 stale again\r\n");
      s.ReadLine();
    });
    ConnectRaw(first.port());
    connection.ftp_close_control();
  }
  ScriptedPeer second([&](ScriptedPeer::Session& s) {
    PlayLogIn(s, "220 second\r\n");
    s.ReadLine();
  });
  EXPECT_EQ(
      connection.ftp_connect(L"127.0.0.1", L"u", L"p", L"", second.port(), false, false, false), 0);
}

// Servers that keep talking: a reply is bounded as a whole by the receive
// time-out and by size, so connecting ends while the server still talks.
struct TalkingCase {
  const char* name;
  bool logged_in;       // the endless reply answers TYPE, not the greeting
  std::string opening;  // sent once before the endless pieces
  std::string piece;    // sent again and again
  int pause_ms;         // between pieces
  // The value ftp_connect must return. kErrConnect is expected when the endless reply is the
  // greeting, kErrTypeRefused when it answers TYPE.
  int result;
};

// Lets gtest print a case by its name rather than dumping its long piece strings.
void PrintTo(const TalkingCase& c, std::ostream* out) { *out << c.name; }

class TalkingServer : public ::testing::TestWithParam<TalkingCase> {};

// The peer keeps sending for up to 20 s and sets gave_up only if it is still sending when that
// time ends. A connect bounded by the 1000 ms reply time-out and the size limit returns long
// before that. The 300 ms pauses keep each single receive well inside the time-out, so only a
// bound on the reply as a whole ends these cases.
TEST_P(TalkingServer, ConnectEndsWhileTheServerStillTalks) {
  const TalkingCase& c = GetParam();
  std::atomic<bool> gave_up{false};
  ScriptedPeer peer([&](ScriptedPeer::Session& s) {
    if (c.logged_in) {
      s.Send("220 ready\r\n");
      s.ReadLine();  // USER
      s.Send("230 in\r\n");
      s.ReadLine();  // TYPE I
    }
    s.Send(c.opening);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up) {
      // MSG_NOSIGNAL turns a write to the closed client into an error return instead of a SIGPIPE
      // that would end the test process.
      if (::send(s.fd(), c.piece.data(), c.piece.size(), MSG_NOSIGNAL) <= 0)
        return;  // the client left
      std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
    }
    gave_up = true;
  });
  NetSettings settings = TestSettings();
  settings.receive_timeout = std::chrono::milliseconds(1000);
  PosixSockets posix;
  platform::device::terminal::VirtualClock clock;
  RecordingStatus status;
  ServerConnection connection{posix, clock, status, settings};
  EXPECT_EQ(connection.ftp_connect(L"127.0.0.1", L"u", L"p", L"", peer.port(), false, false, false),
            c.result);
  EXPECT_FALSE(gave_up) << "the client waited until the server stopped talking";
  // A failed connect must not leave the connection marked as connected.
  EXPECT_FALSE(connection.connected());
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, TalkingServer,
    ::testing::Values(TalkingCase{"EndlessMultiLineGreeting", false, "220-welcome\r\n",
                                  "220-more\r\n", 0, kErrConnect},
                      TalkingCase{"OneLineWithoutEnd", false, "220 ", std::string(512, 'x'), 0,
                                  kErrConnect},
                      TalkingCase{"ContinuationLineNowAndThen", false, "220-welcome\r\n",
                                  "220-still here\r\n", 300, kErrConnect},
                      TalkingCase{"TypeReplyWithoutEnd", true, "200-binary\r\n", "200-and more\r\n",
                                  300, kErrTypeRefused}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct LogInCase {
  const char* name;
  std::vector<std::string> replies;  // greeting, then one per command
  int result;
  std::vector<std::string> commands;  // what the client must have sent
};

class LogIn : public ControlTest, public ::testing::WithParamInterface<LogInCase> {};

// The peer sends the greeting, then one reply per line it reads. It stops as soon as ReadLine
// returns empty, which means the client closed, so a refused step gets no further replies.
TEST_P(LogIn, FollowsTheServersAnswers) {
  const LogInCase& c = GetParam();
  ScriptedPeer peer([&](ScriptedPeer::Session& s) {
    s.Send(c.replies[0]);
    for (std::size_t i = 1; i < c.replies.size(); ++i) {
      if (s.ReadLine().empty()) return;
      s.Send(c.replies[i]);
    }
    s.ReadLine();
  });
  EXPECT_EQ(
      connection.ftp_connect(L"127.0.0.1", L"term", L"pw", L"", peer.port(), false, false, false),
      c.result);
  connection.ftp_disconnect();
  auto sent = peer.received();
  // ftp_disconnect may add QUIT after the log-in commands. The QUIT is removed only when it is
  // surplus, so each case lists just the commands of the log-in itself.
  if (sent.size() > c.commands.size() && sent.back() == "QUIT") sent.pop_back();
  EXPECT_THAT(sent, ElementsAreArray(c.commands));
  EXPECT_FALSE(connection.connected());
}

// 331 makes the client send PASS, 332 makes it send ACCT with the empty account (hence "ACCT "
// with its trailing space), and 230 moves on to TYPE I. A refusal at a step yields that step's
// error and sends nothing more. A greeting other than 220 sends nothing at all.
INSTANTIATE_TEST_SUITE_P(
    Branches, LogIn,
    ::testing::Values(
        LogInCase{
            "UserAlone", {"220 r\r\n", "230 in\r\n", "200 I\r\n"}, 0, {"USER term", "TYPE I"}},
        LogInCase{"UserPass",
                  {"220 r\r\n", "331 pw?\r\n", "230 in\r\n", "200 I\r\n"},
                  0,
                  {"USER term", "PASS pw", "TYPE I"}},
        LogInCase{"UserPassAccount",
                  {"220 r\r\n", "331 pw?\r\n", "332 acct?\r\n", "230 in\r\n", "200 I\r\n"},
                  0,
                  {"USER term", "PASS pw", "ACCT ", "TYPE I"}},
        LogInCase{"UserRefused", {"220 r\r\n", "530 no\r\n"}, kErrUserRefused, {"USER term"}},
        LogInCase{"PasswordRefused",
                  {"220 r\r\n", "331 pw?\r\n", "530 no\r\n"},
                  kErrPasswordRefused,
                  {"USER term", "PASS pw"}},
        LogInCase{"AccountRefused",
                  {"220 r\r\n", "331 pw?\r\n", "332 acct?\r\n", "530 no\r\n"},
                  kErrAccountRefused,
                  {"USER term", "PASS pw", "ACCT "}},
        LogInCase{"TypeRefused",
                  {"220 r\r\n", "230 in\r\n", "504 no\r\n"},
                  kErrTypeRefused,
                  {"USER term", "TYPE I"}},
        LogInCase{"GreetingNot220", {"421 busy\r\n"}, kErrConnect, {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ControlTest, RefusedConnectAndUnknownNameFail) {
  const testing::RefusingPort refusing;
  EXPECT_EQ(
      connection.ftp_connect(L"127.0.0.1", L"u", L"p", L"", refusing.port(), false, false, false),
      kErrConnect);
  EXPECT_EQ(
      connection.ftp_connect(L"no-such-host.invalid", L"u", L"p", L"", 21, false, false, false),
      kErrResolve);
  EXPECT_EQ(connection.ftp_connect(L"10.0.0.300", L"u", L"p", L"", 21, true, false, false),
            kErrResolve);
}

TEST_F(ControlTest, TftpConnectOnlyStoresTheAddress) {
  EXPECT_EQ(connection.ftp_connect(L"127.0.0.1", L"u", L"p", L"", 0, true, false, false), 0);
  EXPECT_TRUE(connection.tftp_mode());
  EXPECT_FALSE(connection.connected());
  EXPECT_EQ(connection.tftp_server_address(), platform::device::net::kLoopbackAddress);
  EXPECT_THAT(status.Lines(1), ElementsAre(L"Connecting"));
  EXPECT_THAT(status.Lines(2), ElementsAre(L"127.0.0.1"));
}

struct ArgumentCase {
  const char* name;
  std::wstring argument;
  bool sent;
};

class CommandArguments : public ControlTest, public ::testing::WithParamInterface<ArgumentCase> {};

// The peer answers every line after the log-in with 550 until the client closes. The sent lines
// are therefore USER, TYPE, the NLST if it went out, and QUIT: 4 lines when sent, 3 when refused.
// No line may contain DELE, so the trailing text never became a line of its own.
TEST_P(CommandArguments, NeverPutLineBreaksOrOverlongTextOnTheWire) {
  const ArgumentCase& c = GetParam();
  ScriptedPeer peer([&](ScriptedPeer::Session& s) {
    PlayLogIn(s);
    while (!s.ReadLine().empty()) s.Send("550 no\r\n");
  });
  ConnectRaw(peer.port());
  int code = 0;
  EXPECT_EQ(connection.ftp_command("NLST", c.argument, &code), c.sent);
  connection.ftp_disconnect();
  const auto sent = peer.received();
  // USER, TYPE, then the command only when it went out, then QUIT.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent.size(), c.sent ? 4u : 3u);
  for (const auto& line : sent) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("DELE")));
}

// 199 characters still go out, while 200 are refused. Any CR, LF, NUL, or wide character whose low
// byte is LF refuses the whole command.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandArguments,
    ::testing::Values(ArgumentCase{"Plain", L"pkg/os.bin", true},
                      ArgumentCase{"Longest", std::wstring(199, L'a'), true},
                      ArgumentCase{"TooLong", std::wstring(200, L'a'), false},
                      ArgumentCase{"CrLf", L"os.bin\r\nDELE os.bin", false},
                      ArgumentCase{"LfAlone", L"os.bin\nDELE os.bin", false},
                      ArgumentCase{"WideCharWhoseLowByteIsLf",
                                   std::wstring(L"os.bin") + wchar_t{0x010A} + L"DELE x", false},
                      ArgumentCase{"Nul", std::wstring(L"os.bin\0DELE", 11), false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A listener of the test that a data connection can reach.
struct TestListener {
  // Backlog 4 is enough for the single data connection each test makes to this listener.
  TestListener() {
    fd = testing::BindLoopback(SOCK_STREAM, &port);
    ::listen(fd, 4);
  }
  ~TestListener() { ::close(fd); }
  int fd;
  std::uint16_t port;
};

struct PasvCase {
  const char* name;
  std::string address;  // as the reply names it
  std::string before_parenthesis;
  bool connects;
};

class Passive : public ControlTest, public ::testing::WithParamInterface<PasvCase> {};

// The data port is split as in a 227 reply: high byte = port / 256, low byte = port % 256. Port
// 40000, for example, gives 156 and 64, since 156 * 256 + 64 = 40000. Whatever address the reply
// names, the client must connect to the control connection's server, which the accepted peer
// address being loopback proves.
TEST_P(Passive, ConnectsToTheControlConnectionsServer) {
  const PasvCase& c = GetParam();
  TestListener data;
  ScriptedPeer peer([&](ScriptedPeer::Session& s) {
    PlayLogIn(s);
    s.ReadLine();
    s.Send("227" + c.before_parenthesis + "(" + c.address + "," + std::to_string(data.port / 256) +
           "," + std::to_string(data.port % 256) + ")\r\n");
    s.ReadLine();
  });
  ConnectRaw(peer.port());
  const auto socket = connection.ftp_pasv();
  EXPECT_EQ(socket != kInvalidSocket, c.connects);
  if (socket != kInvalidSocket) {
    sockaddr_in peer_address{};
    socklen_t length = sizeof peer_address;
    const int accepted = ::accept(data.fd, reinterpret_cast<sockaddr*>(&peer_address), &length);
    EXPECT_GE(accepted, 0);
    EXPECT_EQ(peer_address.sin_addr.s_addr, platform::device::net::kLoopbackAddress);
    ::close(accepted);
    sockets.Close(socket);
  }
  connection.ftp_disconnect();
}

// "227(" with nothing before the parenthesis is expected to be refused, so no data socket is made.
INSTANTIATE_TEST_SUITE_P(
    Replies, Passive,
    ::testing::Values(PasvCase{"Loopback", "127,0,0,1", " Entering Passive Mode ", true},
                      PasvCase{"BlanksBeforeNumbers", "127, 0, 0, 1", " x ", true},
                      PasvCase{"ForeignAddressIgnored", "10,99,98,97", " Entering ", true},
                      PasvCase{"NoTextBeforeParenthesis", "127,0,0,1", "", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ControlTest, ActiveModeTakesTheDataConnectionOnlyFromTheServer) {
  ScriptedPeer peer([&](ScriptedPeer::Session& s) {
    PlayLogIn(s);
    const std::string port_line = s.ReadLine();
    unsigned n[6] = {};
    std::sscanf(port_line.c_str(), "PORT %u,%u,%u,%u,%u,%u", &n[0], &n[1], &n[2], &n[3], &n[4],
                &n[5]);
    s.Send("200 ok\r\n");
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(static_cast<std::uint16_t>(n[4] * 256 + n[5]));
    // Another host races the server to the announced port.
    const int intruder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in other{};
    other.sin_family = AF_INET;
    other.sin_addr.s_addr = inet_addr("127.0.0.2");
    ::bind(intruder, reinterpret_cast<sockaddr*>(&other), sizeof other);
    ::connect(intruder, reinterpret_cast<sockaddr*>(&target), sizeof target);
    ::send(intruder, "EVIL", 4, MSG_NOSIGNAL);
    ::usleep(100000);
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target);
    ::send(server, "GOOD", 4, MSG_NOSIGNAL);
    s.ReadLine();
    ::close(server);
    ::close(intruder);
  });
  ConnectRaw(peer.port());
  const auto listener = connection.ftp_port();
  ASSERT_NE(listener, kInvalidSocket);
  const auto data = connection.ftp_accept(listener);
  ASSERT_NE(data, kInvalidSocket);
  char bytes[4] = {};
  ASSERT_EQ(connection.ftp_recv(data, bytes, sizeof bytes), 4);
  EXPECT_EQ(std::string(bytes, 4), "GOOD");
  sockets.Close(data);
  sockets.Close(listener);
  connection.ftp_disconnect();
  const auto sent = peer.received();
  ASSERT_GE(sent.size(), 3u);
  // sent[2] is the command after USER and TYPE. The client must announce its loopback address
  // there.
  EXPECT_THAT(sent[2], ::testing::StartsWith("PORT 127,0,0,1,"));
}

TEST_F(ControlTest, EverySocketTakesTheNextLocalPortAndSkipsOnesInUse) {
  NetSettings settings = TestSettings();
  // The ports the connection will take must be free on this host, where
  // other tests' connections take ports from the same range at the same time.
  auto free_now = [](std::uint16_t port) {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    const bool free = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return free;
  };
  // Starting from the pid spreads test processes that run at once over 10000..29999. For example,
  // pid 12345 gives 22345. Steps of 3 continue until first and first + 2 are both free.
  std::uint16_t first = static_cast<std::uint16_t>(10000 + (::getpid() % 20000));
  while (!free_now(first) || !free_now(static_cast<std::uint16_t>(first + 2))) {
    first = static_cast<std::uint16_t>(first + 3);
  }
  settings.first_local_port = first;
  ServerConnection fixed(sockets, clock, status, settings);
  FaultPlan plan;
  // first + 1 is reported busy by the fault plan. The control socket therefore takes first, and
  // the data socket must skip first + 1 and take first + 2, which last_local_port then reports.
  plan.ports_in_use = {static_cast<std::uint16_t>(first + 1)};
  sockets.SetPlan(plan);
  TestListener data;
  ScriptedPeer peer([&](ScriptedPeer::Session& s) {
    PlayLogIn(s);
    s.ReadLine();
    s.Send("227 Entering (127,0,0,1," + std::to_string(data.port / 256) + "," +
           std::to_string(data.port % 256) + ")\r\n");
    s.ReadLine();
  });
  ASSERT_EQ(fixed.ftp_connect(L"127.0.0.1", L"u", L"p", L"", peer.port(), false, false, false), 0);
  Endpoint local{};
  ASSERT_TRUE(sockets.LocalEndpoint(fixed.control_socket(), &local));
  EXPECT_EQ(local.port, first);
  const auto socket = fixed.ftp_pasv();
  ASSERT_NE(socket, kInvalidSocket);
  ASSERT_TRUE(sockets.LocalEndpoint(socket, &local));
  EXPECT_EQ(local.port, first + 2);
  EXPECT_EQ(fixed.last_local_port(), first + 2);
  sockets.Close(socket);
  fixed.ftp_disconnect();
}

// Without first_local_port set, the first port is expected within 1030..3077, a range of 2048
// ports. The 64 above the top allow for ports skipped as in use.
TEST_F(ControlTest, FirstPortOfTheProcessComesFromTheClockWithinItsRange) {
  ScriptedPeer peer([&](ScriptedPeer::Session& s) {
    PlayLogIn(s);
    s.ReadLine();
  });
  ConnectRaw(peer.port());
  EXPECT_GE(connection.last_local_port(), 1030);
  EXPECT_LE(connection.last_local_port(), 3077 + 64);  // a few may have been in use
  connection.ftp_disconnect();
}

// Each send passes at most 3 bytes, so "USER u\r\n" (8 bytes) needs three sends. The peer still
// receiving whole lines shows that the client keeps sending the rest after each short send.
TEST_F(ControlTest, ShortSendsStillSendTheWholeCommand) {
  FaultPlan plan;
  plan.max_send = 3;
  sockets.SetPlan(plan);
  ScriptedPeer peer([&](ScriptedPeer::Session& s) {
    PlayLogIn(s);
    s.ReadLine();
  });
  ConnectRaw(peer.port());
  connection.ftp_disconnect();
  EXPECT_THAT(peer.received(), ElementsAre("USER u", "TYPE I", "QUIT"));
}

}  // namespace
}  // namespace client::core
