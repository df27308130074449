/*
 * Implements the Sockets interface over POSIX IPv4 sockets, along with dotted-address parsing and
 * error names. Every failing call goes through Fail, which stores errno and a NetError in
 * thread-local statics shared by all PosixSockets objects on that thread. last_error and
 * last_error_text read those statics back, and a successful call leaves the previous error in
 * place, so read them right after the call that failed. Addresses pass through ToSockaddr and
 * FromSockaddr with their byte order unchanged, while ports are swapped between host and network
 * order. Each receive pair shares one helper that differs only in the MSG_DONTWAIT flag.
 */
#include "platform/device/net/sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/posix_io.h"

namespace platform::device::net {

// Static and thread_local, so each thread sees only its own failures, and every PosixSockets
// object on that thread shares them.
thread_local NetError PosixSockets::last_error_ = NetError::kNone;
thread_local int PosixSockets::last_errno_ = 0;

namespace {

// The address is already in network order and is copied as is; only the port is swapped, so port
// 21 is stored as htons(21).
sockaddr_in ToSockaddr(const Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = endpoint.address;
  address.sin_port = htons(endpoint.port);
  return address;
}

Endpoint FromSockaddr(const sockaddr_in& address) {
  return Endpoint{address.sin_addr.s_addr, ntohs(address.sin_port)};
}

}  // namespace

std::optional<std::uint32_t> ParseDottedAddress(std::string_view text) {
  // Only the plain four-part form: inet_pton refuses the octal and short
  // forms that inet_addr would take, and so should a configured address.
  if (text.empty() || text.size() > 15) return std::nullopt;
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string copy(text);
  in_addr address{};
  if (inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
  return address.s_addr;
}

std::string_view NetErrorName(NetError error) {
  switch (error) {
    case NetError::kNone:
      return "no error";
    case NetError::kAddressInUse:
      return "address in use";
    case NetError::kRefused:
      return "connection refused";
    case NetError::kReset:
      return "connection reset";
    case NetError::kTimedOut:
      return "timed out";
    // kOther and any value outside the enum both fall through to the generic text.
    case NetError::kOther:
      break;
  }
  return "network error";
}

std::string Sockets::last_error_text() const { return std::string(NetErrorName(last_error())); }

// With a stored errno, the system text and the number are combined, for example "Connection
// refused (errno 111)" on Linux. Time-outs and lookup failures store 0 and get the plain name.
std::string PosixSockets::last_error_text() const {
  if (last_errno_ == 0) return std::string(NetErrorName(last_error_));
  char buffer[128];
  // The GNU form, which C++ builds on glibc get: it returns the text.
  const char* text = ::strerror_r(last_errno_, buffer, sizeof buffer);
  return std::string(text) + " (errno " + std::to_string(last_errno_) + ")";
}

// Maps the errno values callers branch on to NetError. EPIPE counts as a reset because a send to a
// closed peer reports it.
void PosixSockets::Fail(int error_number) {
  last_errno_ = error_number;
  switch (error_number) {
    case EADDRINUSE:
      last_error_ = NetError::kAddressInUse;
      break;
    case ECONNREFUSED:
      last_error_ = NetError::kRefused;
      break;
    case ECONNRESET:
    case EPIPE:
      last_error_ = NetError::kReset;
      break;
    case ETIMEDOUT:
      last_error_ = NetError::kTimedOut;
      break;
    default:
      last_error_ = NetError::kOther;
      break;
  }
}

SocketHandle PosixSockets::OpenTcp() {
  // SOCK_CLOEXEC keeps the descriptor from being inherited across exec.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) Fail(errno);
  return fd < 0 ? kInvalidSocket : fd;
}

SocketHandle PosixSockets::OpenUdp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) Fail(errno);
  return fd < 0 ? kInvalidSocket : fd;
}

bool PosixSockets::Bind(SocketHandle socket, const Endpoint& local) {
  const sockaddr_in address = ToSockaddr(local);
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    Fail(errno);
    return false;
  }
  return true;
}

bool PosixSockets::Connect(SocketHandle socket, const Endpoint& remote) {
  const sockaddr_in address = ToSockaddr(remote);
  // errno is read after the wrapper returns, so it belongs to the last attempt.
  const int result = common::RetryOnEintr([&] {
    return ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  });
  if (result != 0) {
    Fail(errno);
    return false;
  }
  return true;
}

bool PosixSockets::Listen(SocketHandle socket, int backlog) {
  if (::listen(socket, backlog) != 0) {
    Fail(errno);
    return false;
  }
  return true;
}

SocketHandle PosixSockets::Accept(SocketHandle listener, Endpoint* peer) {
  sockaddr_in address{};
  // length is in/out for accept4. The peer is written only when a connection was taken.
  socklen_t length = sizeof address;
  const int fd = common::RetryOnEintr([&] {
    return ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
  });
  if (fd < 0) {
    Fail(errno);
    return kInvalidSocket;
  }
  if (peer != nullptr) *peer = FromSockaddr(address);
  return fd;
}

