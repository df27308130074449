// The whole network road on one simulated terminal: the package builder
// writes the response file and the launch line and uploads the images to a
// real FTP server; the agent's part (installing the response file, starting
// the client with the launch line) is played by the test; rlift-f fetches
// every image by FTP passive, FTP active or TFTP and hands it to the flash
// driver, whose record of each update must hold exactly the image's bytes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "builder/core/deploy.h"
#include "builder/core/launch_line.h"
#include "builder/core/response_file.h"
#include "client/core/tests/net_test_support.h"
#include "common/flash_update.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/text.h"

namespace client::core {
namespace {

namespace builder = ::builder::core;
namespace terminal = platform::device::terminal;
using testing::MakeTempFolder;
using testing::PatternBytes;
using testing::ReadBytes;
using testing::ServerProcess;
using testing::WaitForFile;
using testing::WriteBytes;

enum class Road { kFtpPassive, kFtpActive, kTftp };

std::string Sha256(std::string bytes) {
  common::LARGE_BUFFER_ENTRY table[2] = {{bytes.data(), static_cast<std::uint32_t>(bytes.size())}, {nullptr, 0}};
  common::LARGE_BUFFER_INFO info{static_cast<std::uint32_t>(bytes.size()), table};
  common::FLASH_UPDATE_REQUEST request{0, 0, 0, &info};
  return terminal::HashRequestImage(request).value_or("");
}

struct RoadCase {
  const char* name;
  Road road;
  // Misbehaviour of the FTP server: a transfer cut once, which the client's
  // automatic retry (or its one reconnect after an applied partition) must
  // get over, fetching on from where the cut left it.
  std::vector<std::string> faults;
};

void PrintTo(const RoadCase& c, std::ostream* out) { *out << c.name; }

class NetworkRoad : public ::testing::TestWithParam<RoadCase> {
 protected:
  std::filesystem::path work_ = MakeTempFolder("road");
};

TEST_P(NetworkRoad, BuilderDeploysAndTheTerminalFlashesEveryImage) {
  const Road road = GetParam().road;
  const auto images = work_ / "images";
  const auto out = work_ / "out";
  const auto server_root = work_ / "server";
  for (const auto& folder : {images, out, server_root / "pkgs" / "Pkg1", work_ / "prog"}) {
    std::filesystem::create_directories(folder);
  }
  std::filesystem::permissions(server_root, std::filesystem::perms::all, std::filesystem::perm_options::add);

  // The project: three partition images.
  struct Row {
    const char* type_name;
    std::int32_t type;
    const char* file;
    std::string bytes;
  } rows[] = {{"OS", 0, "nk.bin", PatternBytes(300000, 1)},
              {"Splash", 2, "logo.hex", PatternBytes(4096, 2)},
              {"Platform", 4, "plat.bin", PatternBytes(777, 3)}};
  builder::BuilderState state;
  state.project.packageName = "Pkg1";
  state.project.deviceName = "Corvane";
  state.project.outputFolder = out.string() + "/";
  state.programFolder = (work_ / "prog").string() + "/";
  state.settings.clientDir = "\\windows";
  state.settings.serverPackageDir = "/pkgs";
  state.settings.installImages = 1;
  state.project.maxRetries = 3;
  state.project.retryDelay = 1;
  builder::ResponseFileWriter writer;
  ASSERT_EQ(writer.Create(state, (out / "Pkg1.txt").string()), 0);
  writer.WriteHeader(state.project.deviceName);
  for (const auto& row : rows) {
    WriteBytes(images / row.file, row.bytes);
    ASSERT_EQ(writer.WritePartition(state, row.type_name, row.type, (images / row.file).string()), 0);
    state.project.rows.push_back({row.type_name, (images / row.file).string()});
  }
  ASSERT_EQ(writer.Close(state), 0);
  const builder::LaunchLine launch = builder::BuildLaunchLine(state, builder::BuildOptionParts(state), "rlift-f.exe");
  ASSERT_FALSE(launch.usesCommandFile) << launch.text;

  // The builder uploads the images to the package folder on the server.
  const char* script = std::getenv("FTP_SERVER_SCRIPT");
  ASSERT_NE(script, nullptr);
  std::vector<std::string> ftp_argv = {"/usr/bin/python3", script, "--root", server_root.string(), "--port-file",
                                       (work_ / "port").string(), "--user", "term", "--password", "pw", "--writable"};
  ftp_argv.insert(ftp_argv.end(), GetParam().faults.begin(), GetParam().faults.end());
  auto ftp = std::make_unique<ServerProcess>(ftp_argv);
  const std::string ftp_port = WaitForFile(work_ / "port");
  ASSERT_FALSE(ftp_port.empty());
  ASSERT_EQ(builder::UploadImages(state, "/pkgs/Pkg1", "127.0.0.1:" + ftp_port, "term", "pw"), 0)
      << state.lastErrorText;
  for (const auto& row : rows) ASSERT_TRUE(ReadBytes(server_root / "pkgs" / "Pkg1" / row.file) == row.bytes);

  std::unique_ptr<ServerProcess> tftpd;
  const std::uint16_t tftp_port = testing::FreePort(true);
  if (road == Road::kTftp) {
    for (const auto& row : rows) {
      std::filesystem::permissions(server_root / "pkgs" / "Pkg1" / row.file, std::filesystem::perms::all,
                                   std::filesystem::perm_options::add);
    }
    std::filesystem::permissions(server_root / "pkgs", std::filesystem::perms::all, std::filesystem::perm_options::add);
    std::filesystem::permissions(server_root / "pkgs" / "Pkg1", std::filesystem::perms::all,
                                 std::filesystem::perm_options::add);
    tftpd = std::make_unique<ServerProcess>(std::vector<std::string>{
        "/usr/sbin/in.tftpd", "-L", "-a", "127.0.0.1:" + std::to_string(tftp_port), "-s", server_root.string()});
  }

  // The terminal: the agent's server settings, and the response file where
  // the agent installs it.
  const auto folder = work_ / "terminal";
  std::string error;
  ASSERT_TRUE(terminal::Terminal::Create(folder, terminal::DeviceProfile::Default(), &error)) << error;
  auto device = terminal::Terminal::Open(folder, &error);
  ASSERT_TRUE(device) << error;
  const std::wstring key = L"HKLM\\SOFTWARE\\VELTRAK";
  auto& registry = device->registry();
  ASSERT_TRUE(registry.SetString(key, L"SERVERIP", L"127.0.0.1"));
  ASSERT_TRUE(registry.SetString(key, L"PACKAGEDIR", L"/pkgs"));
  ASSERT_TRUE(registry.SetString(key, L"FTPUSER", L"term"));
  ASSERT_TRUE(registry.SetString(key, L"FTPPASSWORD", L"pw"));
  ASSERT_TRUE(registry.SetString(key, L"FTPPORT", terminal::FromUtf8(ftp_port)));
  ASSERT_TRUE(registry.SetString(key, L"TFTP", road == Road::kTftp ? L"1" : L"0"));
  ASSERT_TRUE(registry.SetString(key, L"PASSIVEMODE", road == Road::kFtpPassive ? L"1" : L"0"));
  ASSERT_TRUE(device->files().WriteFile(L"\\windows\\Pkg1.txt", ReadBytes(out / "Pkg1.txt")));

  // The agent runs the install command.
  const std::string options = launch.text.substr(launch.text.find(' ') + 1);
  std::string quoted;
  for (char c : options) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  const std::string command = "ROMLIFT_TERMINAL='" + folder.string() + "' ROMLIFT_TFTP_PORT=" +
                              std::to_string(tftp_port) + " '" RLIFT_F_PATH "' '" + quoted + "' >'" +
                              (work_ / "client.txt").string() + "' 2>&1";
  const int status = std::system(command.c_str());
  const std::string output = ReadBytes(work_ / "client.txt");
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;

  // Each image reached the driver once, whole, in the response file's order.
  std::vector<std::string> updates;
  bool cut_seen = false;
  for (const auto& event : device->events().ReadAll()) {
    if (event.source == "rsx1" && event.text.rfind("update ", 0) == 0) updates.push_back(event.text);
    if (event.text.find("ERROR LOADING") != std::string::npos) cut_seen = true;
  }
  EXPECT_EQ(cut_seen, !GetParam().faults.empty());
  ASSERT_EQ(updates.size(), 3u) << output;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NE(updates[i].find(" size=" + std::to_string(rows[i].bytes.size()) + " sha256=" + Sha256(rows[i].bytes) +
                              " status=0"),
              std::string::npos)
        << updates[i];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, NetworkRoad,
    ::testing::Values(RoadCase{"FtpPassive", Road::kFtpPassive, {}}, RoadCase{"FtpActive", Road::kFtpActive, {}},
                      RoadCase{"Tftp", Road::kTftp, {}},
                      RoadCase{"CutAtTheStartOfTheOsImage", Road::kFtpPassive,
                               {"--fault-file", "nk.bin", "--reset-after", "1"}},
                      RoadCase{"CutInTheMiddleOfTheOsImage", Road::kFtpPassive,
                               {"--fault-file", "nk.bin", "--drop-after", "150000"}},
                      RoadCase{"CutInTheLastBlockOfTheOsImage", Road::kFtpActive,
                               {"--fault-file", "nk.bin", "--reset-after", "299900"}},
                      RoadCase{"CutAfterAPartitionWasApplied", Road::kFtpPassive,
                               {"--fault-file", "logo.hex", "--drop-after", "2000"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace client::core
