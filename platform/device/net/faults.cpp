/*
 * Wraps another Sockets and makes it fail on cue, following a FaultPlan. Binds to listed ports
 * fail, a counted number of TCP connects are refused, and sends are cut to max_send bytes. A
 * download connection whose received bytes reach reset_after or stall_after is reset or made to
 * time out. Each TCP socket opened or accepted gets a Connection record, kept under mutex_ and
 * dropped by Close, holding its byte count, whether it sent, its remote port and its fault state.
 * Bind, Connect, WaitReadable, Send and the receives first clear injected_error_, so last_error
 * reports an injected error only for the latest such call.
 */
#include "platform/device/net/faults.h"

#include <algorithm>

namespace platform::device::net {

// Replaces the whole plan, which also restores thresholds already spent; the fired counters are
// not reset.
void FaultInjectingSockets::SetPlan(const FaultPlan& plan) {
  std::lock_guard lock(mutex_);
  plan_ = plan;
}

int FaultInjectingSockets::resets_fired() const {
  std::lock_guard lock(mutex_);
  return resets_;
}
int FaultInjectingSockets::stalls_fired() const {
  std::lock_guard lock(mutex_);
  return stalls_;
}
int FaultInjectingSockets::refusals_fired() const {
  std::lock_guard lock(mutex_);
  return refusals_;
}

// Only TCP sockets get a Connection record, so UDP traffic never meets a receive fault or a
// refusal.
SocketHandle FaultInjectingSockets::OpenTcp() {
  const SocketHandle socket = inner_.OpenTcp();
  if (socket != kInvalidSocket) {
    std::lock_guard lock(mutex_);
    connections_[socket] = Connection{};
  }
  return socket;
}

bool FaultInjectingSockets::Bind(SocketHandle socket, const Endpoint& local) {
  {
    std::lock_guard lock(mutex_);
    injected_error_.reset();
    // Port 0 is never refused, so a bind to any free port still goes through.
    if (local.port != 0 && plan_.ports_in_use.count(local.port) != 0) {
      injected_error_ = NetError::kAddressInUse;
      return false;
    }
  }
  return inner_.Bind(socket, local);
}

bool FaultInjectingSockets::Connect(SocketHandle socket, const Endpoint& remote) {
  {
    std::lock_guard lock(mutex_);
    injected_error_.reset();
    // Only tracked TCP sockets are refused. The refusal happens before the inner Connect, so the
    // inner socket stays unconnected, and each refusal uses up one of the plan's count.
    if (plan_.refuse_connects > 0 && connections_.count(socket) != 0) {
      --plan_.refuse_connects;
      ++refusals_;
      injected_error_ = NetError::kRefused;
      return false;
    }
    auto found = connections_.find(socket);
    // The remote port is recorded for IsDownload when the plan names a control_port.
    if (found != connections_.end()) found->second.remote_port = remote.port;
  }
  return inner_.Connect(socket, remote);
}

SocketHandle FaultInjectingSockets::Accept(SocketHandle listener, Endpoint* peer) {
  const SocketHandle socket = inner_.Accept(listener, peer);
  if (socket != kInvalidSocket) {
    std::lock_guard lock(mutex_);
    // An accepted connection keeps remote_port 0, so with a nonzero control_port it counts as a
    // download.
    connections_[socket] = Connection{};
  }
  return socket;
}

bool FaultInjectingSockets::IsDownload(const Connection& connection) const {
  // With control_port set, any other remote port is a download, even after sends. Without it, a
  // connection stays a download only until its first Send.
  if (plan_.control_port) return connection.remote_port != *plan_.control_port;
  return !connection.sent;
}

std::size_t FaultInjectingSockets::CapReceive(const Connection& connection,
                                              std::size_t size) const {
  if (!IsDownload(connection)) return size;
  // Shrinks the read so the count lands exactly on each threshold still ahead. For example,
  // reset_after 1000, 900 received and 4096 asked gives 100; a nearer stall_after wins by the min.
  for (const auto& threshold : {plan_.reset_after, plan_.stall_after}) {
    if (threshold && connection.received < *threshold) {
      size = std::min<std::uint64_t>(size, *threshold - connection.received);
    }
  }
  return size;
}

int FaultInjectingSockets::WaitReadable(SocketHandle socket, Milliseconds timeout) {
  {
    std::lock_guard lock(mutex_);
    injected_error_.reset();
    auto found = connections_.find(socket);
    if (found != connections_.end()) {
      Connection& connection = found->second;
      // The stall fires once: stall_after is cleared so no later connection stalls, but this
      // connection stays stalled for every later wait.
      if (!connection.stalled && IsDownload(connection) && plan_.stall_after &&
          connection.received >= *plan_.stall_after) {
        connection.stalled = true;
        plan_.stall_after.reset();
        ++stalls_;
      }
      if (connection.stalled) {
        // A stalled peer sends nothing more: the wait runs out.  Time is not
        // spent here; what counts is that the caller sees its time-out.
        injected_error_ = NetError::kTimedOut;
        // Returns 0 at once without calling the inner wait, so the timeout argument goes unused.
        return 0;
      }
    }
  }
  return inner_.WaitReadable(socket, timeout);
}

long FaultInjectingSockets::Send(SocketHandle socket, const void* bytes, std::size_t length) {
  std::size_t cap;
  {
    std::lock_guard lock(mutex_);
    injected_error_.reset();
    // A max_send of 0 passes the full length; otherwise the inner Send may report fewer bytes than
    // asked, and the caller must send the rest.
    cap = plan_.max_send;
    auto found = connections_.find(socket);
    // Marking sent takes the connection out of the downloads when no control_port is set.
    if (found != connections_.end()) found->second.sent = true;
  }
  return inner_.Send(socket, bytes, cap != 0 ? std::min(cap, length) : length);
}

long FaultInjectingSockets::ReceiveFaulty(SocketHandle socket, void* buffer, std::size_t size,
                                          bool now) {
  std::size_t ask = size;
  {
    std::lock_guard lock(mutex_);
    injected_error_.reset();
    auto found = connections_.find(socket);
    if (found != connections_.end()) {
      Connection& connection = found->second;
      // The reset fires on the receive after the capped one that reached the threshold. From then
      // on, every receive on this connection returns -1 with kReset.
      if (!connection.reset && IsDownload(connection) && plan_.reset_after &&
          connection.received >= *plan_.reset_after) {
        connection.reset = true;
        plan_.reset_after.reset();
        ++resets_;
      }
      if (connection.reset) {
        injected_error_ = NetError::kReset;
        return -1;
      }
      // For a nonblocking receive, reaching stall_after already returns -2 without touching the
      // inner socket, even before WaitReadable has marked the connection stalled.
      if (now && IsDownload(connection) && plan_.stall_after &&
          connection.received >= *plan_.stall_after) {
        return -2;  // the stall shows in the wait that follows
      }
      if (now && connection.stalled) return -2;
      // Untracked sockets keep the full size asked.
      ask = CapReceive(connection, size);
    }
  }
  const long received =
      now ? inner_.ReceiveNow(socket, buffer, ask) : inner_.Receive(socket, buffer, ask);
  // Only positive counts are added; errors and 0 leave the tally unchanged.
  if (received > 0) {
    std::lock_guard lock(mutex_);
    auto found = connections_.find(socket);
    if (found != connections_.end()) found->second.received += static_cast<std::uint64_t>(received);
  }
  return received;
}

long FaultInjectingSockets::Receive(SocketHandle socket, void* buffer, std::size_t size) {
  return ReceiveFaulty(socket, buffer, size, false);
}

long FaultInjectingSockets::ReceiveNow(SocketHandle socket, void* buffer, std::size_t size) {
  return ReceiveFaulty(socket, buffer, size, true);
}

void FaultInjectingSockets::Close(SocketHandle socket) {
  {
    std::lock_guard lock(mutex_);
    // The record is erased before the inner close; an untracked socket is simply passed through.
    connections_.erase(socket);
  }
  inner_.Close(socket);
}

NetError FaultInjectingSockets::last_error() const {
  std::lock_guard lock(mutex_);
  // An injected error takes precedence over whatever the inner sockets last reported.
  return injected_error_ ? *injected_error_ : inner_.last_error();
}

}  // namespace platform::device::net