int PosixSockets::WaitReadable(SocketHandle socket, Milliseconds timeout) {
  pollfd entry{socket, POLLIN, 0};
  // The remaining time is recomputed from a fixed deadline on each pass, so a signal cannot
  // stretch the wait. With 2000 ms and an interrupt at 700 ms, the next poll gets about 1300 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative remainder is clamped to 0, which makes poll check once without blocking.
    const int result = ::poll(&entry, 1, static_cast<int>(left.count() < 0 ? 0 : left.count()));
    if (result > 0) return 1;
    if (result == 0) {
      last_error_ = NetError::kTimedOut;
      last_errno_ = 0;
      return 0;
    }
    // Only EINTR loops. Any other poll error is recorded and returned as -1.
    if (errno != EINTR) {
      Fail(errno);
      return -1;
    }
  }
}

long PosixSockets::Send(SocketHandle socket, const void* bytes, std::size_t length) {
  const ssize_t sent =
      common::RetryOnEintr([&] { return ::send(socket, bytes, length, MSG_NOSIGNAL); });
  if (sent < 0) Fail(errno);
  return static_cast<long>(sent);
}

long PosixSockets::ReceiveWith(SocketHandle socket, void* buffer, std::size_t size, int flags) {
  const ssize_t received =
      common::RetryOnEintr([&] { return ::recv(socket, buffer, size, flags); });
  if (received < 0) {
    // -2 is returned only for the non-blocking flavour. For a blocking Receive, EAGAIN (such as
    // from a receive time-out) is recorded as an error and -1 is returned.
    if ((flags & MSG_DONTWAIT) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -2;
    Fail(errno);
  }
  return static_cast<long>(received);
}

long PosixSockets::Receive(SocketHandle socket, void* buffer, std::size_t size) {
  return ReceiveWith(socket, buffer, size, 0);
}

long PosixSockets::ReceiveNow(SocketHandle socket, void* buffer, std::size_t size) {
  return ReceiveWith(socket, buffer, size, MSG_DONTWAIT);
}

long PosixSockets::SendTo(SocketHandle socket, const void* bytes, std::size_t length,
                          const Endpoint& remote) {
  const sockaddr_in address = ToSockaddr(remote);
  const ssize_t sent = common::RetryOnEintr([&] {
    return ::sendto(socket, bytes, length, MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address), sizeof address);
  });
  if (sent < 0) Fail(errno);
  return static_cast<long>(sent);
}

long PosixSockets::ReceiveFromWith(SocketHandle socket, void* buffer, std::size_t size,
                                   Endpoint* from, int flags) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  const ssize_t received = common::RetryOnEintr([&] {
    return ::recvfrom(socket, buffer, size, flags, reinterpret_cast<sockaddr*>(&address), &length);
  });
  if (received < 0) {
    if ((flags & MSG_DONTWAIT) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -2;
    Fail(errno);
    return -1;
  }
  if (from != nullptr) *from = FromSockaddr(address);
  return static_cast<long>(received);
}

long PosixSockets::ReceiveFrom(SocketHandle socket, void* buffer, std::size_t size,
                               Endpoint* from) {
  return ReceiveFromWith(socket, buffer, size, from, 0);
}

long PosixSockets::ReceiveFromNow(SocketHandle socket, void* buffer, std::size_t size,
                                  Endpoint* from) {
  return ReceiveFromWith(socket, buffer, size, from, MSG_DONTWAIT);
}

bool PosixSockets::LocalEndpoint(SocketHandle socket, Endpoint* local) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Fail(errno);
    return false;
  }
  *local = FromSockaddr(address);
  return true;
}

void PosixSockets::Close(SocketHandle socket) {
  // Negative handles are skipped, so closing kInvalidSocket is a no-op.
  if (socket >= 0) ::close(socket);
}

std::optional<std::uint32_t> PosixSockets::Resolve(std::string_view name) {
  if (auto dotted = ParseDottedAddress(name)) return dotted;
  // 255 characters is the DNS limit for a full name.
  if (name.empty() || name.size() > 255) return std::nullopt;
  const std::string copy(name);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // The socket type hint keeps getaddrinfo from listing each address once per socket type. Only
  // the first result is used.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (::getaddrinfo(copy.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
    // errno 0 makes last_error_text print the plain name rather than unrelated system text.
    last_error_ = NetError::kOther;
    last_errno_ = 0;
    return std::nullopt;
  }
  sockaddr_in address{};
  // With AF_INET requested, ai_addr points at a sockaddr_in, so this copy fills exactly one.
  std::memcpy(&address, result->ai_addr, sizeof address);
  ::freeaddrinfo(result);
  if (address.sin_addr.s_addr == kNoneAddress) return std::nullopt;
  return address.sin_addr.s_addr;
}

NetError PosixSockets::last_error() const { return last_error_; }

}  // namespace platform::device::net
