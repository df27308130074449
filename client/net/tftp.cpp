/*
 * Fetches a named file from a TFTP server over UDP, in octet mode, into either a host file or a
 * table of memory buffers. tftp_open makes and binds the socket and sets the server address, and
 * tftp_close releases it. Fetch sends the read request, receives each DATA packet through
 * tftp_recv into the single packet_ buffer, hands each new block to a Sink and acknowledges it
 * with SendAck. tftp_recv adopts the server's reply port while the first block is awaited, and
 * afterwards drops datagrams from any other host or port. tftp_get_file and tftp_get_buffer wrap
 * Fetch with a FileSink or a TableSink.
 */
#include "client/net/tftp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

#include "client/net/ftp_control.h"
#include "common/posix_io.h"

namespace client::core {

using platform::device::net::Endpoint;
using platform::device::net::kInvalidSocket;
using platform::device::net::Milliseconds;

namespace {

// Opcodes carried in the first two bytes of a packet: a read request, a data block and an
// acknowledgement.
constexpr std::uint16_t kOpRead = 1;
constexpr std::uint16_t kOpData = 3;
constexpr std::uint16_t kOpAck = 4;

// Fields are big-endian, so the bytes 0x01 0x02 read as 258.
std::uint16_t ReadU16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

void WriteU16(std::uint8_t* bytes, std::uint16_t value) {
  bytes[0] = static_cast<std::uint8_t>(value >> 8);
  bytes[1] = static_cast<std::uint8_t>(value & 0xFF);
}

}  // namespace

// The blocks go to the file in pieces of a quarter megabyte, not one write
// of 512 bytes each: a failed fetch deletes the file anyway, so nothing
// relies on a block being in the file before it is acknowledged.
class TftpClient::FileSink final : public TftpClient::Sink {
 public:
  explicit FileSink(int fd) : fd_(fd) { held_.reserve(kPiece); }
  // Data is held until the buffer reaches kPiece bytes, and a result of 0 means either held or
  // written. The last part is therefore written only by the Flush that tftp_get_file calls after a
  // successful Fetch.
  int Put(const std::uint8_t* bytes, std::size_t length) override {
    held_.insert(held_.end(), bytes, bytes + length);
    return held_.size() >= kPiece ? Flush() : 0;
  }
  // Writes what is held; kErrTransfer when the file takes less.
  int Flush() {
    const bool whole = common::WriteAll(fd_, held_.data(), held_.size());
    // The buffer is emptied on failure as well, so a later Flush never writes the same bytes
    // twice.
    held_.clear();
    return whole ? 0 : kErrTransfer;
  }

 private:
  static constexpr std::size_t kPiece = 262144;
  int fd_;
  std::vector<std::uint8_t> held_;
};

// Copies data straight into a table of buffers, filling each entry up to its dwSize before moving
// to the next. An entry with a null lpvBuffer ends the table, and data beyond it fails with
// kErrBufferOverflow.
class TftpClient::TableSink final : public TftpClient::Sink {
 public:
  explicit TableSink(common::LARGE_BUFFER_ENTRY* table) : entry_(table) {}
  int Put(const std::uint8_t* bytes, std::size_t length) override {
    while (length > 0) {
      if (entry_->lpvBuffer == nullptr) return kErrBufferOverflow;
      // filled_ counts the bytes already in the current entry. A 512-byte block over an entry with
      // 100 bytes of room puts 100 bytes here and the other 412 into the next entry.
      const std::size_t room = entry_->dwSize - filled_;
      const std::size_t part = length < room ? length : room;
      std::memcpy(static_cast<std::uint8_t*>(entry_->lpvBuffer) + filled_, bytes, part);
      bytes += part;
      length -= part;
      filled_ += part;
      if (filled_ == entry_->dwSize) {
        ++entry_;
        filled_ = 0;
      }
    }
    return 0;
  }

