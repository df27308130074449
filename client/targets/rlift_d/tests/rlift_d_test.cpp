// rlift-d as a process on the simulated terminal, fed by a pyftpdlib server
// on 127.0.0.1: the packages it installs, the request the platform's OS
// update receives (decoded by Python's struct, as another reader of the
// layout), and what its start-up and configuration refuse.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/net/tests/net_test_support.h"
#include "client/targets/tests/terminal_process_fixture.h"
#include "platform/device/terminal/cabinet_installer.h"
#include "platform/device/terminal/os_update_library.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/text.h"

namespace client::targets {
namespace {

namespace terminal = platform::device::terminal;
using client::core::testing::PatternBytes;
using client::core::testing::ReadBytes;
using testing::PackageFile;

class RliftD : public testing::TerminalProcessFixture {
 protected:
  // Serves `files` as package PKG from 127.0.0.1 and makes the terminal
  // (OS 5.1 unless said otherwise), its agent settings and response file.
  void Serve(const std::vector<PackageFile>& files, std::uint32_t os_major = 5,
             std::uint32_t os_minor = 1, std::int32_t update_result = 0) {
    std::string port;
    std::string response;
    ASSERT_NO_FATAL_FAILURE(ServePackage(files, &port, &response));
    std::string error;
    terminal::DeviceProfile profile = terminal::DeviceProfile::Default();
    profile.os_major = os_major;
    profile.os_minor = os_minor;
    ASSERT_TRUE(terminal::Terminal::Create(folder(), profile, &error)) << error;
    auto device = Open();
    ASSERT_TRUE(device->files().CreateDirectory(L"\\Temp") ||
                device->files().IsDirectory(L"\\Temp"));
    ASSERT_TRUE(terminal::OsUpdateLibraryStandIn::Install(device->files(), true, update_result));
    ASSERT_TRUE(terminal::CabinetInstallerStandIn::Install(device->files(), WCELOAD_STANDIN_PATH));
    device.reset();
    PointAtPackage(port, response);
  }

  // Runs rlift-d with the launch line `options`, handed over as one
  // argument as the agent does; its output.
  std::string Run(const std::string& options) {
    return TerminalProcessFixture::Run(RLIFT_D_PATH, options);
  }

  // The OS update's calls and the process's end, "source text", in order.
  std::vector<std::string> Milestones() {
    std::vector<std::string> out;
    for (const auto& event : Open()->events().ReadAll()) {
      if (event.source == "mira" || (event.source == "rlift" && event.text.starts_with("exit "))) {
        out.push_back(event.source + " " + event.text);
      }
    }
    return out;
  }

