// The FTP transfers against real servers: pyftpdlib, driven by a script of
// the test that makes it misbehave on cue, and vsftpd with its protocol log.
// Client-side faults (a reset or stall at a chosen byte) come from the
// fault-injecting sockets.
#include "client/net/ftp_transfer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "client/net/tests/net_test_support.h"
#include "client/targets/reference_profile.h"
#include "platform/device/net/faults.h"

namespace client::core {
namespace {

using platform::device::net::FaultInjectingSockets;
using platform::device::net::FaultPlan;
using platform::device::net::PosixSockets;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::MakeTempFolder;
using testing::PatternBytes;
using testing::ReadBytes;
using testing::RecordingBoxes;
using testing::RecordingStatus;
using testing::ServerProcess;
using testing::WriteBytes;

constexpr std::size_t kImageSize = 3 * 1024 * 1024 + 1234;

// A buffer table over one block, cut into chunks of the given sizes (the
// last chunk takes the rest), ended by the null entry.
class Table {
 public:
  Table(std::size_t total, std::vector<std::size_t> sizes) : memory_(total, '\0') {
    std::size_t at = 0;
    for (std::size_t size : sizes) {
      entries_.push_back({memory_.data() + at, static_cast<std::uint32_t>(size)});
      at += size;
    }
    if (at < total)
      entries_.push_back({memory_.data() + at, static_cast<std::uint32_t>(total - at)});
    entries_.push_back({nullptr, 0});
  }
  common::LARGE_BUFFER_ENTRY* get() { return entries_.data(); }
  std::string Bytes(std::size_t count) const { return memory_.substr(0, count); }
  // Wipes the start, so a fetch that resumes shows it did not fetch it again.
  void Wipe(std::size_t count) { std::fill_n(memory_.begin(), count, '\0'); }

 private:
  std::string memory_;
  std::vector<common::LARGE_BUFFER_ENTRY> entries_;
};

struct ServerFaults {
  std::vector<std::string> arguments;
};

std::filesystem::path MakeDeviceFolder() {
  auto folder = MakeTempFolder("device");
  std::filesystem::create_directories(folder / "Temp");
  return folder;
}

// How long the client waits for the server to send.  A server that answers
// gets a terminal's own time-out: it answers when a busy machine lets it,
// and the wait follows it.  Where the server falls silent on cue, the
// time-out running out is what the case is about; it is kept short so the
// case does not last, yet long enough for the server's replies around the
// silence on a busy machine.
const std::chrono::milliseconds kAnsweringServerTimeout = NetSettings{}.receive_timeout;
constexpr std::chrono::milliseconds kSilentServerTimeout{3000};

// The receive time-out for a server started with these faults.
std::chrono::milliseconds ReceiveTimeoutFor(const std::vector<std::string>& faults) {
  const bool silent = std::any_of(faults.begin(), faults.end(), [](const std::string& fault) {
    return fault == "--stall-after" || fault == "--silent";
  });
  return silent ? kSilentServerTimeout : kAnsweringServerTimeout;
}

class TransferTest : public ::testing::Test {
 protected:
  TransferTest() : TransferTest(kAnsweringServerTimeout) {}
  explicit TransferTest(std::chrono::milliseconds receive_timeout)
      : connection_{sockets_, clock_, status_, Settings(receive_timeout)} {}

  void SetUp() override {
    WriteBytes(root_ / "os.bin", image_);
    WriteBytes(root_ / "other.bin", PatternBytes(100000, 9));
  }

  // Starts pyftpdlib with the given misbehaviour and connects to it.
  void StartServer(const std::vector<std::string>& faults = {}, bool passive = true) {
    const char* script = std::getenv("FTP_SERVER_SCRIPT");
    ASSERT_NE(script, nullptr);
    const auto port_file = root_.parent_path() / "port";
    std::filesystem::remove(port_file);
    std::vector<std::string> argv = {"/usr/bin/python3", script,        "--root",
                                     root_.string(),     "--port-file", port_file.string()};
    argv.insert(argv.end(), faults.begin(), faults.end());
    server_ = std::make_unique<ServerProcess>(argv);
    const std::string port = server_->WaitForPortFile(port_file);
    ASSERT_FALSE(port.empty()) << "the FTP server did not start";
    port_ = static_cast<std::uint16_t>(std::stoi(port));
    Connect(passive);
  }