 private:
  common::LARGE_BUFFER_ENTRY* entry_;
  std::size_t filled_ = 0;
};

TftpClient::TftpClient(platform::device::net::Sockets& sockets, TransferStatus& status)
    : sockets_(sockets), status_(status) {}

TftpClient::~TftpClient() { tftp_close(); }

// Any earlier socket is closed first, so a second open replaces it. The port from set_port is only
// the request port: port_known_ goes false so that tftp_recv may adopt the server's transfer port
// again.
int TftpClient::tftp_open(std::uint32_t server_address) {
  tftp_close();
  socket_ = sockets_.OpenUdp();
  if (socket_ == kInvalidSocket) return kErrConnect;
  server_ = Endpoint{server_address, server_port_setting_};
  port_known_ = false;
  // Binding to address 0 and port 0 lets the system choose the local port.
  if (!sockets_.Bind(socket_, Endpoint{0, 0})) {
    tftp_close();
    return kErrConnect;
  }
  return 0;
}

void TftpClient::tftp_close() {
  if (socket_ != kInvalidSocket) sockets_.Close(socket_);
  socket_ = kInvalidSocket;
}

int TftpClient::tftp_send_request(std::uint16_t opcode, std::wstring_view remote_name,
                                  std::string_view mode) {
  // NUL ends the name on the wire; a name holding one would ask for another
  // file than the caller named.
  const auto name = ServerConnection::NarrowArgument(remote_name, kMaxRemoteName);
  if (!name || socket_ == kInvalidSocket) return -1;
  std::array<std::uint8_t, kRequestSize> request{};
  WriteU16(request.data(), opcode);
  std::size_t length = 2;
  std::memcpy(request.data() + length, name->data(), name->size());
  length += name->size();
  request[length++] = 0;
  // With a name of kMaxRemoteName bytes, the opcode, name and NUL take 2 + 207 + 1 = 210 bytes.
  // That leaves exactly the 6 bytes that octet and its NUL need in the 216-byte request.
  if (length + mode.size() + 1 > request.size()) return -1;
  std::memcpy(request.data() + length, mode.data(), mode.size());
  length += mode.size();
  request[length++] = 0;
  const long sent = sockets_.SendTo(socket_, request.data(), length, server_);
  return sent == static_cast<long>(length) ? 0 : -1;
}

// The deadline is fixed once, so datagrams dropped as not from the server do not lengthen the
// wait.
int TftpClient::tftp_recv(std::size_t* length, bool adopt_port, Milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Endpoint from{};
    long received = sockets_.ReceiveFromNow(socket_, packet_.data(), packet_.size(), &from);
    // -2 from the non-waiting receive means nothing is queued. Only then does the call wait, for
    // whatever is left of the time-out, and receive again.
    if (received == -2) {
      const auto left =
          std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return -1;
      const int ready = sockets_.WaitReadable(socket_, left);
      if (ready == 0) return -1;
      if (ready < 0) return -2;
      received = sockets_.ReceiveFrom(socket_, packet_.data(), packet_.size(), &from);
    }
    if (received < 0) return -3;
    // Another host, or another port of the server once the transfer port is
    // known, is not this transfer.
    if (from.address != server_.address) continue;
    if (port_known_ && from.port != server_.port) continue;
    // The first reply fixes the port; from then on the check above drops packets from any other
    // port of the server.
    if (adopt_port) {
      server_.port = from.port;
      port_known_ = true;
    }
    *length = static_cast<std::size_t>(received);
    return 0;
  }
}

bool TftpClient::SendAck(std::uint16_t block) {
  std::uint8_t ack[4];
  WriteU16(ack, kOpAck);
  WriteU16(ack + 2, block);
  return sockets_.SendTo(socket_, ack, sizeof ack, server_) == static_cast<long>(sizeof ack);
}

