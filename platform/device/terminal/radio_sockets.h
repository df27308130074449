// The terminal's sockets as its radio lets them work: no connection while
// the adapters have no address, a connection made before the radio went
// down fails at its next use, and the local end of a connection
// (getsockname) is the adapter's address, as the terminal sees it, even
// though the simulation's traffic runs over the host's loopback.
#pragma once

#include <map>
#include <mutex>

#include "platform/device/net/sockets.h"
#include "platform/device/terminal/ip_helper.h"

namespace platform::device::terminal {

class RadioSockets final : public net::Sockets {
 public:
  RadioSockets(net::Sockets& inner, IpHelper& network) : inner_(inner), network_(network) {}

  net::SocketHandle OpenTcp() override;
  net::SocketHandle OpenUdp() override { return inner_.OpenUdp(); }
  bool Bind(net::SocketHandle socket, const net::Endpoint& local) override {
    return inner_.Bind(socket, local);
  }
  bool Connect(net::SocketHandle socket, const net::Endpoint& remote) override;
  bool Listen(net::SocketHandle socket, int backlog) override {
    return inner_.Listen(socket, backlog);
  }
  net::SocketHandle Accept(net::SocketHandle listener, net::Endpoint* peer) override;
  int WaitReadable(net::SocketHandle socket, net::Milliseconds timeout) override;
  long Send(net::SocketHandle socket, const void* bytes, std::size_t length) override;
  long Receive(net::SocketHandle socket, void* buffer, std::size_t size) override;
  long ReceiveNow(net::SocketHandle socket, void* buffer, std::size_t size) override;
  long SendTo(net::SocketHandle socket, const void* bytes, std::size_t length,
              const net::Endpoint& remote) override;
  long ReceiveFrom(net::SocketHandle socket, void* buffer, std::size_t size,
                   net::Endpoint* from) override;
  long ReceiveFromNow(net::SocketHandle socket, void* buffer, std::size_t size,
                      net::Endpoint* from) override;
  bool LocalEndpoint(net::SocketHandle socket, net::Endpoint* local) override;
  void Close(net::SocketHandle socket) override;
  std::optional<std::uint32_t> Resolve(std::string_view name) override {
    return inner_.Resolve(name);
  }
  net::NetError last_error() const override;

 private:
  // False (with the error set) when the radio went down since the socket
  // was opened, or is down now.
  bool Usable(net::SocketHandle socket);

  net::Sockets& inner_;
  IpHelper& network_;
  mutable std::mutex mutex_;
  std::map<net::SocketHandle, std::uint64_t> opened_in_;  // socket -> radio session
  static thread_local bool radio_failed_;
};

}  // namespace platform::device::terminal