  void Connect(bool passive) {
    connection_.set_passive(passive);
    ASSERT_EQ(
        connection_.ftp_connect(L"127.0.0.1", L"term", L"secret", L"", port_, false, false, false),
        0);
  }

  static NetSettings Settings(std::chrono::milliseconds receive_timeout) {
    NetSettings settings;
    settings.variant = targets::kReference.net;
    settings.receive_timeout = receive_timeout;
    settings.accept_timeout = std::chrono::milliseconds(5000);
    return settings;
  }

  int FetchBuffer(Table& table, std::uint32_t* received, const std::wstring& name = L"os.bin",
                  std::uint32_t expected = kImageSize) {
    return transfers_.ftp_get_buffer(table.get(), name, expected, received);
  }

  std::filesystem::path root_ = MakeTempFolder("server");
  std::filesystem::path device_ = MakeDeviceFolder();
  std::string image_ = PatternBytes(kImageSize, 7);
  platform::device::terminal::FileSystem files_{device_};
  std::unique_ptr<ServerProcess> server_;
  std::uint16_t port_ = 0;
  PosixSockets posix_;
  FaultInjectingSockets sockets_{posix_};
  platform::device::terminal::VirtualClock clock_;
  RecordingStatus status_;
  RecordingBoxes boxes_;
  ServerConnection connection_;
  FtpTransfers transfers_{connection_, files_, boxes_};
};

class BothModes : public TransferTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BothModes, FetchesAnImageIntoATableOfUnevenChunks) {
  StartServer({}, GetParam());
  Table table(kImageSize, {300001, 65536, 1000000});
  std::uint32_t received = 0;
  ASSERT_EQ(FetchBuffer(table, &received), 0);
  EXPECT_EQ(received, kImageSize);
  EXPECT_TRUE(table.Bytes(kImageSize) == image_);
  EXPECT_THAT(status_.Lines(1), Contains(L"Loading 3073KB"));
  // A progress text once at least 256 KB came since the last one (a receive
  // brings at most 256 KB, so never more than 512 KB without one), and the total at
  // the end.  How the bytes arrive depends on the machine's load, so the
  // steps are checked, not their number.
  const auto lines = status_.Lines(2);
  std::vector<int> loaded;
  for (const auto& line : lines) {
    if (line.size() > 9 && line.substr(line.size() - 9) == L"KB loaded")
      loaded.push_back(std::stoi(line));
  }
  ASSERT_GE(loaded.size(), 6u);
  for (std::size_t i = 1; i + 1 < loaded.size(); ++i) {
    EXPECT_GE(loaded[i] - loaded[i - 1], 256) << "step " << i;
    EXPECT_LE(loaded[i] - loaded[i - 1], 512) << "step " << i;
  }
  EXPECT_LT(loaded.front(), 512);
  EXPECT_LT(3073 - loaded[loaded.size() - 2], 512);
  EXPECT_EQ(lines.back(), L"3073KB loaded");
}

TEST_P(BothModes, FetchesAFileIntoTheTerminal) {
  StartServer({}, GetParam());
  std::uint32_t received = 0;
  ASSERT_EQ(transfers_.ftp_get_corvane(L"\\Temp\\os.bin", L"os.bin", kImageSize, &received), 0);
  EXPECT_EQ(received, kImageSize);
  EXPECT_TRUE(ReadBytes(device_ / "Temp" / "os.bin") == image_);
}

TEST_P(BothModes, ListsWhatIsThereAndNotWhatIsNot) {
  StartServer({}, GetParam());
  EXPECT_EQ(transfers_.ftp_nlst(L"os.bin"), 1);
  EXPECT_EQ(transfers_.ftp_nlst(L"missing.bin"), 0);
  EXPECT_EQ(transfers_.ftp_nlst(L"other.bin"), 1);
  EXPECT_TRUE(boxes_.shown.empty());
}

// The package's descriptor read back into memory with its MDTM stamp; a
// missing one is the server's "not there", and one longer than the limit is
// refused while the control connection stays in step.
TEST_P(BothModes, ReadsASmallFileWithItsStampAndTellsAMissingOne) {
  WriteBytes(root_ / "Sample.apd", "descriptor 1.0");
  StartServer({}, GetParam());
  std::string bytes;
  std::string stamp;
  ASSERT_EQ(transfers_.ReadSmallFile(L"Sample.apd", 1024, &bytes, &stamp), 1);
  EXPECT_EQ(bytes, "descriptor 1.0");
  EXPECT_EQ(stamp.size(), 14u) << stamp;
  EXPECT_EQ(transfers_.ReadSmallFile(L"missing.apd", 1024, &bytes, &stamp), 0);
  EXPECT_EQ(transfers_.ReadSmallFile(L"Sample.apd", 4, &bytes, &stamp), kErrBufferOverflow);
  EXPECT_EQ(transfers_.ftp_nlst(L"os.bin"), 1);
  ASSERT_EQ(transfers_.ReadSmallFile(L"Sample.apd", 1024, &bytes, &stamp), 1);
  EXPECT_EQ(bytes, "descriptor 1.0");
}

// Only a stamp given whole is one: each other answer to MDTM is a failed
// read (or, for a command the server does not have, kReadNoStamp), and the
// control connection stays in step for the next read.  Without a stamp
// asked for, no MDTM is sent.
TEST_P(BothModes, AnAnswerToMdtmThatIsNoStampIsNoStamp) {
  WriteBytes(root_ / "Sample.apd", "descriptor 1.0");
  const struct {
    const char* answer;
    int result;
  } cases[] = {{"426 Connection closed; transfer aborted.", kErrTransfer},
               {"450 Busy just now.", kErrTransfer},
               {"421 Going down.", kErrTransfer},
               {"213 ", kErrTransfer},
               {"213 2026121", kErrTransfer},
               {"213 20261216010000x", kErrTransfer},
               {"502 Command not implemented.", Transfer::kReadNoStamp},
               {"500 Unknown command.", Transfer::kReadNoStamp},
               {"213 20261216010000.123", 1}};
  std::vector<std::string> options;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Every other MDTM carries the case's answer.
    options.insert(options.end(), {"--answer", "MDTM", std::to_string(2 * i + 1), cases[i].answer});
  }
  StartServer(options, GetParam());
  for (const auto& c : cases) {
    std::string bytes;
    std::string stamp = "left over";
    EXPECT_EQ(transfers_.ReadSmallFile(L"Sample.apd", 1024, &bytes, &stamp), c.result) << c.answer;
    if (c.result != 1) {
      EXPECT_EQ(stamp, "") << c.answer;
    }
    ASSERT_EQ(transfers_.ReadSmallFile(L"Sample.apd", 1024, &bytes, &stamp), 1) << c.answer;
    EXPECT_EQ(bytes, "descriptor 1.0");
    EXPECT_EQ(stamp.size(), 14u) << stamp;
  }
  std::string bytes;
  ASSERT_EQ(transfers_.ReadSmallFile(L"Sample.apd", 1024, &bytes, nullptr), 1);
  EXPECT_EQ(bytes, "descriptor 1.0");
}

