// A Sockets wrapper that makes the network misbehave on cue, so tests reach
// every failure branch of the transfers without a misbehaving server:
// refused connects, a connection reset or stalled after a number of bytes,
// sends that take only part of their bytes, and ports already in use.
//
// Each receive fault fires once, on the first download connection (a TCP
// connection the client never sent on, so never the control connection)
// whose received bytes reach its threshold, and is then spent, so a retry
// of the same transfer goes through.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/device/net/sockets.h"

namespace platform::device::net {

struct FaultPlan {
  int refuse_connects = 0;                   // the next N TCP connects fail
  std::optional<std::uint64_t> reset_after;  // bytes on one connection, then reset
  std::optional<std::uint64_t> stall_after;  // bytes on one connection, then silence
  std::size_t max_send = 0;                  // 0: no limit; else bytes per send
  std::set<std::uint16_t> ports_in_use;      // binds to these fail as in use
  // When set, every TCP connection to another remote port counts as a
  // download connection, even one the client sent on (a TLS data connection
  // sends its handshake).
  std::optional<std::uint16_t> control_port;
};

class FaultInjectingSockets final : public Sockets {
 public:
  explicit FaultInjectingSockets(Sockets& inner) : inner_(inner) {}

  void SetPlan(const FaultPlan& plan);
  // How many times a fault fired, by kind, for tests to check the road taken.
  int resets_fired() const;
  int stalls_fired() const;
  int refusals_fired() const;

  SocketHandle OpenTcp() override;
  SocketHandle OpenUdp() override { return inner_.OpenUdp(); }
  bool Bind(SocketHandle socket, const Endpoint& local) override;
  bool Connect(SocketHandle socket, const Endpoint& remote) override;
  bool Listen(SocketHandle socket, int backlog) override { return inner_.Listen(socket, backlog); }
  SocketHandle Accept(SocketHandle listener, Endpoint* peer) override;
  int WaitReadable(SocketHandle socket, Milliseconds timeout) override;
  long Send(SocketHandle socket, const void* bytes, std::size_t length) override;
  long Receive(SocketHandle socket, void* buffer, std::size_t size) override;
  long ReceiveNow(SocketHandle socket, void* buffer, std::size_t size) override;
  long SendTo(SocketHandle socket, const void* bytes, std::size_t length,
              const Endpoint& remote) override {
    return inner_.SendTo(socket, bytes, length, remote);
  }
  long ReceiveFrom(SocketHandle socket, void* buffer, std::size_t size, Endpoint* from) override {
    return inner_.ReceiveFrom(socket, buffer, size, from);
  }
  long ReceiveFromNow(SocketHandle socket, void* buffer, std::size_t size,
                      Endpoint* from) override {
    return inner_.ReceiveFromNow(socket, buffer, size, from);
  }
  bool LocalEndpoint(SocketHandle socket, Endpoint* local) override {
    return inner_.LocalEndpoint(socket, local);
  }
  void Close(SocketHandle socket) override;
  std::optional<std::uint32_t> Resolve(std::string_view name) override {
    return inner_.Resolve(name);
  }
  NetError last_error() const override;

 private:
  struct Connection {
    std::uint64_t received = 0;
    bool reset = false;
    bool stalled = false;
    bool sent = false;
    std::uint16_t remote_port = 0;  // 0 for an accepted connection
  };
  bool IsDownload(const Connection& connection) const;
  // Caps a receive so that a fault threshold falls exactly on a boundary.
  std::size_t CapReceive(const Connection& connection, std::size_t size) const;
  long ReceiveFaulty(SocketHandle socket, void* buffer, std::size_t size, bool now);

  Sockets& inner_;
  mutable std::mutex mutex_;
  FaultPlan plan_;
  std::map<SocketHandle, Connection> connections_;
  std::optional<NetError> injected_error_;
  int resets_ = 0;
  int stalls_ = 0;
  int refusals_ = 0;
};

}  // namespace platform::device::net
