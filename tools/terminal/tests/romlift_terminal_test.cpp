// romlift-terminal as a user runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "client/core/config.h"
#include "client/core/password.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/tests/temp_folder.h"

namespace {

namespace terminal = platform::device::terminal;

using terminal::testing::ReadHostFile;

class RomliftTerminalTest : public ::testing::Test {
 protected:
  int Run(const std::string& arguments, const std::string& input = "") {
    auto in = temp_.path() / "in";
    std::ofstream(in) << input;
    std::string command = std::string("'") + ROMLIFT_TERMINAL_PATH + "' " + arguments + " <'" + in.string() +
                          "' >'" + (temp_.path() / "out").string() + "' 2>'" + (temp_.path() / "err").string() + "'";
    int status = std::system(command.c_str());
    out_ = ReadHostFile(temp_.path() / "out");
    err_ = ReadHostFile(temp_.path() / "err");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Folder() const { return "'" + (temp_.path() / "t").string() + "'"; }

  terminal::testing::TempFolder temp_;
  std::string out_;
  std::string err_;
};

TEST_F(RomliftTerminalTest, CreatesATerminalFromAProfileAndPrintsItsEvents) {
  std::ofstream(temp_.path() / "p.txt") << "oem_info = Brevonix QZ52R6\nadapter = RXACE 10.0.0.7 255.0.0.0\n"
                                           "[registry]\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELTRAK]\n\"SERVERIP\"=\".9\"\n";
  ASSERT_EQ(Run("create --profile '" + (temp_.path() / "p.txt").string() + "' " + Folder()), 0) << err_;
  std::string error;
  auto device = terminal::Terminal::Open(temp_.path() / "t", &error);
  ASSERT_TRUE(device) << error;
  EXPECT_EQ(device->profile().oem_info, L"Brevonix QZ52R6");
  EXPECT_EQ(device->registry().QueryString(L"HKLM\\Comm\\RXACE1\\Parms\\TcpIp", L"DhcpIPAddress", 40), L"10.0.0.7");
  EXPECT_EQ(device->registry().QueryString(std::wstring(client::core::kAgentKey), L"SERVERIP", 100), L".9");

  device->events().Append("rlift", "exit -909");
  ASSERT_EQ(Run("events " + Folder()), 0) << err_;
  EXPECT_NE(out_.find("1  rlift  exit -909"), std::string::npos) << out_;

  // A terminal in use is never overwritten.
  EXPECT_EQ(Run("create " + Folder()), 1);
}

TEST_F(RomliftTerminalTest, StoresThePasswordScrambled) {
  ASSERT_EQ(Run("create " + Folder()), 0) << err_;
  ASSERT_EQ(Run("set-password " + Folder(), "Secr3t!\n"), 0) << err_;
  std::string registry_file = ReadHostFile(temp_.path() / "t" / "registry.reg");
  EXPECT_EQ(registry_file.find("Secr3t"), std::string::npos);
  std::string error;
  auto device = terminal::Terminal::Open(temp_.path() / "t", &error);
  ASSERT_TRUE(device) << error;
  auto stored = device->registry().QueryString(std::wstring(client::core::kAgentKey), L"FTPPASSWORD", 60);
  ASSERT_TRUE(stored);
  std::wstring plain;
  ASSERT_TRUE(client::core::UnscramblePassword(*stored, &plain));
  EXPECT_EQ(plain, L"Secr3t!");
  EXPECT_EQ(Run("set-password " + Folder(), "much-too-long-password\n"), 1);
}

TEST_F(RomliftTerminalTest, RejectsBadUse) {
  EXPECT_EQ(Run(""), 2);
  EXPECT_EQ(Run("explode"), 2);
  EXPECT_EQ(Run("events " + Folder()), 1);  // no terminal there
  std::ofstream(temp_.path() / "bad.txt") << "screen = wide\n";
  EXPECT_EQ(Run("create --profile '" + (temp_.path() / "bad.txt").string() + "' " + Folder()), 1);
  EXPECT_NE(err_.find("screen must be WIDTHxHEIGHT"), std::string::npos) << err_;
  ASSERT_EQ(Run("default-profile"), 0);
  EXPECT_NE(out_.find("adapter = NETWLAN"), std::string::npos);
}

}  // namespace
