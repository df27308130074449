/*
 * Wraps another Sockets and records, for each TCP socket opened or accepted here, the radio
 * session current at that moment. Before a connect, accept, wait, send or receive, Usable compares
 * that session with the current one and checks that the network is up; if either check fails, the
 * call returns -1, false or an invalid handle without reaching the inner sockets. A thread-local
 * flag keeps that outcome so that last_error reports a timeout instead of the inner error. Close
 * forgets the socket.
 */
#include "platform/device/terminal/radio_sockets.h"

namespace platform::device::terminal {

// Set by each Usable check on the calling thread. Bind, Listen and OpenUdp do not reset it.
thread_local bool RadioSockets::radio_failed_ = false;

net::SocketHandle RadioSockets::OpenTcp() {
  const net::SocketHandle socket = inner_.OpenTcp();
  if (socket != net::kInvalidSocket) {
    std::lock_guard lock(mutex_);
    opened_in_[socket] = network_.radio_session();
  }
  return socket;
}

bool RadioSockets::Usable(net::SocketHandle socket) {
  std::uint64_t session = 0;
  {
    std::lock_guard lock(mutex_);
    const auto it = opened_in_.find(socket);
    // Sockets not recorded here, such as UDP ones, count as opened in the current session, so for
    // them only the network-up check applies.
    session = it != opened_in_.end() ? it->second : network_.radio_session();
  }
  // A socket opened in session 3 while the radio is in session 4 is unusable even when the network
  // is up again.
  const bool usable = session == network_.radio_session() && network_.NetworkUp();
  radio_failed_ = !usable;
  return usable;
}

bool RadioSockets::Connect(net::SocketHandle socket, const net::Endpoint& remote) {
  if (!Usable(socket)) return false;
  return inner_.Connect(socket, remote);
}

net::SocketHandle RadioSockets::Accept(net::SocketHandle listener, net::Endpoint* peer) {
  if (!Usable(listener)) return net::kInvalidSocket;
  const net::SocketHandle socket = inner_.Accept(listener, peer);
  if (socket != net::kInvalidSocket) {
    std::lock_guard lock(mutex_);
    opened_in_[socket] = network_.radio_session();
  }
  return socket;
}

int RadioSockets::WaitReadable(net::SocketHandle socket, net::Milliseconds timeout) {
  if (!Usable(socket)) return -1;
  return inner_.WaitReadable(socket, timeout);
}

long RadioSockets::Send(net::SocketHandle socket, const void* bytes, std::size_t length) {
  if (!Usable(socket)) return -1;
  return inner_.Send(socket, bytes, length);
}

long RadioSockets::Receive(net::SocketHandle socket, void* buffer, std::size_t size) {
  if (!Usable(socket)) return -1;
  return inner_.Receive(socket, buffer, size);
}

long RadioSockets::ReceiveNow(net::SocketHandle socket, void* buffer, std::size_t size) {
  if (!Usable(socket)) return -1;
  return inner_.ReceiveNow(socket, buffer, size);
}

long RadioSockets::SendTo(net::SocketHandle socket, const void* bytes, std::size_t length,
                          const net::Endpoint& remote) {
  if (!Usable(socket)) return -1;
  return inner_.SendTo(socket, bytes, length, remote);
}

long RadioSockets::ReceiveFrom(net::SocketHandle socket, void* buffer, std::size_t size,
                               net::Endpoint* from) {
  if (!Usable(socket)) return -1;
  return inner_.ReceiveFrom(socket, buffer, size, from);
}

long RadioSockets::ReceiveFromNow(net::SocketHandle socket, void* buffer, std::size_t size,
                                  net::Endpoint* from) {
  if (!Usable(socket)) return -1;
  return inner_.ReceiveFromNow(socket, buffer, size, from);
}

bool RadioSockets::LocalEndpoint(net::SocketHandle socket, net::Endpoint* local) {
  // If the terminal's address does not parse, the inner (loopback) address is left in place.
  if (!inner_.LocalEndpoint(socket, local)) return false;
  // The terminal's own address, not the host loopback the traffic takes.
  if (const auto address = net::ParseDottedAddress(network_.LocalAddress()))
    local->address = *address;
  return true;
}

void RadioSockets::Close(net::SocketHandle socket) {
  {
    std::lock_guard lock(mutex_);
    opened_in_.erase(socket);
  }
  inner_.Close(socket);
}

net::NetError RadioSockets::last_error() const {
  return radio_failed_ ? net::NetError::kTimedOut : inner_.last_error();
}

}  // namespace platform::device::terminal
