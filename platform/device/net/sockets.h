// Sockets as the device code sees them: a small interface over IPv4 TCP and
// UDP, so the client's FTP and TFTP code runs over real POSIX sockets in the
// product and over a fault-injecting wrapper in tests (a refused connect, a
// connection reset or stalled mid-transfer, short sends, a port in use).
//
// Addresses are IPv4 in network byte order, as the wire and the client's
// server state hold them; ports are in host order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::device::net {

using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;
using Milliseconds = std::chrono::milliseconds;

enum class NetError {
  kNone,
  kAddressInUse,
  kRefused,
  kReset,
  kTimedOut,
  kOther,
};

struct Endpoint {
  std::uint32_t address = 0;  // network byte order
  std::uint16_t port = 0;     // host byte order
};

// Builds an address in network order from its four dotted parts.
constexpr std::uint32_t MakeAddress(std::uint8_t a, std::uint8_t b, std::uint8_t c,
                                    std::uint8_t d) {
  // Network order is the byte order in memory; on the little-endian hosts
  // this project runs on, the first part is the low byte of the word.
  const std::uint32_t host = (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) |
                             (std::uint32_t{c} << 8) | std::uint32_t{d};
  return __builtin_bswap32(host);
}
constexpr std::uint32_t kLoopbackAddress = MakeAddress(127, 0, 0, 1);
constexpr std::uint32_t kNoneAddress = 0xFFFFFFFFu;

// The four bytes of an address in network order, first part first.
inline void AddressBytes(std::uint32_t address, std::uint8_t out[4]) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address);
  for (int i = 0; i < 4; ++i) out[i] = bytes[i];
}

class Sockets {
 public:
  virtual ~Sockets() = default;

  virtual SocketHandle OpenTcp() = 0;
  virtual SocketHandle OpenUdp() = 0;
  virtual bool Bind(SocketHandle socket, const Endpoint& local) = 0;
  virtual bool Connect(SocketHandle socket, const Endpoint& remote) = 0;
  virtual bool Listen(SocketHandle socket, int backlog) = 0;
  // Returns the new connection and its peer.
  virtual SocketHandle Accept(SocketHandle listener, Endpoint* peer) = 0;
  // 1 when the socket is readable (or a listener has a connection waiting),
  // 0 when the time-out passed, -1 on error.
  virtual int WaitReadable(SocketHandle socket, Milliseconds timeout) = 0;
  // Bytes sent (possibly fewer than asked), or -1.
  virtual long Send(SocketHandle socket, const void* bytes, std::size_t length) = 0;
  // Bytes received, 0 when the peer closed, -1 on error.
  virtual long Receive(SocketHandle socket, void* buffer, std::size_t size) = 0;
  // As Receive, without waiting: -2 when nothing has arrived yet.  Lets a
  // busy transfer skip the wait call for every piece.
  virtual long ReceiveNow(SocketHandle socket, void* buffer, std::size_t size) = 0;
  virtual long SendTo(SocketHandle socket, const void* bytes, std::size_t length,
                      const Endpoint& remote) = 0;
  virtual long ReceiveFrom(SocketHandle socket, void* buffer, std::size_t size, Endpoint* from) = 0;
  // As ReceiveFrom, without waiting: -2 when no datagram is there.
  virtual long ReceiveFromNow(SocketHandle socket, void* buffer, std::size_t size,
                              Endpoint* from) = 0;
  virtual bool LocalEndpoint(SocketHandle socket, Endpoint* local) = 0;
  virtual void Close(SocketHandle socket) = 0;
  // Dotted IPv4 text first, then a name lookup; nothing when neither works.
  virtual std::optional<std::uint32_t> Resolve(std::string_view name) = 0;
  // The error of the last failed call on this thread's use of the object.
  virtual NetError last_error() const = 0;
  // The same error as a person reads it in a trace ("connection refused");
  // the system's own words where the sockets have them.
  virtual std::string last_error_text() const;
};

// "address in use", "refused", ... for an error without the system's words.
std::string_view NetErrorName(NetError error);

// Parses dotted IPv4 text ("10.1.2.5"); nothing for anything else.
std::optional<std::uint32_t> ParseDottedAddress(std::string_view text);

class PosixSockets final : public Sockets {
 public:
  SocketHandle OpenTcp() override;
  SocketHandle OpenUdp() override;
  bool Bind(SocketHandle socket, const Endpoint& local) override;
  bool Connect(SocketHandle socket, const Endpoint& remote) override;
  bool Listen(SocketHandle socket, int backlog) override;
  SocketHandle Accept(SocketHandle listener, Endpoint* peer) override;
  int WaitReadable(SocketHandle socket, Milliseconds timeout) override;
  long Send(SocketHandle socket, const void* bytes, std::size_t length) override;
  long Receive(SocketHandle socket, void* buffer, std::size_t size) override;
  long ReceiveNow(SocketHandle socket, void* buffer, std::size_t size) override;
  long SendTo(SocketHandle socket, const void* bytes, std::size_t length,
              const Endpoint& remote) override;
  long ReceiveFrom(SocketHandle socket, void* buffer, std::size_t size, Endpoint* from) override;
  long ReceiveFromNow(SocketHandle socket, void* buffer, std::size_t size, Endpoint* from) override;
  bool LocalEndpoint(SocketHandle socket, Endpoint* local) override;
  void Close(SocketHandle socket) override;
  std::optional<std::uint32_t> Resolve(std::string_view name) override;
  NetError last_error() const override;
  std::string last_error_text() const override;

 private:
  void Fail(int error_number);
  long ReceiveWith(SocketHandle socket, void* buffer, std::size_t size, int flags);
  long ReceiveFromWith(SocketHandle socket, void* buffer, std::size_t size, Endpoint* from,
                       int flags);
  static thread_local NetError last_error_;
  static thread_local int last_errno_;  // 0 for a time-out or a failed name lookup
};

}  // namespace platform::device::net