INSTANTIATE_TEST_SUITE_P(Modes, BothModes, ::testing::Values(true, false),
                         [](const auto& param_info) {
                           return param_info.param ? "Passive" : "Active";
                         });

TEST_F(TransferTest, MoreDataThanTheTableHoldsIsRefusedEvenByOneByte) {
  StartServer();
  Table table(kImageSize - 1, {4096});
  std::uint32_t received = 0;
  EXPECT_EQ(FetchBuffer(table, &received), kErrBufferOverflow);
}

// A transfer broken off at a point, in one of the ways networks and servers
// break; the first fetch fails as a transfer error and leaves a resume
// offset, the second resumes there and the image comes out whole.
struct BreakCase {
  const char* name;
  std::vector<std::string> server_faults;
  FaultPlan client_faults;
};

void PrintTo(const BreakCase& c, std::ostream* out) { *out << c.name; }

FaultPlan ResetAt(std::uint64_t bytes) {
  FaultPlan plan;
  plan.reset_after = bytes;
  return plan;
}
FaultPlan StallAt(std::uint64_t bytes) {
  FaultPlan plan;
  plan.stall_after = bytes;
  return plan;
}

class BrokenTransfer : public TransferTest, public ::testing::WithParamInterface<BreakCase> {
 protected:
  BrokenTransfer() : TransferTest(ReceiveTimeoutFor(GetParam().server_faults)) {}
};