  // The recorded request as Python's struct reads it: "<bytes> <size>
  // <size2> <path>".
  std::string DecodedRequest() {
    const auto request = folder() / terminal::OsUpdateLibraryStandIn::kRequestFile;
    if (!std::filesystem::exists(request)) return "no request";
    const std::string command =
        "python3 -c \"import struct,sys; d=open(sys.argv[1],'rb').read(); "
        "a,b=struct.unpack_from('<II',d); "
        "p=d[8:].decode('utf-16-le').split(chr(0))[0]; print(len(d),a,b,p)\" '" +
        request.string() + "' > '" + (temp_.path() / "decoded").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::string decoded = ReadBytes(temp_.path() / "decoded");
    while (!decoded.empty() && (decoded.back() == '\n' || decoded.back() == '\r'))
      decoded.pop_back();
    return decoded;
  }
};

TEST_F(RliftD, AnOsImageAndACabFromFtpEndInTheOsUpdateCall) {
  const std::string nk = PatternBytes(200000, 'B');
  Serve({{"nk.bin", 0, nk}, {"app.cab", 5, PatternBytes(3000, 'c')}});
  const std::string output = Run("-pPKG -q\\Temp -y0");
  EXPECT_TRUE(DeviceFile(L"\\Temp\\nk.bin") == nk) << output;
  // The cabinet installer was given the fetched package, which is gone.
  EXPECT_EQ(terminal::CabinetInstallerStandIn::CommandLines(Open()->events()),
            std::vector<std::string>{"/delete 1 /noui /nouninstall \"\\Temp\\app.cab\""})
      << AllEvents();
  EXPECT_FALSE(DeviceFile(L"\\Temp\\app.cab"));
  EXPECT_EQ(DecodedRequest(), "2092 2092 2092 \\Temp\\nk.bin");
  EXPECT_EQ(Milestones(), (std::vector<std::string>{"mira MIRA_UpdateOS \\Temp\\nk.bin returns 0",
                                                    "rlift exit 0"}));
  // No trace at all.
  EXPECT_FALSE(std::filesystem::exists(folder() / "debug.log"));
}

// A package file missing on the server: the listing is asked once, shows no
// box, and the run ends with "ACCESS ERROR" and the file's name.
TEST_F(RliftD, AMissingPackageFileEndsTheRunWithoutABox) {
  Serve({{"nk.bin", 0, PatternBytes(5000, 'n')}, {"app.cab", 5, PatternBytes(100, 'a')}});
  std::filesystem::remove(temp_.path() / "server" / "pkgs" / "PKG" / "app.cab");
  const std::string output = Run("-pPKG -q\\Temp -y0");
  const std::string events = AllEvents();
  EXPECT_NE(events.find("status ACCESS ERROR | app.cab"), std::string::npos) << events;
  EXPECT_EQ(events.find("messagebox"), std::string::npos) << events;
  EXPECT_EQ(Milestones(), std::vector<std::string>{"rlift exit -908"}) << output;
  EXPECT_FALSE(DeviceFile(L"\\Temp\\nk.bin"));
}

struct OsUpdateCase {
  const char* name;
  std::vector<PackageFile> files;
  const char* options;
  std::int32_t update_result;
  std::string request;  // as decoded, or "no request"
  std::string exit;
};

class RliftDCall : public RliftD, public ::testing::WithParamInterface<OsUpdateCase> {};

TEST_P(RliftDCall, RequestAndResult) {
  const OsUpdateCase& c = GetParam();
  Serve(c.files, 5, 1, c.update_result);
  const std::string output = Run(std::string("-pPKG -q\\Temp -y0 ") + c.options);
  EXPECT_EQ(DecodedRequest(), c.request) << output;
  const auto milestones = Milestones();
  ASSERT_FALSE(milestones.empty()) << output;
  EXPECT_EQ(milestones.back(), c.exit) << output;
}

INSTANTIATE_TEST_SUITE_P(Packages, RliftDCall,
                         ::testing::Values(
                             // The call names the OS image even when an installed (and deleted)
                             // package comes first.
                             OsUpdateCase{"PackageBeforeTheOsImage",
                                          {{"app.cab", 5, PatternBytes(100, 'a')},
                                           {"nk.bin", 0, PatternBytes(5000, 'n')}},
                                          "",
                                          0,
                                          "2092 2092 2092 \\Temp\\nk.bin",
                                          "rlift exit 0"},
                             // Nothing to hand the platform: no call, and the job ends well.
                             OsUpdateCase{"NoOsImage",
                                          {{"app.cab", 5, PatternBytes(100, 'a')}},
                                          "",
                                          0,
                                          "no request",
                                          "rlift exit 0"},
                             OsUpdateCase{"TheCallsResultIsTheJobs",
                                          {{"nk.bin", 0, PatternBytes(5000, 'n')}},
                                          "",
                                          -5,
                                          "2092 2092 2092 \\Temp\\nk.bin",
                                          "rlift exit -5"},
                             // A result of exactly -1 is a failure like any other: the failure
                             // screen is answered and the process ends with it.
                             OsUpdateCase{"TheCallsResultMinusOne",
                                          {{"nk.bin", 0, PatternBytes(5000, 'n')}},
                                          "",
                                          -1,
                                          "2092 2092 2092 \\Temp\\nk.bin",
                                          "rlift exit -1"},
                             OsUpdateCase{"AGarArchiveFails",
                                          {{"nk.bin", 0, PatternBytes(5000, 'n')},
                                           {"tool.gar", 5, PatternBytes(100, 'g')}},
                                          "",
                                          0,
                                          "no request",
                                          "rlift exit -915"},
                             OsUpdateCase{"TheIdleOptionsChangeNothing",
                                          {{"nk.bin", 0, PatternBytes(5000, 'n')}},
                                          "-o -2 -j",
                                          0,
                                          "2092 2092 2092 \\Temp\\nk.bin",
                                          "rlift exit 0"},
                             OsUpdateCase{"RootFolderWithoutQ",
                                          {{"nk.bin", 0, PatternBytes(5000, 'n')}},
                                          "-q\"\"",
                                          0,
                                          "2092 2092 2092 \\nk.bin",
                                          "rlift exit 0"}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// Start-up and configuration refusals.
struct RefusalCase {
  const char* name;
  std::uint32_t os_major;
  std::uint32_t os_minor;
  int type;
  const char* options;
  std::string shown;  // in the output
  std::string exit;
};

class RliftDRefusal : public RliftD, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RliftDRefusal, NothingIsFetched) {
  const RefusalCase& c = GetParam();
  Serve({{"nk.bin", c.type, PatternBytes(5000, 'n')}}, c.os_major, c.os_minor);
  const std::string output = Run(std::string("-pPKG -q\\Temp -y0 ") + c.options);
  EXPECT_NE(output.find(c.shown), std::string::npos) << output;
  const auto milestones = Milestones();
  ASSERT_FALSE(milestones.empty()) << output;
  EXPECT_EQ(milestones.back(), c.exit);
  EXPECT_FALSE(DeviceFile(L"\\Temp\\nk.bin"));
  EXPECT_EQ(DecodedRequest(), "no request");
}

INSTANTIATE_TEST_SUITE_P(
    Configuration, RliftDRefusal,
    ::testing::Values(
        RefusalCase{"Os52", 5, 2, 0, "", "ended with -921", "rlift exit -921"},
        RefusalCase{"Os60", 6, 0, 0, "", "ended with -921", "rlift exit -921"},
        RefusalCase{"TypeNinetyNine", 5, 1, 99, "", "Config error [-913]", "rlift exit -1"},
        RefusalCase{"TypeEight", 5, 1, 8, "", "Config error [-913]", "rlift exit -1"},
        RefusalCase{"HashGroup", 5, 1, 0, "-#\"0 0 0\"", "Config error [-909]", "rlift exit -1"},
        RefusalCase{"ArchiveFailureReboot", 5, 1, 0, "-5", "Config error [-909]", "rlift exit -1"},
        RefusalCase{"KeepApplications", 5, 1, 0, "-6", "Config error [-909]", "rlift exit -1"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Where each staging build finds its server when the agent asks for DHCP
// option 66 (IGNORESERVER "0"): the first adapter of the terminal that its
// own table names, through IP Helper.  rlift-d's table lacks two of
// rlift-a's names.
struct AdapterCase {
  const char* name;
  const char* program;
  std::vector<terminal::NetworkAdapter> adapters;
  std::string server;  // empty: -912
};

class StagingAdapters : public testing::TerminalProcessFixture,
                        public ::testing::WithParamInterface<AdapterCase> {};

TEST_P(StagingAdapters, ServerFromTheFirstKnownAdapter) {
  const AdapterCase& c = GetParam();
  terminal::DeviceProfile profile = terminal::DeviceProfile::Default();
  profile.os_major = 5;
  profile.os_minor = 1;
  profile.adapters = c.adapters;
  std::string error;
  ASSERT_TRUE(terminal::Terminal::Create(folder(), profile, &error)) << error;
  const client::core::testing::RefusingPort refusing;
  {
    auto device = Open();
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->registry().SetString(L"HKLM\\SOFTWARE\\VELTRAK", L"IGNORESERVER", L"0"));
    ASSERT_TRUE(device->registry().SetString(L"HKLM\\SOFTWARE\\VELTRAK", L"PACKAGEDIR", L"/pkgs"));
    // A miniport whose name ends in a digit is its own adapter name: its
    // settings lie under that name.
    for (const auto& adapter : c.adapters) {
      if (!adapter.miniport.empty() && std::iswdigit(adapter.miniport.back())) {
        std::vector<std::uint8_t> option{66, static_cast<std::uint8_t>(adapter.dhcp_server.size())};
        option.insert(option.end(), adapter.dhcp_server.begin(), adapter.dhcp_server.end());
        ASSERT_TRUE(device->registry().SetBinary(
            L"HKEY_LOCAL_MACHINE\\Comm\\" + adapter.miniport + L"\\Parms\\TcpIp\\DhcpOptions",
            L"66", option));
      }
    }
    // Every server address is a loopback one, on a port where nothing listens.
    ASSERT_TRUE(device->registry().SetString(L"HKLM\\SOFTWARE\\VELTRAK", L"FTPPORT",
                                             std::to_wstring(refusing.port())));
    ASSERT_TRUE(device->files().WriteFile(L"\\windows\\PKG.txt", "-t0 -fnk.bin -s100\r\n"));
  }
  // Only the address the configuration found counts: the connection is
  // refused.
  const std::string output = Run(c.program, "-pPKG -y0");
  if (c.server.empty()) {
    EXPECT_NE(output.find("Config error [-912]"), std::string::npos) << output;
  } else {
    EXPECT_NE(output.find("server " + c.server + ","), std::string::npos) << output;
  }
}

const std::vector<terminal::NetworkAdapter> kUnlistedThenPrism{
    {L"FOO", L"10.0.0.5", L"255.0.0.0", "127.0.9.9"},
    {L"PCI\\PRISM", L"10.0.0.6", L"255.0.0.0", "127.0.7.7"}};
const std::vector<terminal::NetworkAdapter> kRuneOnly{
    {L"NPME\\RUNE20_", L"10.0.0.5", L"255.0.0.0", "127.0.3.3"}};
const std::vector<terminal::NetworkAdapter> kSmscThenWlan{
    {L"SMSC92111", L"10.0.0.5", L"255.0.0.0", "127.0.1.1"},
    {L"NETWLAN", L"10.0.0.6", L"255.0.0.0", "127.0.2.2"}};

INSTANTIATE_TEST_SUITE_P(
    Builds, StagingAdapters,
    ::testing::Values(
        AdapterCase{"a_UnlistedThenPrism", RLIFT_A_PATH, kUnlistedThenPrism, "127.0.7.7"},
        AdapterCase{"d_UnlistedThenPrism", RLIFT_D_PATH, kUnlistedThenPrism, "127.0.7.7"},
        AdapterCase{"a_Rune", RLIFT_A_PATH, kRuneOnly, "127.0.3.3"},
        AdapterCase{"d_Rune", RLIFT_D_PATH, kRuneOnly, ""},
        AdapterCase{"a_SmscThenWlan", RLIFT_A_PATH, kSmscThenWlan, "127.0.1.1"},
        AdapterCase{"d_SmscThenWlan", RLIFT_D_PATH, kSmscThenWlan, "127.0.2.2"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace client::targets
