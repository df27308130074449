// romlift-terminal as a user runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "client/core/config.h"
#include "client/core/password.h"
#include <sys/stat.h>

#include "platform/device/terminal/cert_stores.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/tests/temp_folder.h"
#include "platform/device/terminal/tests/test_certificates.h"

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

// Certificates go into the terminal's stores as an administrator adds
// them: a CA into Root, a certificate with its key into MY (key mode 0600),
// never one with a key that is not its own, never over one already there.
TEST_F(RomliftTerminalTest, AddsCertificatesToTheTerminalsStores) {
  namespace certs = terminal::testing;
  ASSERT_EQ(Run("create " + Folder()), 0) << err_;
  const auto ca = certs::TestCa::Make("Fleet CA");
  certs::WritePem(temp_.path() / "ca.pem", certs::CertPem(ca.cert.get()));
  certs::CertSpec spec;
  spec.common_name = "terminal7";
  auto [cert, key] = ca.Issue(spec);
  certs::WritePem(temp_.path() / "t7.pem", certs::CertPem(cert.get()));
  certs::WritePem(temp_.path() / "t7.key", certs::KeyPem(key.get()));
  const auto other_key = certs::MakeKey();
  certs::WritePem(temp_.path() / "other.key", certs::KeyPem(other_key.get()));
  auto quoted = [&](const char* name) { return " '" + (temp_.path() / name).string() + "'"; };

  ASSERT_EQ(Run("add-cert " + Folder() + " root" + quoted("ca.pem")), 0) << err_;
  ASSERT_EQ(Run("add-cert " + Folder() + " root" + quoted("ca.pem")), 0) << err_;  // a second copy, not a replacement
  ASSERT_EQ(Run("add-cert " + Folder() + " my" + quoted("t7.pem") + quoted("t7.key")), 0) << err_;
  EXPECT_EQ(Run("add-cert " + Folder() + " my" + quoted("t7.pem") + quoted("other.key")), 1);
  EXPECT_NE(err_.find("is not the key of"), std::string::npos) << err_;
  EXPECT_EQ(Run("add-cert " + Folder() + " root" + quoted("t7.key")), 1);
  EXPECT_EQ(Run("add-cert " + Folder() + " mine" + quoted("t7.pem")), 2);

  terminal::CertificateStores stores(temp_.path() / "t");
  const auto roots = stores.RootFiles();
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].filename(), "ca-2.pem");
  EXPECT_EQ(roots[1].filename(), "ca.pem");
  EXPECT_EQ(ReadHostFile(roots[1]), certs::CertPem(ca.cert.get()));
  const auto mine = stores.MyCertificates();
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(ReadHostFile(mine[0].key), certs::KeyPem(key.get()));
  struct stat info {};
  ASSERT_EQ(::stat(mine[0].key.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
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
