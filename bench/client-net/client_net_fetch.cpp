// Fetches one image into a buffer the way the client does, for timing beside
// other clients: by FTP (passive or active), FTP over TLS (the server checked
// against the Root store of the terminal folder TERMINAL) or TFTP, with the
// device's waits left out.  Prints the bytes received (and, over TLS, the
// protocol version and cipher on standard error); exits 0 when the image
// came whole.
//   client_net_fetch ftp|ftp-active HOST PORT USER PASSWORD PATH SIZE
//   client_net_fetch ftps|ftps-active HOST PORT USER PASSWORD PATH SIZE TERMINAL
//   client_net_fetch tftp HOST PORT PATH SIZE
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/net/ftp_transfer.h"
#include "client/targets/reference_profile.h"
#include "platform/device/net/sockets.h"
#include "platform/device/terminal/clock.h"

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

int Usage() {
  std::fprintf(
      stderr,
      "usage: client_net_fetch ftp|ftp-active HOST PORT USER PASSWORD PATH SIZE\n"
      "       client_net_fetch ftps|ftps-active HOST PORT USER PASSWORD PATH SIZE TERMINAL\n"
      "       client_net_fetch tftp HOST PORT PATH SIZE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  const bool tftp = mode == "tftp";
  const bool ftps = mode == "ftps" || mode == "ftps-active";
  const bool ftp = mode == "ftp" || mode == "ftp-active";
  if ((tftp && argc != 6) || (ftp && argc != 8) || (ftps && argc != 9) ||
      (!tftp && !ftp && !ftps)) {
    return Usage();
  }
  const int port = std::atoi(argv[3]);
  const char* path = tftp ? argv[4] : argv[6];
  const auto size = static_cast<std::uint32_t>(std::strtoul(tftp ? argv[5] : argv[7], nullptr, 10));

  platform::device::net::PosixSockets sockets;
  platform::device::terminal::RealClock clock;
  NoStatus status;
  NoBoxes boxes;
  client::core::NetSettings settings;
  settings.variant = client::targets::kReference.net;
  settings.fetch_pause = std::chrono::milliseconds(0);
  if (tftp) settings.tftp_port = static_cast<std::uint16_t>(port);
  if (ftps) {
    settings.tls.certificate_stores = argv[8];
    settings.tls.trace = [](std::string_view line) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
  }
  client::core::ServerConnection connection(sockets, clock, status, settings);
  platform::device::terminal::FileSystem files(std::filesystem::temp_directory_path());
  client::core::FtpTransfers transfers(connection, files, boxes);
  connection.set_passive(mode == "ftp" || mode == "ftps");

  const int connected =
      tftp ? connection.ftp_connect(Wide(argv[2]), L"", L"", L"", 0, true, false, false)
           : connection.ftp_connect(Wide(argv[2]), Wide(argv[4]), Wide(argv[5]), L"", port, false,
                                    ftps, ftps);
  if (connected != 0) {
    std::fprintf(stderr, "connect failed: %d\n", connected);
    return 1;
  }
  // One plain block, as the stream-driver builds allocate it, asked for in
  // huge pages: the image is written once, and a fault per 4 KiB page costs
  // more than the copy out of the socket.
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return 1;
  ::madvise(memory, size, MADV_HUGEPAGE);
  common::LARGE_BUFFER_ENTRY table[2] = {{memory, size}, {nullptr, 0}};
  std::uint32_t received = 0;
  const int result = transfers.ftp_get_buffer(table, Wide(path), size, &received);
  connection.ftp_disconnect();
  ::munmap(memory, size);
  std::printf("%u bytes, result %d\n", received, result);
  return result == 0 && received == size ? 0 : 1;
}
