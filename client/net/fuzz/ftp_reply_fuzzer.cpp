// Feeds a server's control-connection text, cut into receives of varying
// size, through the connect, log-in, passive reply and reply reader.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "client/net/ftp_control.h"
#include "client/targets/reference_profile.h"

namespace {

using platform::device::net::Endpoint;
using platform::device::net::Milliseconds;
using platform::device::net::NetError;
using platform::device::net::SocketHandle;

// Sockets whose only peer is the fuzz input: the first byte of each piece
// says how long the piece is.
class InputSockets final : public platform::device::net::Sockets {
 public:
  InputSockets(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // Handles count up from 3, so only the first socket opened (the control connection) connects;
  // any later one, such as a passive data connection, fails.
  SocketHandle OpenTcp() override { return next_++; }
  SocketHandle OpenUdp() override { return next_++; }
  bool Bind(SocketHandle, const Endpoint&) override { return true; }
  bool Connect(SocketHandle socket, const Endpoint&) override { return socket == 3; }
  bool Listen(SocketHandle, int) override { return true; }
  // No connection ever arrives on a listener.
  SocketHandle Accept(SocketHandle, Endpoint*) override { return -1; }
  // Readable while input is left; once it is used up, every wait reports nothing ready.
  int WaitReadable(SocketHandle, Milliseconds) override { return at_ < size_ ? 1 : 0; }
  long Send(SocketHandle, const void*, std::size_t length) override {
    return static_cast<long>(length);
  }
  // Returns 0 once the input is used up, which the reader sees as the peer closing.
  long Receive(SocketHandle, void* buffer, std::size_t size) override {
    if (at_ >= size_) return 0;
    // The length byte is consumed, not delivered: a byte of 2 asks for 75 bytes, a byte of 0 for
    // one.
    std::size_t piece = data_[at_++] * 37u + 1u;
    // Capped by the caller's buffer and by what input is left, so the last piece may be short.
    piece = std::min({piece, size, size_ - at_});
    std::memcpy(buffer, data_ + at_, piece);
    at_ += piece;
    return static_cast<long>(piece);
  }
  long ReceiveNow(SocketHandle socket, void* buffer, std::size_t size) override {
    return Receive(socket, buffer, size);
  }
  long ReceiveFromNow(SocketHandle, void*, std::size_t, Endpoint*) override { return -2; }
  long SendTo(SocketHandle, const void*, std::size_t length, const Endpoint&) override {
    return static_cast<long>(length);
  }
  long ReceiveFrom(SocketHandle, void*, std::size_t, Endpoint*) override { return -1; }
  bool LocalEndpoint(SocketHandle, Endpoint* local) override {
    *local = Endpoint{platform::device::net::kLoopbackAddress, 2000};
    return true;
  }
  void Close(SocketHandle) override {}
  std::optional<std::uint32_t> Resolve(std::string_view) override {
    return platform::device::net::kLoopbackAddress;
  }
  NetError last_error() const override { return NetError::kOther; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  // Starts at 3 to match the one handle that Connect accepts.
  SocketHandle next_ = 3;
};

// Drops every status line.
class NoStatus final : public client::core::TransferStatus {
 public:
  void SetStatusLines(std::optional<std::wstring_view>, std::optional<std::wstring_view>) override {
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputSockets sockets(data, size);
  platform::device::terminal::VirtualClock clock;
  NoStatus status;
  client::core::NetSettings settings;
  settings.variant = client::targets::kReference.net;
  client::core::ServerConnection connection(sockets, clock, status, settings);
  // Only a connect and log-in that return 0 go on to PASV and the reply loop.
  if (connection.ftp_connect(L"127.0.0.1", L"u", L"p", L"", 21, false, false, false) == 0) {
    connection.ftp_pasv();
    int code = 0;
    std::string copy;
    // Reads replies until the reader returns false, which drains whatever input PASV left.
    while (connection.ftp_read_reply(&code, &copy, 100)) {
    }
  }
  return 0;
}
