// The TFTP client: read requests in octet mode, 512-byte blocks acknowledged
// in lock step, the server's transfer port adopted from its first DATA
// packet, and resends of the request while the first block is missing.
//
// Files of 65,536 blocks or more (32 MiB and up) transfer whole: the block
// number wraps after 65535 to 0, as servers do (a server that wraps to 1 is
// followed as well).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/flash_update.h"
#include "platform/device/net/sockets.h"

namespace client::core {

class TransferStatus;

class TftpClient {
 public:
  static constexpr std::size_t kBlockSize = 512;
  static constexpr std::size_t kPacketSize = 4 + kBlockSize;
  static constexpr std::size_t kRequestSize = 216;
  static constexpr std::size_t kMaxRemoteName = 207;
  static constexpr int kMaxTimeoutsInARow = 5;

  TftpClient(platform::device::net::Sockets& sockets, TransferStatus& status);
  ~TftpClient();
  TftpClient(const TftpClient&) = delete;
  TftpClient& operator=(const TftpClient&) = delete;

  void set_port(std::uint16_t port) { server_port_setting_ = port; }
  void set_timeout(platform::device::net::Milliseconds timeout) { timeout_ = timeout; }

  // 0, or -811 when the UDP socket cannot be created or bound.
  int tftp_open(std::uint32_t server_address);
  void tftp_close();
  // 0 when the whole request went out, else -1.
  int tftp_send_request(std::uint16_t opcode, std::wstring_view remote_name, std::string_view mode);
  // 0 a datagram from the server, -1 time-out, -2 wait error, -3 receive error.
  int tftp_recv(std::size_t* length, bool adopt_port, platform::device::net::Milliseconds timeout);
  // Into a host file: 0, -801, -813.  A failed fetch leaves no file.
  int tftp_get_file(std::wstring_view remote_name, const std::filesystem::path& local_path,
                    std::uint32_t expected_size, std::uint32_t* bytes_received);
  // Into a buffer table: 0, -813, -901.
  int tftp_get_buffer(std::wstring_view remote_name, common::LARGE_BUFFER_ENTRY* table,
                      std::uint32_t expected_size, std::uint32_t* bytes_received);

  bool open() const { return socket_ != platform::device::net::kInvalidSocket; }

 private:
  // Where the data of each next block goes; false stops the transfer with
  // the given result.
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual int Put(const std::uint8_t* bytes, std::size_t length) = 0;
  };
  class FileSink;
  class TableSink;
  int Fetch(std::wstring_view remote_name, Sink& sink, std::uint32_t* bytes_received);
  bool SendAck(std::uint16_t block);

  platform::device::net::Sockets& sockets_;
  TransferStatus& status_;
  platform::device::net::SocketHandle socket_ = platform::device::net::kInvalidSocket;
  platform::device::net::Endpoint server_{};
  std::uint16_t server_port_setting_ = 69;
  bool port_known_ = false;
  platform::device::net::Milliseconds timeout_{3000};
  std::array<std::uint8_t, kPacketSize> packet_{};
};

}  // namespace client::core
