// Fetches one file into a terminal's download folder the way the staging
// builds do (blocks of 65535 bytes, the 65535-byte reply buffer, passive
// mode), for timing beside other clients, with the device's waits left out.
// Prints the bytes received; exits 0 when the file came whole.
//   staging_fetch HOST PORT USER PASSWORD PATH SIZE FS_ROOT [BLOCK]
// The file lands in FS_ROOT's "\Temp" (made when missing).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/net/ftp_transfer.h"
#include "client/targets/reference_profile.h"
#include "platform/device/net/sockets.h"
#include "platform/device/terminal/clock.h"
#include "platform/device/terminal/file_system.h"

namespace {

class NoStatus final : public client::core::TransferStatus {
 public:
  void SetStatusLines(std::optional<std::wstring_view>, std::optional<std::wstring_view>) override {
  }
};

class NoBoxes final : public client::core::MessageBoxes {
 public:
  void ShowMessageBox(std::wstring_view) override {}
};

std::wstring Wide(const char* text) {
  std::wstring wide;
  for (const char* c = text; *c != '\0'; ++c) wide.push_back(static_cast<unsigned char>(*c));
  return wide;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8 && argc != 9) {
    std::fprintf(stderr,
                 "usage: staging_fetch HOST PORT USER PASSWORD PATH SIZE FS_ROOT [BLOCK]\n");
    return 2;
  }
  const auto size = static_cast<std::uint32_t>(std::strtoul(argv[6], nullptr, 10));
  std::filesystem::create_directories(std::filesystem::path(argv[7]) / "Temp");
  platform::device::net::PosixSockets sockets;
  platform::device::terminal::RealClock clock;
  NoStatus status;
  NoBoxes boxes;
  client::core::NetSettings settings;
  settings.variant = client::targets::kReference.net;
  settings.fetch_pause = std::chrono::milliseconds(0);
  settings.reply_buffer_size = 65535;
  client::core::ServerConnection connection(sockets, clock, status, settings);
  platform::device::terminal::FileSystem files(argv[7]);
  client::core::FtpTransfers transfers(connection, files, boxes);
  transfers.options().file_block =
      argc == 9 ? static_cast<std::uint32_t>(std::strtoul(argv[8], nullptr, 10)) : 65535;
  connection.set_passive(true);
  const int connected = connection.ftp_connect(Wide(argv[1]), Wide(argv[3]), Wide(argv[4]), L"",
                                               std::atoi(argv[2]), false, false, false);
  if (connected != 0) {
    std::fprintf(stderr, "connect failed: %d\n", connected);
    return 1;
  }
  std::uint32_t received = 0;
  const int result =
      transfers.ftp_get_corvane(L"\\Temp\\" + Wide(argv[5]), Wide(argv[5]), size, &received);
  connection.ftp_disconnect();
  std::printf("%u bytes, result %d\n", received, result);
  return result == 0 && received == size ? 0 : 1;
}
