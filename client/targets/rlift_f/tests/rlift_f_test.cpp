// rlift-f as a process on a simulated terminal.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "client/config/password.h"
#include "platform/desktop/tests/ftp_test_servers.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/tests/temp_folder.h"

namespace client::core {
namespace {

namespace terminal = platform::device::terminal;

using terminal::testing::ReadHostFile;

class RliftFTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = RLIFT_F_PATH;
    folder_ = temp_.path() / "terminal";
    std::string error;
    ASSERT_TRUE(terminal::Terminal::Create(folder_, terminal::DeviceProfile::Default(), &error))
        << error;
    auto device = terminal::Terminal::Open(folder_, &error);
    ASSERT_TRUE(device) << error;
    ASSERT_TRUE(device->files().WriteFile(L"\\windows\\PKG.txt",
                                          "-t0 -fnk.bin -s1234\r\n-t2 -flogo.hex -s99\r\n"));
    ASSERT_TRUE(device->registry().SetString(L"HKLM\\SOFTWARE\\VELTRAK", L"FTPPASSWORD",
                                             ScramblePassword(L"Pa55word", 0x21)));
  }

  // Runs rlift-f with the words given (each single-quoted for the shell);
  // returns the exit status and keeps stdout and stderr.
  int Run(const std::vector<std::string>& words, const std::filesystem::path& folder) {
    std::string command = "ROMLIFT_TERMINAL='" + folder.string() + "' '" + program_ + "'";
    for (const auto& word : words) {
      command += " '" + word + "'";
    }
    command +=
        " >'" + (temp_.path() / "out").string() + "' 2>'" + (temp_.path() / "err").string() + "'";
    int status = std::system(command.c_str());
    out_ = ReadHostFile(temp_.path() / "out");
    err_ = ReadHostFile(temp_.path() / "err");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  terminal::testing::TempFolder temp_;
  std::string program_;
  std::filesystem::path folder_;
  std::string out_;
  std::string err_;
};

// Network mode has no transfer engine yet: the job stops at the connection
// and the person's ABORT ends it with that code.
constexpr int kNoConnectionStatus = -811 & 0xFF;

TEST_F(RliftFTest, ListsTheConfiguredPartitions) {
  ASSERT_EQ(Run({"-pPKG"}, folder_), kNoConnectionStatus) << err_;
  EXPECT_NE(out_.find("network mode, 2 partitions"), std::string::npos) << out_;
  EXPECT_NE(out_.find("server 127.0.0.1, folder /packages/PKG"), std::string::npos) << out_;
  EXPECT_NE(out_.find(" 0  type  0        1234 bytes  nk.bin"), std::string::npos) << out_;
  EXPECT_NE(out_.find(" 1  type  2          99 bytes  logo.hex"), std::string::npos) << out_;
  auto events = ReadHostFile(folder_ / "events.log");
  EXPECT_NE(events.find("rlift status ERROR CONNECTING | [-811]"), std::string::npos) << events;
  EXPECT_NE(events.find("rlift exit -811"), std::string::npos) << events;
  EXPECT_NE(ReadHostFile(folder_ / "debug.log").find("RomLift Version 0.93"), std::string::npos);
  // The exit status keeps 8 bits: the console gets the whole code and what
  // the screen said last, and that the placeholder library wrote nothing.
  EXPECT_TRUE(err_.ends_with("rlift-f: ended with -811, last status: ERROR CONNECTING | [-811]\n"))
      << err_;
  EXPECT_NE(err_.find("RomScribe.dll did not load"), std::string::npos) << err_;
  EXPECT_NE(err_.find("nothing reaches the flash"), std::string::npos) << err_;
}

// The agent hands over the launch line as one argument, with the runs of
// blanks the builder writes between its options.
TEST_F(RliftFTest, ALaunchLineAsOneArgumentIsReadAsItStands) {
  ASSERT_EQ(Run({"-pPKG     -y0 -z1 "}, folder_), kNoConnectionStatus) << err_;
  EXPECT_NE(out_.find("network mode, 2 partitions"), std::string::npos) << out_;
  EXPECT_EQ(err_.find("Config error"), std::string::npos) << err_;
}

TEST_F(RliftFTest, AConfigErrorIsShownAndExitsWithMinusOne) {
  EXPECT_EQ(Run({"-pPKG", "-x"}, folder_), 255);
  EXPECT_NE(err_.find("Config error [-909]"), std::string::npos) << err_;
  auto events = ReadHostFile(folder_ / "events.log");
  EXPECT_NE(events.find("rlift messagebox \"RLIFT v0.93\" \"Config error [-909]\""),
            std::string::npos)
      << events;
  EXPECT_NE(events.find("rlift exit -1"), std::string::npos) << events;
  EXPECT_TRUE(err_.ends_with(
      "Config error [-909]\nrlift-f: not accepted: option \"-x\"\nrlift-f: ended with -1\n"))
      << err_;
}

TEST_F(RliftFTest, AFolderWithBlanksReachesTheScannerWhole) {
  std::string error;
  auto device = terminal::Terminal::Open(folder_, &error);
  ASSERT_TRUE(device->files().CreateDirectory(L"\\Storage Card"));
  ASSERT_TRUE(device->files().WriteFile(L"\\Storage Card\\PKG.txt", "-t4 -fplat.bin -s77\r\n"));
  ASSERT_TRUE(device->files().WriteFile(L"\\Storage Card\\plat.bin", std::string(77, 'p')));
  ASSERT_EQ(Run({"-l", "-r\\Storage Card\\PKG.txt", "-d\\Storage Card\\"}, folder_), 0) << err_;
  EXPECT_NE(out_.find("local mode, 1 partitions"), std::string::npos) << out_;
  EXPECT_NE(out_.find("plat.bin"), std::string::npos) << out_;
  auto events = ReadHostFile(folder_ / "events.log");
  EXPECT_NE(events.find("rsx1 update mask=0x00000010 types=7 size=77"), std::string::npos)
      << events;
  EXPECT_NE(events.find("rlift exit 0"), std::string::npos) << events;
  EXPECT_TRUE(std::filesystem::exists(folder_ / "screen.png"));
}

// Keep-awake reaches the terminal's idle timer while the job runs; -E0 is
// taken as the one-second floor, not as a loop without pause.
TEST_F(RliftFTest, KeepAwakeResetsTheTerminalsIdleTimer) {
  std::string error;
  auto device = terminal::Terminal::Open(folder_, &error);
  ASSERT_TRUE(device->files().CreateDirectory(L"\\Storage Card"));
  ASSERT_TRUE(device->files().WriteFile(L"\\Storage Card\\PKG.txt", "-t4 -fplat.bin -s77\r\n"));
  ASSERT_TRUE(device->files().WriteFile(L"\\Storage Card\\plat.bin", std::string(77, 'p')));
  ASSERT_EQ(Run({"-l", "-r\\Storage Card\\PKG.txt", "-d\\Storage Card\\", "-e0"}, folder_), 0)
      << err_;
  std::size_t resets = 0;
  for (const auto& event : device->events().ReadAll()) {
    resets += event.source == "power" && event.text == "idle timer reset" ? 1 : 0;
  }
  EXPECT_GE(resets, 1u) << ReadHostFile(folder_ / "events.log");
  // The job's own waits last seconds; a loop without pause would log
  // thousands of resets in that time.
  EXPECT_LT(resets, 100u);
}

// Other programs run on the terminal: closing applications asks each
// visible window with a readable title to close, pass after pass while one
// ignores it, and skips a window that hangs.
TEST_F(RliftFTest, ClosingApplicationsAsksTheTerminalsOtherPrograms) {
  {
    std::ofstream profile(folder_ / "profile.txt", std::ios::app);
    profile << "window = closes Notes\nwindow = ignores-close Stock Count\nwindow = hangs Frozen\n";
  }
  std::string error;
  auto device = terminal::Terminal::Open(folder_, &error);
  ASSERT_TRUE(device) << error;
  ASSERT_TRUE(device->files().CreateDirectory(L"\\Storage Card"));
  ASSERT_TRUE(device->files().WriteFile(L"\\Storage Card\\PKG.txt", "-t4 -fplat.bin -s77\r\n"));
  ASSERT_TRUE(device->files().WriteFile(L"\\Storage Card\\plat.bin", std::string(77, 'p')));
  ASSERT_EQ(Run({"-l", "-r\\Storage Card\\PKG.txt", "-d\\Storage Card\\"}, folder_), 0) << err_;
  std::map<std::string, int> seen;
  for (const auto& event : device->events().ReadAll()) {
    if (event.source == "rlift") {
      ++seen[event.text];
    }
  }
  EXPECT_EQ(seen["status Closing application | Notes"], 1);
  EXPECT_EQ(seen["closed \"Notes\""], 1);
  EXPECT_EQ(seen["status Closing application | Stock Count"], 5)
      << "asked on every pass, never gone";
  EXPECT_EQ(seen["closed \"Stock Count\""], 0);
  EXPECT_EQ(seen["status Closing application | Frozen"], 0) << "its title cannot be read";
  EXPECT_EQ(seen["exit 0"], 1);
}

TEST_F(RliftFTest, ThePasswordReachesNeitherTheTraceNorTheEventLog) {
  ASSERT_EQ(Run({"-pPKG"}, folder_), kNoConnectionStatus) << err_;
  ASSERT_EQ(Run({"-pNOPKG"}, folder_), 255);
  std::string logs =
      ReadHostFile(folder_ / "debug.log") + ReadHostFile(folder_ / "events.log") + out_ + err_;
  EXPECT_NE(logs.find("anonymous"),
            std::string::npos);  // the user name is traced; the password is not
  EXPECT_EQ(logs.find("Pa55word"), std::string::npos) << logs;
}

TEST_F(RliftFTest, WithoutAnArgumentItSaysWhatIsExpected) {
  EXPECT_EQ(Run({}, folder_), 255);
  EXPECT_NE(err_.find("rlift-f: not accepted: no package named: -pNAME (the package on the server) "
                      "or -rFILE (a response file on the terminal) is expected\n"),
            std::string::npos)
      << err_;
}

// Against a real FTP server: a refused login and a package folder that is
// not there are told with what the server said and where the client looked.
class RliftFServerTest : public RliftFTest {
 protected:
  void SetUp() override {
    RliftFTest::SetUp();
    std::filesystem::create_directories(temp_.path() / "server" / "packages" / "OTHER");
    server_ = std::make_unique<platform::desktop::testing::PyFtpServer>(temp_.path() / "server");
    ASSERT_TRUE(server_->Running());
  }