TEST_P(BrokenTransfer, IsANetworkErrorThatTheNextFetchResumes) {
  StartServer(GetParam().server_faults);
  sockets_.SetPlan(GetParam().client_faults);
  Table table(kImageSize, {1 << 20});
  std::uint32_t received = 0;
  EXPECT_EQ(FetchBuffer(table, &received), kErrTransfer);
  const std::uint32_t offset = connection_.resume_offset();
  EXPECT_GT(offset, 0u);
  EXPECT_LT(offset, kImageSize);
  EXPECT_TRUE(table.Bytes(offset) == image_.substr(0, offset));
  table.Wipe(offset);
  // The job reconnects for its retry.
  connection_.ftp_disconnect();
  Connect(true);
  ASSERT_EQ(FetchBuffer(table, &received), 0);
  EXPECT_EQ(received, kImageSize);
  EXPECT_TRUE(table.Bytes(offset) == std::string(offset, '\0'))
      << "fetched again instead of resumed";
  EXPECT_TRUE(table.Bytes(kImageSize).substr(offset) == image_.substr(offset));
}

TEST_P(BrokenTransfer, KeepsThePartialFileAndAppendsToIt) {
  StartServer(GetParam().server_faults);
  sockets_.SetPlan(GetParam().client_faults);
  std::uint32_t received = 0;
  EXPECT_EQ(transfers_.ftp_get_corvane(L"\\Temp\\os.bin", L"os.bin", kImageSize, &received),
            kErrTransfer);
  // The offset counts the bytes in the file, not those still in the block
  // buffer, so a break in the first block leaves 0.
  const std::uint32_t offset = connection_.resume_offset();
  EXPECT_EQ(std::filesystem::file_size(device_ / "Temp" / "os.bin"), offset);
  connection_.ftp_disconnect();
  Connect(true);
  ASSERT_EQ(transfers_.ftp_get_corvane(L"\\Temp\\os.bin", L"os.bin", kImageSize, &received), 0);
  EXPECT_EQ(received, kImageSize);
  EXPECT_TRUE(ReadBytes(device_ / "Temp" / "os.bin") == image_);
}

