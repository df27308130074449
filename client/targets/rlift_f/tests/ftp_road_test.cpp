// The whole network road on one simulated terminal: the package builder
// writes the response file and the launch line and uploads the images to a
// real FTP server; the agent's part (installing the response file, starting
// the client with the launch line) is played by the test; rlift-f fetches
// every image by FTP passive, FTP active, FTP over TLS (vsftpd, the server's
// certificate checked against the terminal's Root store) or TFTP and hands it to the flash
// driver, whose record of each update must hold exactly the image's bytes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "builder/core/deploy.h"
#include "builder/core/launch_line.h"
#include "builder/core/response_file.h"
#include "client/net/tests/net_test_support.h"
#include "client/net/tests/tls_peers.h"
#include "common/flash_update.h"
#include "converters/image/ce_image.h"
#include "platform/device/hardware/machine.h"
#include "platform/device/terminal/cert_stores.h"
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
using testing::WriteBytes;

enum class Road { kFtpPassive, kFtpActive, kFtpsPassive, kFtpsActive, kTftp };

std::string Sha256(std::string bytes) {
  common::LARGE_BUFFER_ENTRY table[2] = {{bytes.data(), static_cast<std::uint32_t>(bytes.size())},
                                         {nullptr, 0}};
  common::LARGE_BUFFER_INFO info{static_cast<std::uint32_t>(bytes.size()), table};
  common::FLASH_UPDATE_REQUEST request{0, 0, 0, &info};
  return terminal::HashRequestImage(request).value_or("");
}

// The agent's server settings for the test server's user "term".
void PointAgentAt(terminal::Registry& registry, const std::string& ftp_port) {
  const std::wstring key = L"HKLM\\SOFTWARE\\VELTRAK";
  ASSERT_TRUE(registry.SetString(key, L"SERVERIP", L"127.0.0.1"));
  ASSERT_TRUE(registry.SetString(key, L"PACKAGEDIR", L"/pkgs"));
  ASSERT_TRUE(registry.SetString(key, L"FTPUSER", L"term"));
  ASSERT_TRUE(registry.SetString(key, L"FTPPASSWORD", L"pw"));
  ASSERT_TRUE(registry.SetString(key, L"FTPPORT", terminal::FromUtf8(ftp_port)));
}

// Sets the builder's `state` up for the package Pkg1 of a Corvane terminal:
// its files written to `out`, the builder's program folder `work`/prog, the
// response file installed in \windows on the terminal and the package's
// folder under /pkgs on the server.  (The state holds atomics: it is set up
// in place.)
void SetUpPackage(builder::BuilderState& state, const std::filesystem::path& work,
                  const std::filesystem::path& out) {
  state.project.packageName = "Pkg1";
  state.project.deviceName = "Corvane";
  state.project.outputFolder = out.string() + "/";
  state.programFolder = (work / "prog").string() + "/";
  state.settings.clientDir = "\\windows";
  state.settings.serverPackageDir = "/pkgs";
  state.settings.installImages = 1;
}

