// Each build against a misbehaving FTP server (pyftpdlib on 127.0.0.1): the
// existence check of a package file when no data connection can be had.
// rlift-b stops at once with its box and rlift-c the same way without one;
// the reference and rlift-e go on to send NLST without a data connection and
// fail on the server's 425.
// The job's file check tries each file 11 times, each time with the box; the
// person in front of the terminal closes the boxes and answers the failure
// with ABORT.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "client/net/tests/net_test_support.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/text.h"
#include "platform/device/terminal/tests/temp_folder.h"

namespace client::targets {
namespace {

namespace terminal = platform::device::terminal;
using client::core::testing::ReadBytes;
using client::core::testing::ServerProcess;
using client::core::testing::WaitForFile;
using client::core::testing::WriteBytes;

struct ListingCase {
  const char* name;
  const char* program;
  bool passive;
  const char* fault;                 // the server's misbehaviour
  std::vector<std::string> boxes;    // the check's boxes, in order
  int nlst_on_the_wire;
};

void PrintTo(const ListingCase& c, std::ostream* out) { *out << c.name; }

class ExistenceCheckTest : public ::testing::TestWithParam<ListingCase> {
 protected:
  terminal::testing::TempFolder temp_;
};

TEST_P(ExistenceCheckTest, BoxesCodeAndWire) {
  const ListingCase& c = GetParam();
  const auto root = temp_.path() / "server";
  std::filesystem::create_directories(root / "pkgs" / "PKG");
  WriteBytes(root / "pkgs" / "PKG" / "nk.bin", std::string(1000, 'n'));
  const auto log = temp_.path() / "commands.log";
  const char* script = std::getenv("FTP_SERVER_SCRIPT");
  ASSERT_NE(script, nullptr);
  ServerProcess ftp({"/usr/bin/python3", script, "--root", root.string(), "--port-file",
                     (temp_.path() / "port").string(), "--user", "term", "--password", "pw", c.fault, "--log",
                     log.string()});
  const std::string port = WaitForFile(temp_.path() / "port");
  ASSERT_FALSE(port.empty());

  const auto folder = temp_.path() / "terminal";
  std::string error;
  terminal::DeviceProfile profile = terminal::DeviceProfile::Default();
  profile.os_major = 7;
  ASSERT_TRUE(terminal::Terminal::Create(folder, profile, &error)) << error;
  {
    auto device = terminal::Terminal::Open(folder, &error);
    ASSERT_TRUE(device) << error;
    const std::wstring key = L"HKLM\\SOFTWARE\\VELTRAK";
    auto& registry = device->registry();
    ASSERT_TRUE(registry.SetString(key, L"SERVERIP", L"127.0.0.1"));
    ASSERT_TRUE(registry.SetString(key, L"PACKAGEDIR", L"/pkgs"));
    ASSERT_TRUE(registry.SetString(key, L"FTPUSER", L"term"));
    ASSERT_TRUE(registry.SetString(key, L"FTPPASSWORD", L"pw"));
    ASSERT_TRUE(registry.SetString(key, L"FTPPORT", terminal::FromUtf8(port)));
    ASSERT_TRUE(registry.SetString(key, L"PASSIVEMODE", c.passive ? L"1" : L"0"));
    ASSERT_TRUE(device->files().WriteFile(L"\\windows\\PKG.txt", "-t0 -fnk.bin -s1000\r\n"));
  }
  const std::string command = "ROMLIFT_TERMINAL='" + folder.string() + "' '" + c.program + "' -pPKG -y0 >'" +
                              (temp_.path() / "out").string() + "' 2>&1";
  std::system(command.c_str());
  const std::string output = ReadBytes(temp_.path() / "out");

  auto device = terminal::Terminal::Open(folder, &error);
  ASSERT_TRUE(device) << error;
  std::vector<std::string> boxes;
  std::string exit;
  bool shown_file_error = false;
  for (const auto& event : device->events().ReadAll()) {
    if (event.source == "rlift" && event.text.starts_with("messagebox ")) {
      // The existence check's own boxes; rlift-c's LED error that ends the
      // job comes with boxes of its own.
      const auto open = event.text.rfind(" \"");
      const std::string text = event.text.substr(open + 2, event.text.size() - open - 3);
      if (text.starts_with("FTP_LS_ERR") || text == "accept socket failed") boxes.push_back(text);
    }
    if (event.source == "rlift" && event.text.starts_with("exit ")) {
      exit = event.text;
    }
    shown_file_error |= event.source == "rlift" && event.text == "status FILE ACCESS ERROR | nk.bin";
  }
  EXPECT_EQ(boxes, c.boxes) << output;
  EXPECT_EQ(exit, "exit -908") << output;
  EXPECT_TRUE(shown_file_error) << output;
  int nlst = 0;
  for (std::size_t at = 0; (at = ReadBytes(log).find("NLST\n", at)) != std::string::npos; ++at) {
    ++nlst;
  }
  EXPECT_EQ(nlst, c.nlst_on_the_wire);
}

std::vector<std::string> Times(int n, const std::string& box) { return std::vector<std::string>(n, box); }

INSTANTIATE_TEST_SUITE_P(
    Builds, ExistenceCheckTest,
    ::testing::Values(
        ListingCase{"b_ActiveNeverConnectsBack", RLIFT_B_PATH, false, "--no-connect-back", Times(11, "FTP_LS_ERR 3"),
                    11},
        ListingCase{"b_PassiveRefused", RLIFT_B_PATH, true, "--refuse-pasv", Times(11, "FTP_LS_ERR 6"), 0},
        ListingCase{"c_ActiveNeverConnectsBack", RLIFT_C_PATH, false, "--no-connect-back", {}, 11},
        ListingCase{"c_PassiveRefused", RLIFT_C_PATH, true, "--refuse-pasv", {}, 0},
        // The data connection that PASV did not give is not looked at: NLST
        // goes out and the server's 425 is a reply the check does not take.
        ListingCase{"f_PassiveRefused", RLIFT_F_PATH, true, "--refuse-pasv", Times(11, "FTP_LS_ERR 5"), 11},
        ListingCase{"e_PassiveRefused", RLIFT_E_PATH, true, "--refuse-pasv", Times(11, "FTP_LS_ERR 5"), 11}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace client::targets