  void PointAgentAt(const std::wstring& package_dir, const std::wstring& password) {
    std::string error;
    auto device = terminal::Terminal::Open(folder_, &error);
    ASSERT_TRUE(device) << error;
    const std::wstring key = L"HKLM\\SOFTWARE\\VELTRAK";
    ASSERT_TRUE(device->registry().SetString(key, L"SERVERIP", L"127.0.0.1"));
    ASSERT_TRUE(device->registry().SetString(key, L"FTPPORT", std::to_wstring(server_->Port())));
    ASSERT_TRUE(device->registry().SetString(key, L"FTPUSER", L"deployer"));
    ASSERT_TRUE(device->registry().SetString(key, L"PACKAGEDIR", package_dir));
    ASSERT_TRUE(
        device->registry().SetString(key, L"FTPPASSWORD", ScramblePassword(password, 0x21)));
  }

  std::unique_ptr<platform::desktop::testing::PyFtpServer> server_;
};

TEST_F(RliftFServerTest, ARefusedPasswordIsToldWithTheServersReply) {
  PointAgentAt(L"/packages", L"Pa55word");
  ASSERT_EQ(Run({"-pPKG"}, folder_), -807 & 0xFF) << err_;
  const std::string refusal = "rlift login refused at PASS: 530 ";
  EXPECT_NE(ReadHostFile(folder_ / "debug.log").find(refusal), std::string::npos)
      << ReadHostFile(folder_ / "debug.log");
  EXPECT_NE(ReadHostFile(folder_ / "events.log").find(refusal), std::string::npos)
      << ReadHostFile(folder_ / "events.log");
  // The console's last line says the password was refused, with the reply.
  const std::string last = err_.substr(err_.rfind('\n', err_.size() - 2) + 1);
  EXPECT_TRUE(
      last.starts_with("rlift-f: ended with -807, last status: ERROR CONNECTING | [-807]; "
                       "login refused at PASS: 530 "))
      << err_;
  EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 1) << last;
  EXPECT_EQ(
      (ReadHostFile(folder_ / "debug.log") + ReadHostFile(folder_ / "events.log")).find("Pa55word"),
      std::string::npos);
}