// Runs rlift-f on the terminal with the launch line's options, as the agent
// runs the install command; its output goes to `output`.  The wait status.
int RunInstallCommand(const std::filesystem::path& folder, const std::string& launch_line,
                      const std::string& environment, const std::filesystem::path& output) {
  std::string quoted;
  for (char c : launch_line.substr(launch_line.find(' ') + 1)) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  const std::string command = "ROMLIFT_TERMINAL='" + folder.string() + "' " + environment +
                              " '" RLIFT_F_PATH "' '" + quoted + "' >'" + output.string() +
                              "' 2>&1";
  return std::system(command.c_str());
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
  std::filesystem::permissions(server_root, std::filesystem::perms::all,
                               std::filesystem::perm_options::add);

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
  SetUpPackage(state, work_, out);
  state.project.maxRetries = 3;
  state.project.retryDelay = 1;
  builder::ResponseFileWriter writer;
  ASSERT_EQ(writer.Create(state, (out / "Pkg1.txt").string()), 0);
  writer.WriteHeader(state.project.deviceName);
  for (const auto& row : rows) {
    WriteBytes(images / row.file, row.bytes);
    ASSERT_EQ(writer.WritePartition(state, row.type_name, row.type, (images / row.file).string()),
              0);
    state.project.rows.push_back({row.type_name, (images / row.file).string()});
  }
  ASSERT_EQ(writer.Close(state), 0);
  const builder::LaunchLine launch =
      builder::BuildLaunchLine(state, builder::BuildOptionParts(state), "rlift-f.exe");
  ASSERT_FALSE(launch.usesCommandFile) << launch.text;

  // The builder uploads the images to the package folder on the server.
  const char* script = std::getenv("FTP_SERVER_SCRIPT");
  ASSERT_NE(script, nullptr);
  std::vector<std::string> ftp_argv = {"/usr/bin/python3", script,
                                       "--root",           server_root.string(),
                                       "--port-file",      (work_ / "port").string(),
                                       "--user",           "term",
                                       "--password",       "pw",
                                       "--writable"};
  ftp_argv.insert(ftp_argv.end(), GetParam().faults.begin(), GetParam().faults.end());
  auto ftp = std::make_unique<ServerProcess>(ftp_argv);
  const std::string ftp_port = ftp->WaitForPortFile(work_ / "port");
  ASSERT_FALSE(ftp_port.empty());
  ASSERT_EQ(builder::UploadImages(state, "/pkgs/Pkg1", "127.0.0.1:" + ftp_port, "term", "pw"), 0)
      << state.lastErrorText;
  for (const auto& row : rows)
    ASSERT_TRUE(ReadBytes(server_root / "pkgs" / "Pkg1" / row.file) == row.bytes);

  // FTP over TLS: vsftpd serves what the builder uploaded.
  const bool ftps = road == Road::kFtpsPassive || road == Road::kFtpsActive;
  std::unique_ptr<testing::TestPki> pki;
  std::unique_ptr<testing::VsftpdTls> vsftpd;
  std::string client_port = ftp_port;
  if (ftps) {
    ftp.reset();
    std::filesystem::permissions(
        server_root, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                         std::filesystem::perms::others_exec);
    pki = std::make_unique<testing::TestPki>(work_ / "pki");
    vsftpd = std::make_unique<testing::VsftpdTls>(
        server_root, work_ / "vsftpd",
        testing::VsftpdTlsOptions{pki->Path("server.pem"), pki->Path("server.key"), {}});
    ASSERT_TRUE(vsftpd->ready());
    client_port = std::to_string(vsftpd->port());
  }

  std::unique_ptr<ServerProcess> tftpd;
  const std::uint16_t tftp_port = testing::FreePort(true);
  if (road == Road::kTftp) {
    for (const auto& row : rows) {
      std::filesystem::permissions(server_root / "pkgs" / "Pkg1" / row.file,
                                   std::filesystem::perms::all, std::filesystem::perm_options::add);
    }
    std::filesystem::permissions(server_root / "pkgs", std::filesystem::perms::all,
                                 std::filesystem::perm_options::add);
    std::filesystem::permissions(server_root / "pkgs" / "Pkg1", std::filesystem::perms::all,
                                 std::filesystem::perm_options::add);
    tftpd = std::make_unique<ServerProcess>(std::vector<std::string>{
        "/usr/sbin/in.tftpd", "-L", "-a", "127.0.0.1:" + std::to_string(tftp_port), "-s",
        server_root.string()});
  }

  // The terminal: the agent's server settings, and the response file where
  // the agent installs it.
  const auto folder = work_ / "terminal";
  std::string error;
  ASSERT_TRUE(terminal::Terminal::Create(folder, terminal::DeviceProfile::Default(), &error))
      << error;
  auto device = terminal::Terminal::Open(folder, &error);
  ASSERT_TRUE(device) << error;
  const std::wstring key = L"HKLM\\SOFTWARE\\VELTRAK";
  auto& registry = device->registry();
  ASSERT_NO_FATAL_FAILURE(PointAgentAt(registry, client_port));
  ASSERT_TRUE(registry.SetString(key, L"TFTP", road == Road::kTftp ? L"1" : L"0"));
  ASSERT_TRUE(registry.SetString(
      key, L"PASSIVEMODE", road == Road::kFtpPassive || road == Road::kFtpsPassive ? L"1" : L"0"));
  if (ftps) {
    // vsftpd's anonymous user; VERIFYSERVER is left out, so the server is
    // checked.
    ASSERT_TRUE(registry.SetString(key, L"FTPUSER", L"anonymous"));
    ASSERT_TRUE(registry.SetString(key, L"FTPS", L"1"));
    ASSERT_TRUE(terminal::CertificateStores(folder).AddRoot(pki->Path("ca.pem"), &error)) << error;
  }
  ASSERT_TRUE(device->files().WriteFile(L"\\windows\\Pkg1.txt", ReadBytes(out / "Pkg1.txt")));

  // The agent runs the install command.
  const int status = RunInstallCommand(
      folder, launch.text, "ROMLIFT_TFTP_PORT=" + std::to_string(tftp_port), work_ / "client.txt");
  const std::string output = ReadBytes(work_ / "client.txt");
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;

  // Each image reached the driver once, whole, in the response file's order.
  std::vector<std::string> updates;
  bool cut_seen = false;
  for (const auto& event : device->events().ReadAll()) {
    if (event.source == "rsx1" && event.text.rfind("update ", 0) == 0)
      updates.push_back(event.text);
    if (event.text.find("ERROR LOADING") != std::string::npos) cut_seen = true;
  }
  EXPECT_EQ(cut_seen, !GetParam().faults.empty());
  if (ftps) {
    EXPECT_NE(ReadBytes(device->DebugLogPath()).find("session resumed"), std::string::npos);
  }
  ASSERT_EQ(updates.size(), 3u) << output;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NE(updates[i].find(" size=" + std::to_string(rows[i].bytes.size()) +
                              " sha256=" + Sha256(rows[i].bytes) + " status=0"),
              std::string::npos)
        << updates[i];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, NetworkRoad,
    ::testing::Values(RoadCase{"FtpPassive", Road::kFtpPassive, {}},
                      RoadCase{"FtpActive", Road::kFtpActive, {}},
                      RoadCase{"FtpsPassive", Road::kFtpsPassive, {}},
                      RoadCase{"FtpsActive", Road::kFtpsActive, {}},
                      RoadCase{"Tftp", Road::kTftp, {}},
                      RoadCase{"CutAtTheStartOfTheOsImage",
                               Road::kFtpPassive,
                               {"--fault-file", "nk.bin", "--reset-after", "1"}},
                      RoadCase{"CutInTheMiddleOfTheOsImage",
                               Road::kFtpPassive,
                               {"--fault-file", "nk.bin", "--drop-after", "150000"}},
                      RoadCase{"CutInTheLastBlockOfTheOsImage",
                               Road::kFtpActive,
                               {"--fault-file", "nk.bin", "--reset-after", "299900"}},
                      RoadCase{"CutAfterAPartitionWasApplied",
                               Road::kFtpPassive,
                               {"--fault-file", "logo.hex", "--drop-after", "2000"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A CE image of `raw` loaded at `address`, in records of at most 64 KB.
std::string CeImage(const std::string& raw, std::uint32_t address) {
  namespace image = converters::image;
  std::string out(image::kCeHeaderSize, '\0');
  std::memcpy(out.data(), image::kCeSignature, sizeof image::kCeSignature);
  image::PutCeHeader(reinterpret_cast<std::uint8_t*>(out.data()),
                     {address, static_cast<std::uint32_t>(raw.size())});
  auto record = [&out](std::uint32_t at, std::uint32_t length, std::uint32_t checksum) {
    std::uint8_t header[image::kCeRecordHeaderSize];
    image::PutCeRecordHeader(header, {at, length, checksum});
    out.append(reinterpret_cast<const char*>(header), sizeof header);
  };
  for (std::size_t done = 0; done < raw.size(); done += 0x10000) {
    const std::string piece = raw.substr(done, 0x10000);
    record(address + static_cast<std::uint32_t>(done), static_cast<std::uint32_t>(piece.size()),
           image::CeChecksum(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
    out += piece;
  }
  record(0, address, 0);
  return out;
}

// One image of a package on the road through the package's own flash
// library: its type, file name, and the bytes of the image.
struct RoadImage {
  const char* type_name;
  std::int32_t type;
  const char* file;
  std::string image;
};

// A package of `images` on an FTP server, a terminal holding its response
// file and the delivered RomScribe.dll, and the install command run there:
// rlift-f takes the library from \Temp over and hands each image to it.
class RomScribeRoad : public ::testing::Test {
 protected:
  RomScribeRoad() : work_(MakeTempFolder("road-romscribe")), folder_(work_ / "terminal") {}
  ~RomScribeRoad() override { std::filesystem::remove_all(work_); }

  // Runs the install command; the client's output.
  std::string Install(const std::vector<RoadImage>& images) {
    const auto dir = work_ / "images";
    const auto out = work_ / "out";
    const auto server_root = work_ / "server";
    for (const auto& folder : {dir, out, server_root / "pkgs" / "Pkg1", work_ / "prog"}) {
      std::filesystem::create_directories(folder);
    }
    builder::BuilderState state;
    SetUpPackage(state, work_, out);
    builder::ResponseFileWriter writer;
    EXPECT_EQ(writer.Create(state, (out / "Pkg1.txt").string()), 0);
    writer.WriteHeader(state.project.deviceName);
    for (const auto& image : images) {
      WriteBytes(dir / image.file, image.image);
      EXPECT_EQ(
          writer.WritePartition(state, image.type_name, image.type, (dir / image.file).string()),
          0);
      state.project.rows.push_back({image.type_name, (dir / image.file).string()});
    }
    EXPECT_EQ(writer.Close(state), 0);
    const builder::LaunchLine launch =
        builder::BuildLaunchLine(state, builder::BuildOptionParts(state), "rlift-f.exe");

    const char* script = std::getenv("FTP_SERVER_SCRIPT");
    EXPECT_NE(script, nullptr);
    if (script == nullptr) return "";
    ServerProcess ftp({"/usr/bin/python3", script, "--root", server_root.string(), "--port-file",
                       (work_ / "port").string(), "--user", "term", "--password", "pw",
                       "--writable"});
    const std::string ftp_port = ftp.WaitForPortFile(work_ / "port");
    EXPECT_FALSE(ftp_port.empty());
    EXPECT_EQ(builder::UploadImages(state, "/pkgs/Pkg1", "127.0.0.1:" + ftp_port, "term", "pw"), 0)
        << state.lastErrorText;

    std::string error;
    EXPECT_TRUE(terminal::Terminal::Create(folder_, terminal::DeviceProfile::Default(), &error))
        << error;
    {
      auto device = terminal::Terminal::Open(folder_, &error);
      EXPECT_TRUE(device) << error;
      if (!device) return "";
      PointAgentAt(device->registry(), ftp_port);
      EXPECT_TRUE(device->files().WriteFile(L"\\windows\\Pkg1.txt", ReadBytes(out / "Pkg1.txt")));
      // Where the agent delivers the package's library.
      EXPECT_TRUE(
          device->files().WriteFile(L"\\Temp\\RomScribe.dll", ReadBytes(ROMSCRIBE_DLL_PATH)));
    }
    status_ = RunInstallCommand(folder_, launch.text, "", work_ / "client.txt");
    return ReadBytes(work_ / "client.txt");
  }

  std::filesystem::path work_;
  std::filesystem::path folder_;
  int status_ = -1;
};

// The images go through the delivered library into the terminal's simulated
// NOR flash, which must then hold each image's bytes at its address.  The
// OS image goes last: writing it reboots the terminal from inside the
// library.
TEST_F(RomScribeRoad, PassiveFetchWritesEveryImageIntoTheFlashThroughTheDeliveredLibrary) {
  struct Row {
    std::uint32_t address;
    std::string raw;
  } rows[] = {{0x9C600000, PatternBytes(150001, 7)}, {0x9C040000, PatternBytes(300000, 8)}};
  const std::string output =
      Install({{"Platform", 4, "plat.bin", CeImage(rows[0].raw, rows[0].address)},
               {"OS", 0, "nk.bin", CeImage(rows[1].raw, rows[1].address)}});
  ASSERT_TRUE(WIFEXITED(status_)) << output;
  EXPECT_EQ(WEXITSTATUS(status_), 0) << output;

  std::string error;
  auto device = terminal::Terminal::Open(folder_, &error);
  ASSERT_TRUE(device) << error;
  bool rebooted = false;
  for (const auto& event : device->events().ReadAll()) {
    EXPECT_NE(event.source, "rsx1") << "the recording stand-in answered: " << event.text;
    rebooted = rebooted || event.text == "reboot cold requested by the flash library";
  }
  EXPECT_TRUE(rebooted) << output;
  EXPECT_FALSE(device->files().Exists(L"\\Temp\\RomScribe.dll"))
      << "the delivered library was taken over";
  platform::device::hardware::Machine machine(
      platform::device::hardware::Machine::HardwareFolder(folder_));
  const auto flash = machine.flash(0).contents();
  for (const auto& row : rows) {
    const std::size_t offset = row.address - 0x9C000000u;
    ASSERT_LE(offset + row.raw.size(), flash.size());
    EXPECT_TRUE(std::equal(
        row.raw.begin(), row.raw.end(), flash.begin() + static_cast<std::ptrdiff_t>(offset),
        [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
        << row.address << " does not hold its image";
  }
}

// An OS image whose 41st record overlaps the first with other bytes, far
// behind the records between: the library refuses it before anything is
// unloaded or erased, the job ends with -915, and the event log names the
// status and its cause and says nothing was erased or unloaded.
TEST_F(RomScribeRoad, OsImageWithRecordsOverlappingFarBackIsRefusedUntouched) {
  namespace image = converters::image;
  const std::uint32_t os = 0x9C040000;
  std::string nk(image::kCeHeaderSize, '\0');
  std::memcpy(nk.data(), image::kCeSignature, sizeof image::kCeSignature);
  image::PutCeHeader(reinterpret_cast<std::uint8_t*>(nk.data()), {os, 0x2710});
  auto record = [&nk](std::uint32_t at, char byte) {
    const std::string data(16, byte);
    std::uint8_t header[image::kCeRecordHeaderSize];
    image::PutCeRecordHeader(
        header,
        {at, 16,
         image::CeChecksum(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())});
    nk.append(reinterpret_cast<const char*>(header), sizeof header);
    nk += data;
  };
  for (std::uint32_t i = 0; i < 40; ++i) record(os + i * 0x100, '\xA5');
  record(os, '\x5A');
  std::uint8_t end[image::kCeRecordHeaderSize];
  image::PutCeRecordHeader(end, {0, os, 0});
  nk.append(reinterpret_cast<const char*>(end), sizeof end);

  const std::string output = Install({{"OS", 0, "nk.bin", nk}});
  std::string error;
  auto device = terminal::Terminal::Open(folder_, &error);
  ASSERT_TRUE(device) << error;
  std::string events;
  for (const auto& event : device->events().ReadAll())
    events += event.source + ": " + event.text + "\n";
  EXPECT_NE(events.find("rlift: status ERROR UPDATING"), std::string::npos) << events;
  EXPECT_NE(events.find("rlift: flash status -21: a CE record could not be read or written whole"),
            std::string::npos)
      << events;
  EXPECT_NE(events.find("rlift: exit -915"), std::string::npos) << events;
  // The console's last line carries the same cause as the event log.
  EXPECT_NE(output.find("rlift-f: ended with -915, last status: ERROR UPDATING | ; flash "
                        "status -21: a CE record could not be read or written whole"),
            std::string::npos)
      << output;
  EXPECT_EQ(events.find("erased"), std::string::npos) << events;
  EXPECT_EQ(events.find("driver unloaded"), std::string::npos) << events;
  EXPECT_EQ(events.find("reboot"), std::string::npos) << events;
  platform::device::hardware::Machine machine(
      platform::device::hardware::Machine::HardwareFolder(folder_));
  const auto flash = machine.flash(0).contents();
  EXPECT_TRUE(std::all_of(flash.begin() + 0x40000, flash.begin() + 0x50000, [](std::uint8_t b) {
    return b == 0xFF;
  })) << "nothing of the refused image written";
}

// Raw bytes where an image belongs: the library takes none of its formats,
// and the console's last line says so in one line, with the remedy the
// event log gives.
TEST_F(RomScribeRoad, ARawImageEndsWithTheFlashStatusAndItsRemedyOnOneLine) {
  const std::string output = Install({{"OS", 0, "nk.bin", PatternBytes(4096, 3)}});
  const std::string last = output.substr(output.rfind('\n', output.size() - 2) + 1);
  EXPECT_EQ(last,
            "rlift-f: ended with -915, last status: ERROR UPDATING | ; flash status -35: not a "
            "CE image or record text: convert it with raw2rec\n")
      << output;
}

}  // namespace
}  // namespace client::core