INSTANTIATE_TEST_SUITE_P(
    Breaks, BrokenTransfer,
    ::testing::Values(
        BreakCase{"ServerClosesEarlyAndSays226OfAWholeFile", {"--drop-after", "1500000"}, {}},
        BreakCase{"ServerAbortsTheTransfer", {"--reset-after", "700000"}, {}},
        BreakCase{"ServerStalls", {"--stall-after", "2000000"}, {}},
        BreakCase{"ResetAtTheStart", {}, ResetAt(1)},
        BreakCase{"ResetInTheMiddle", {}, ResetAt(kImageSize / 2)},
        BreakCase{"ResetBeforeTheLastBlock", {}, ResetAt(kImageSize - 100)},
        BreakCase{"StallInTheMiddle", {}, StallAt(kImageSize / 3)}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A transfer that ends short with a clean close.  Only the server's own size
// tells a short file (0 with the bytes there are: the job's "INVALID ACTUAL
// SIZE", never retried) from a cut transfer (-813 and a resume).
struct ShortEndCase {
  const char* name;
  std::vector<std::string> server_faults;
  std::size_t file_size;     // on the server; the response file says kImageSize
  std::vector<int> results;  // of the fetches in turn, each after a reconnect
  std::uint32_t last_received;
};

void PrintTo(const ShortEndCase& c, std::ostream* out) { *out << c.name; }

class ShortEnd : public TransferTest, public ::testing::WithParamInterface<ShortEndCase> {};

TEST_P(ShortEnd, IsAShortFileOnlyWhenTheServerSaysSo) {
  const ShortEndCase& c = GetParam();
  WriteBytes(root_ / "os.bin", image_.substr(0, c.file_size));
  StartServer(c.server_faults);
  Table table(kImageSize, {1 << 20});
  std::uint32_t received = 0;
  for (std::size_t i = 0; i < c.results.size(); ++i) {
    if (i != 0) {
      connection_.ftp_disconnect();
      Connect(true);
    }
    ASSERT_EQ(FetchBuffer(table, &received), c.results[i]) << "fetch " << i;
  }
  EXPECT_EQ(received, c.last_received);
  EXPECT_EQ(connection_.resume_offset(), 0u) << "nothing left to resume";
  EXPECT_TRUE(table.Bytes(received) == image_.substr(0, received));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShortEnd,
    ::testing::Values(
        ShortEndCase{
            "FileShorterThanTheResponseFileSays", {}, kImageSize - 1000, {0}, kImageSize - 1000},
        ShortEndCase{"ShortFileOfAServerWithoutSizeAfterOneResume",
                     {"--refuse-size"},
                     kImageSize - 1000,
                     {kErrTransfer, 0},
                     kImageSize - 1000},
        ShortEndCase{"CleanCloseBeforeTheFirstByteIsACut",
                     {"--drop-after", "0"},
                     kImageSize,
                     {kErrTransfer, 0},
                     kImageSize},
        ShortEndCase{
            "CleanCloseBeforeTheFirstByteOfAShortFile", {"--drop-after", "0"}, 5000, {0}, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TransferTest, AShortFileFetchedIntoTheTerminalLeavesNoPartialFile) {
  WriteBytes(root_ / "os.bin", image_.substr(0, kImageSize - 1000));
  StartServer();
  std::uint32_t received = 0;
  EXPECT_EQ(transfers_.ftp_get_corvane(L"\\Temp\\os.bin", L"os.bin", kImageSize, &received), 0);
  EXPECT_EQ(received, kImageSize - 1000);
  EXPECT_EQ(connection_.resume_offset(), 0u);
  EXPECT_FALSE(std::filesystem::exists(device_ / "Temp" / "os.bin"));
}

TEST_F(TransferTest, AFileFetchStopsAtTheSizeTheResponseFileGives) {
  StartServer();
  std::uint32_t received = 0;
  EXPECT_EQ(transfers_.ftp_get_corvane(L"\\Temp\\os.bin", L"os.bin", 100000, &received),
            kErrBufferOverflow);
  EXPECT_LE(received, 100000u);
  EXPECT_FALSE(std::filesystem::exists(device_ / "Temp" / "os.bin")) << "what it wrote is removed";
}

TEST_F(TransferTest, RefusedRestStartsAgainFromTheBeginning) {
  StartServer({"--refuse-rest"});
  sockets_.SetPlan(ResetAt(kImageSize / 2));
  std::uint32_t received = 0;
  ASSERT_EQ(transfers_.ftp_get_corvane(L"\\Temp\\os.bin", L"os.bin", kImageSize, &received),
            kErrTransfer);
  connection_.ftp_disconnect();
  Connect(true);
  ASSERT_EQ(transfers_.ftp_get_corvane(L"\\Temp\\os.bin", L"os.bin", kImageSize, &received), 0);
  EXPECT_EQ(received, kImageSize);
  EXPECT_TRUE(ReadBytes(device_ / "Temp" / "os.bin") == image_);
}

TEST_F(TransferTest, ALate226BeforeThe350StillResumes) {
  StartServer({"--rest-226"});
  sockets_.SetPlan(ResetAt(kImageSize / 2));
  Table table(kImageSize, {});
  std::uint32_t received = 0;
  ASSERT_EQ(FetchBuffer(table, &received), kErrTransfer);
  const std::uint32_t offset = connection_.resume_offset();
  ASSERT_GT(offset, 0u);
  table.Wipe(offset);
  connection_.ftp_disconnect();
  Connect(true);
  ASSERT_EQ(FetchBuffer(table, &received), 0);
  EXPECT_TRUE(table.Bytes(offset) == std::string(offset, '\0'))
      << "fetched again instead of resumed";
  EXPECT_TRUE(table.Bytes(kImageSize).substr(offset) == image_.substr(offset));
}

TEST_F(TransferTest, WithoutResumeThePartialFileGoesAndNoOffsetIsLeft) {
  StartServer();
  transfers_.options().resume_allowed = false;
  sockets_.SetPlan(ResetAt(kImageSize / 2));
  std::uint32_t received = 0;
  EXPECT_EQ(transfers_.ftp_get_corvane(L"\\Temp\\os.bin", L"os.bin", kImageSize, &received),
            kErrTransfer);
  EXPECT_EQ(connection_.resume_offset(), 0u);
  EXPECT_FALSE(std::filesystem::exists(device_ / "Temp" / "os.bin"));
}

TEST_F(TransferTest, AResumeOffsetNeverCarriesOverToAnotherFile) {
  StartServer();
  sockets_.SetPlan(ResetAt(kImageSize / 2));
  Table table(kImageSize, {});
  std::uint32_t received = 0;
  ASSERT_EQ(FetchBuffer(table, &received), kErrTransfer);
  connection_.ftp_disconnect();
  Connect(true);
  ASSERT_EQ(FetchBuffer(table, &received, L"other.bin", 100000), 0);
  EXPECT_EQ(received, 100000u);
  EXPECT_TRUE(table.Bytes(100000) == PatternBytes(100000, 9));
}

TEST_F(TransferTest, ActiveModeTriesFreshListenersWhileTheServerAnswers425) {
  StartServer({"--retr-425", "2"}, false);
  Table table(kImageSize, {});
  std::uint32_t received = 0;
  ASSERT_EQ(FetchBuffer(table, &received), 0);
  EXPECT_TRUE(table.Bytes(kImageSize) == image_);
}

TEST_F(TransferTest, RefusedPortFailsTheFetchUntilTheServerTakesIt) {
  StartServer({"--refuse-port", "2"}, false);
  Table table(kImageSize, {});
  std::uint32_t received = 0;
  EXPECT_EQ(FetchBuffer(table, &received), kErrTransfer);
  EXPECT_EQ(FetchBuffer(table, &received), kErrTransfer);
  ASSERT_EQ(FetchBuffer(table, &received), 0);
  EXPECT_TRUE(table.Bytes(kImageSize) == image_);
}

TEST_F(TransferTest, MultiLineRepliesOfARealServer) {
  StartServer({"--multiline"});
  Table table(kImageSize, {});
  std::uint32_t received = 0;
  ASSERT_EQ(FetchBuffer(table, &received), 0);
  EXPECT_EQ(transfers_.ftp_nlst(L"os.bin"), 1);
}

// An existence check that fails shows its box; only a failure on a control
// connection that still answers leaves it for another try (-837): one that
// never answers, is reset or is gone is a network failure (-813) at once.
struct ListingFailureCase {
  const char* name;
  std::vector<std::string> faults;
  bool passive;
  bool server_gone;  // the server ends after the log-in
  const wchar_t* path;
  int result;
  std::vector<std::wstring> boxes;
  bool still_connected;
};

void PrintTo(const ListingFailureCase& c, std::ostream* out) { *out << c.name; }

class ListingFailure : public TransferTest,
                       public ::testing::WithParamInterface<ListingFailureCase> {
 protected:
  ListingFailure() : TransferTest(ReceiveTimeoutFor(GetParam().faults)) {}
};

TEST_P(ListingFailure, ShowsItsBoxAndTellsAMissingFileFromALostServer) {
  const ListingFailureCase& c = GetParam();
  StartServer(c.faults, c.passive);
  if (c.server_gone) server_.reset();
  EXPECT_EQ(transfers_.ftp_nlst(c.path), c.result);
  EXPECT_EQ(boxes_.shown, c.boxes);
  EXPECT_EQ(connection_.connected(), c.still_connected);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ListingFailure,
    ::testing::Values(
        ListingFailureCase{"NoSuchFile", {}, true, false, L"missing.bin", 0, {}, true},
        // PORT refused: no data connection, but the server still answers.
        ListingFailureCase{"PortRefused",
                           {"--refuse-port", "1"},
                           false,
                           false,
                           L"os.bin",
                           kErrListing,
                           {L"FTP_LS_ERR 1"},
                           true},
        ListingFailureCase{
            "ServerGone", {}, false, true, L"os.bin", kErrTransfer, {L"FTP_LS_ERR 1"}, false},
        // The PASV reply never comes: NLST is not sent on a connection
        // whose next reply would be the late PASV answer.
        ListingFailureCase{"PasvNeverAnswered",
                           {"--silent", "PASV"},
                           true,
                           false,
                           L"os.bin",
                           kErrTransfer,
                           {L"FTP_LS_ERR 4"},
                           false},
        ListingFailureCase{"ResetOnNlst",
                           {"--reset-on", "NLST"},
                           true,
                           false,
                           L"os.bin",
                           kErrTransfer,
                           {L"FTP_LS_ERR 4"},
                           false},
        ListingFailureCase{"NlstNeverAnsweredActive",
                           {"--silent", "NLST"},
                           false,
                           false,
                           L"os.bin",
                           kErrTransfer,
                           {L"FTP_LS_ERR 1"},
                           false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// vsftpd as a second, independent server: its protocol log shows the
// exact command order the client used.
class Vsftpd : public ::testing::Test, public ::testing::WithParamInterface<bool> {
 protected:
  std::filesystem::path folder_ = MakeTempFolder("vsftpd");
};

std::vector<std::string> LoggedCommands(const std::filesystem::path& log) {
  std::vector<std::string> commands;
  std::ifstream in(log);
  std::string line;
  const std::string marker = "FTP command: Client \"127.0.0.1\", \"";
  while (std::getline(in, line)) {
    const auto at = line.find(marker);
    if (at == std::string::npos) continue;
    std::string command = line.substr(at + marker.size());
    if (!command.empty() && command.back() == '"') command.pop_back();
    commands.push_back(command.substr(0, command.find(' ')));
  }
  return commands;
}

TEST_P(Vsftpd, FetchesWithTheExpectedCommandsInOrder) {
  const bool passive = GetParam();
  const auto root = folder_ / "root";
  std::filesystem::create_directories(root);
  const std::string image = PatternBytes(1 << 20, 3);
  WriteBytes(root / "os.bin", image);
  const auto log = folder_ / "vsftpd.log";
  const auto server = testing::StartReadOnlyVsftpd(root, folder_, log);
  ASSERT_NE(server.port, 0);
  const std::uint16_t port = server.port;
  PosixSockets sockets;
  platform::device::terminal::VirtualClock clock;
  RecordingStatus status;
  RecordingBoxes boxes;
  platform::device::terminal::FileSystem files(folder_);
  NetSettings settings;
  settings.variant = targets::kReference.net;
  ServerConnection connection(sockets, clock, status, settings);
  FtpTransfers transfers(connection, files, boxes);
  connection.set_passive(passive);
  int result = -1;
  for (int attempt = 0; attempt < 100 && result != 0; ++attempt) {
    result =
        connection.ftp_connect(L"127.0.0.1", L"anonymous", L"", L"", port, false, false, false);
    if (result != 0) ::usleep(50000);
  }
  ASSERT_EQ(result, 0);
  EXPECT_EQ(transfers.ftp_nlst(L"os.bin"), 1);
  Table table(image.size(), {});
  std::uint32_t received = 0;
  ASSERT_EQ(transfers.ftp_get_buffer(table.get(), L"os.bin",
                                     static_cast<std::uint32_t>(image.size()), &received),
            0);
  EXPECT_TRUE(table.Bytes(image.size()) == image);
  connection.ftp_disconnect();
  // vsftpd logs the QUIT from its session process, whenever that runs.
  EXPECT_TRUE(testing::EventuallyTrue([&] {
    const auto commands = LoggedCommands(log);
    return std::find(commands.begin(), commands.end(), "QUIT") != commands.end();
  }));
  const std::string data = passive ? "PASV" : "PORT";
  EXPECT_THAT(LoggedCommands(log), ElementsAre("USER", "TYPE", data, "NLST", data, "RETR", "QUIT"));
}

INSTANTIATE_TEST_SUITE_P(Modes, Vsftpd, ::testing::Values(true, false), [](const auto& param_info) {
  return param_info.param ? "Passive" : "Active";
});

}  // namespace
}  // namespace client::core