int TftpClient::Fetch(std::wstring_view remote_name, Sink& sink, std::uint32_t* bytes_received) {
  *bytes_received = 0;
  // The request goes out once here, and again after each time-out until the first packet arrives.
  if (tftp_send_request(kOpRead, remote_name, "octet") != 0) return kErrTransfer;
  bool waiting_for_first = true;
  int timeouts = 0;
  std::uint16_t last = 0;
  // Servers wrap the block number after 65535 to 0; a few wrap to 1.  The
  // first wrap tells which.
  bool wraps_to_one = false;
  std::uint64_t total = 0;
  for (;;) {
    std::size_t length = 0;
    const int received = tftp_recv(&length, waiting_for_first, timeout_);
    if (received == -1) {
      // With kMaxTimeoutsInARow at 5, the sixth time-out in a row ends the fetch, and any received
      // datagram resets the count. After the first block, a time-out only waits again and resends
      // nothing.
      if (timeouts >= kMaxTimeoutsInARow) return kErrTransfer;
      ++timeouts;
      if (waiting_for_first && tftp_send_request(kOpRead, remote_name, "octet") != 0)
        return kErrTransfer;
      continue;
    }
    if (received < 0) return kErrTransfer;
    timeouts = 0;
    waiting_for_first = false;
    // Anything other than a DATA packet holding at least the 4-byte header ends the transfer.
    if (length < 4 || ReadU16(packet_.data()) != kOpData) return kErrTransfer;
    const std::uint16_t block = ReadU16(packet_.data() + 2);
    std::uint16_t next = static_cast<std::uint16_t>(last + 1);
    // Example: with last at 65535, next is 0 unless the server sends block 1. That block marks the
    // server, from then on, as one that wraps to 1.
    if (next == 0 && total > 0) {
      if (block == 1 && !wraps_to_one) wraps_to_one = true;
      if (wraps_to_one) next = 1;
    }
    if (block == next) {
      const std::size_t data_bytes = length - 4;
      total += data_bytes;
      // bytes_received holds 32 bits, so a transfer that grows past 4 GiB stops here after
      // acknowledging the block.
      if (total > 0xFFFFFFFFu) {
        SendAck(block);
        return kErrTransfer;
      }
      *bytes_received = static_cast<std::uint32_t>(total);
      int result = 0;
      if (data_bytes > 0) result = sink.Put(packet_.data() + 4, data_bytes);
      if (result == 0) {
        wchar_t text[64];
        std::swprintf(text, 64, L"%dK bytes loaded", static_cast<int>(total / 1024));
        status_.SetStatusLines(std::nullopt, std::wstring_view(text));
      }
      // The block is acknowledged even when the sink failed, before the sink's result is returned.
      const bool acked = SendAck(block);
      if (result != 0) return result;
      if (!acked) return kErrTransfer;
      last = block;
      // A block shorter than 512 bytes ends the file, so a file of exactly 1024 bytes ends with an
      // empty third block.
      if (data_bytes < kBlockSize) return 0;
    } else if (block == last) {
      // Our acknowledgement was lost: say it again, write nothing.
      if (!SendAck(block)) return kErrTransfer;
    } else if (static_cast<std::uint16_t>(last - block) < 0x8000) {
      // An old block that the network delivered late.
      continue;
    } else {
      // Any other number lies ahead of the expected one. With last 10 and block 12, the 16-bit
      // difference is 65534, not below 0x8000, so the block is acknowledged and the fetch fails.
      SendAck(block);
      return kErrTransfer;
    }
  }
}

int TftpClient::tftp_get_file(std::wstring_view remote_name,
                              const std::filesystem::path& local_path,
                              std::uint32_t /*expected_size*/, std::uint32_t* bytes_received) {
  *bytes_received = 0;
  const std::string path = local_path.string();
  // O_TRUNC empties an existing file, so a failed fetch followed by the unlink below leaves
  // nothing of its earlier content either.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return kErrLocalFileCreate;
  FileSink sink(fd);
  int result = Fetch(remote_name, sink, bytes_received);
  // The sink's last partial piece is written only on success; on failure the file is removed
  // anyway.
  if (result == 0) result = sink.Flush();
  // A failing close counts as an error only when nothing failed earlier, so the first error is the
  // one returned.
  if (::close(fd) != 0 && result == 0) result = kErrTransfer;
  if (result != 0) ::unlink(path.c_str());
  return result;
}

int TftpClient::tftp_get_buffer(std::wstring_view remote_name, common::LARGE_BUFFER_ENTRY* table,
                                std::uint32_t /*expected_size*/, std::uint32_t* bytes_received) {
  // TableSink writes straight into the buffers, so nothing is left to flush after Fetch.
  TableSink sink(table);
  return Fetch(remote_name, sink, bytes_received);
}

}  // namespace client::core