TEST_F(RliftFServerTest, AMissingPackageFileIsNamedWithItsFolder) {
  PointAgentAt(L"/packages", L"s3cret-pass");
  ASSERT_EQ(Run({"-pPKG"}, folder_), -908 & 0xFF) << err_;
  EXPECT_TRUE(
      err_.ends_with("rlift-f: ended with -908, last status: FILE ACCESS ERROR | nk.bin; "
                     "not found: /packages/PKG/nk.bin\n"))
      << err_;
}

// A client that finds another one running ends at once, and says why.
TEST_F(RliftFTest, TheSecondOfTwoClientsSaysAnotherRuns) {
  std::filesystem::create_directories(folder_ / "processes");
  std::ofstream(folder_ / "processes" / std::to_string(::getpid())) << "rlift-f.exe";
  EXPECT_EQ(Run({"-pPKG"}, folder_), 255);
  EXPECT_TRUE(
      err_.ends_with("rlift-f: ended with -1; another client (rlift-f.exe) runs on this "
                     "terminal: it goes on, this one ends\n"))
      << err_;
}

TEST_F(RliftFTest, WithoutATerminalItStopsAtOnce) {
  EXPECT_EQ(Run({"-pPKG"}, temp_.path() / "none"), 255);
  EXPECT_NE(err_.find("ROMLIFT_TERMINAL"), std::string::npos) << err_;
}

}  // namespace
}  // namespace client::core
