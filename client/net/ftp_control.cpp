#include "client/net/ftp_control.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/ftp_reply.h"
#include "platform/device/terminal/event_log.h"

namespace client::core {

using platform::device::net::Endpoint;
using platform::device::net::kInvalidSocket;
using platform::device::net::Milliseconds;
using platform::device::net::NetError;
using platform::device::net::SocketHandle;
namespace ftp_reply = common::ftp_reply;

namespace {

constexpr std::size_t kMaxServerName = 51;
// Of a reply line too long for the buffer, this much is kept (its code and
// the start of its text); the rest of the line is dropped unread.
constexpr std::size_t kKeptOfLongLine = 256;
// A whole reply, continuation lines included, is refused past this many
// bytes: real greetings and replies are a few hundred, and a server that
// keeps talking must not hold the client.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

// Of a server's reply, this much goes to the trace.
constexpr std::size_t kTracedReply = 120;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string EndpointText(const Endpoint& endpoint) {
  std::uint8_t a[4];
  platform::device::net::AddressBytes(endpoint.address, a);
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]) + ":" + std::to_string(endpoint.port);
}

std::wstring Widen(std::string_view text) {
  std::wstring wide;
  wide.reserve(text.size());
  for (const char c : text) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return wide;
}

}  // namespace

ServerConnection::ServerConnection(platform::device::net::Sockets& sockets,
                                   platform::device::terminal::Clock& clock, TransferStatus& status,
                                   NetSettings settings)
    : sockets_(sockets),
      clock_(clock),
      status_(status),
      settings_(settings),
      tftp_(sockets, status),
      tls_(sockets, settings_.tls) {
  reply_.assign(std::max(settings_.reply_buffer_size, 2 * kKeptOfLongLine) + 1, '\0');
  tftp_.set_port(settings_.tftp_port);
  tftp_.set_timeout(settings_.tftp_timeout);
}

ServerConnection::~ServerConnection() {
  ftp_close_control();
  tftp_.tftp_close();
  tls_.tls_cleanup();
}

void ServerConnection::Trace(const std::string& line) const {
  if (settings_.tls.trace) settings_.tls.trace(line);
}

std::optional<std::string> ServerConnection::NarrowArgument(std::wstring_view text,
                                                            std::size_t max_length) {
  if (text.size() > max_length) return std::nullopt;
  std::string narrow;
  narrow.reserve(text.size());
  for (const wchar_t c : text) {
    // The wire takes the low byte of each character, so U+010A would reach
    // it as LF: the check is on the byte that is sent.
    const char byte = static_cast<char>(static_cast<unsigned char>(c & 0xFF));
    if (byte == '\r' || byte == '\n' || byte == '\0') return std::nullopt;
    narrow.push_back(byte);
  }
  return narrow;
}

std::uint16_t ServerConnection::FirstPortFromClock() const {
  if (settings_.first_local_port) return *settings_.first_local_port;
  // The seconds and milliseconds of the time of day, as a start that differs
  // between runs, so a restarted client does not reuse the ports of its
  // previous run while they may still be in TIME_WAIT.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now).count() % 60000;
  return static_cast<std::uint16_t>((static_cast<std::uint32_t>(millis) & 0x7FF) + 1030);
}

bool ServerConnection::BindLocalPort(SocketHandle socket, PortUse use) {
  // Every port is tried at most once before giving up.
  for (std::uint32_t attempt = 0; attempt < 0x10000; ++attempt) {
    std::uint16_t port;
    if (use == PortUse::kControl && last_local_port_ == kNoPortYet) {
      port = FirstPortFromClock();
    } else {
      port = static_cast<std::uint16_t>(last_local_port_ + 1);
    }
    last_local_port_ = port;
    if (sockets_.Bind(socket, Endpoint{0, port})) return true;
    if (sockets_.last_error() == NetError::kAddressInUse) continue;
    // A data socket goes on unbound; the control connection fails.
    return use == PortUse::kData;
  }
  return use == PortUse::kData;
}

int ServerConnection::ftp_connect(std::wstring_view server, std::wstring_view user,
                                  std::wstring_view password, std::wstring_view account,
                                  std::int32_t port, bool tftp, bool ftps, bool verify) {
  // A connection left open by a caller is closed first: its unread replies
  // must not answer the new connection's commands.
  ftp_close_control();
  server_name_.assign(server.substr(0, kMaxServerName));
  status_.SetStatusLines(L"Connecting", server_name_);
  verify_server_ = verify;
  if (ftps && !tftp && !tls_.tls_init(user)) return kErrTlsSetup;
  tls_on_ = false;
  tftp_mode_ = tftp;

  std::string host;
  for (const wchar_t c : server_name_) host.push_back(static_cast<char>(c & 0xFF));
  const auto address = sockets_.Resolve(host);
  if (!address || *address == platform::device::net::kNoneAddress) return kErrResolve;
  if (tftp) {
    tftp_server_address_ = *address;
    return 0;
  }
  ftp_server_address_ = *address;

  if (port < 0 || port > 0xFFFF) {
    Trace("ftp: port " + std::to_string(port) + " is no TCP port");
    return kErrConnect;
  }
  const std::uint16_t server_port = port == 0 ? 21 : static_cast<std::uint16_t>(port);
  const Endpoint server_end{*address, server_port};
  control_ = sockets_.OpenTcp();
  if (control_ == kInvalidSocket) {
    Trace("ftp: socket failed: " + sockets_.last_error_text());
    return kErrConnect;
  }
  if (!BindLocalPort(control_, PortUse::kControl)) {
    Trace("ftp: bind to local port " + std::to_string(last_local_port_) +
          " failed: " + sockets_.last_error_text());
    ftp_close_control();
    return kErrConnect;
  }
  if (!sockets_.Connect(control_, server_end)) {
    Trace("ftp: connect to " + EndpointText(server_end) + " from local port " +
          std::to_string(last_local_port_) + " failed: " + sockets_.last_error_text());
    ftp_close_control();
    return kErrConnect;
  }
  int code = 0;
  std::string greeting;
  if (!ftp_read_reply(&code, &greeting, kTracedReply)) {
    // The reply reader said why.
    ftp_close_control();
    return kErrConnect;
  }
  if (code != ftp_reply::kServiceReady) {
    Trace("ftp: greeting refused: " + greeting);
    ftp_close_control();
    return kErrConnect;
  }
  if (ftps && !StartTls(verify)) {
    ftp_close_control();
    return kErrTlsSetup;
  }
  if (const int login = LogIn(user, password, account); login != 0) {
    ftp_close_control();
    return login;
  }
  if (!ftp_command("TYPE", std::wstring_view(L"I"), &code) || code != ftp_reply::kCommandOk) {
    ftp_close_control();
    return kErrTypeRefused;
  }
  return 0;
}

bool ServerConnection::StartTls(bool verify) {
  int code = 0;
  if (!ftp_command("AUTH", std::wstring_view(L"TLS"), &code) ||
      code != ftp_reply::kSecurityExchangeDone) {
    Trace("tls: AUTH TLS refused");
    return false;
  }
  // Nothing the server sent in the clear may be read as a protected reply.
  reply_length_ = 0;
  discarding_long_line_ = false;
  bool closed = false;
  control_tls_ = tls_.tls_open(control_, server_name_, &closed);
  if (!control_tls_) return false;
  tls_on_ = true;
  if (verify) {
    if (!tls_.tls_verify_server(*control_tls_, server_name_)) {
      tls_on_ = false;
      tls_.tls_close(control_tls_);
      return false;
    }
  } else {
    Trace("tls: server certificate not checked (VERIFYSERVER is 0)");
  }
  if (!ftp_command("PBSZ", std::wstring_view(L"0"), &code) || code != ftp_reply::kCommandOk) {
    return false;
  }
  return ftp_command("PROT", std::wstring_view(L"P"), &code) && code == ftp_reply::kCommandOk;
}

ServerConnection::DataTls ServerConnection::OpenDataTls(SocketHandle data) {
  if (!tls_on_) return DataTls::kOpen;
  CloseDataTls();
  bool closed = false;
  data_tls_ = tls_.tls_open(data, server_name_, &closed, control_tls_.get());
  data_tls_socket_ = data;
  if (!data_tls_) {
    data_closed_in_handshake_ = closed;
    return closed ? DataTls::kPeerClosed : DataTls::kFailed;
  }
  // A data connection that did not take up the control connection's
  // session must at least come from the server that was checked.
  if (verify_server_ && !data_tls_->resumed() &&
      (control_tls_ == nullptr || data_tls_->peer_certificate() == nullptr ||
       X509_cmp(data_tls_->peer_certificate(), control_tls_->peer_certificate()) != 0)) {
    Trace("tls: data connection rejected: not the control connection's certificate");
    CloseDataTls();
    return DataTls::kFailed;
  }
  return DataTls::kOpen;
}

void ServerConnection::CloseDataTls() {
  tls_.tls_close(data_tls_);
  data_tls_socket_ = kInvalidSocket;
  data_closed_in_handshake_ = false;
}

void ServerConnection::ftp_close_data(SocketHandle* data) {
  if (*data == kInvalidSocket) return;
  if (*data == data_tls_socket_) CloseDataTls();
  sockets_.Close(*data);
  *data = kInvalidSocket;
}

int ServerConnection::LogIn(std::wstring_view user, std::wstring_view password,
                            std::wstring_view account) {
  // A refusal is told with the server's own words (its reply, never what
  // was sent), so a person can tell a wrong password from a locked account.
  std::string reply;
  auto refused = [&](int error, const char* step) {
    const std::string line = std::string("login refused at ") + step + ": " +
                             (reply.empty() ? std::string("no reply") : reply);
    Trace(line);
    if (settings_.tls.events != nullptr) settings_.tls.events->Append("rlift", line);
    return error;
  };
  int code = 0;
  const int user_reply = ftp_command("USER", user, &code, &reply, kReplyCopySize) ? code : -1;
  if (user_reply == ftp_reply::kLoggedIn) return 0;
  if (user_reply != ftp_reply::kNeedPassword) return refused(kErrUserRefused, "USER");
  reply.clear();
  const int pass_reply = ftp_command("PASS", password, &code, &reply, kReplyCopySize) ? code : -1;
  if (pass_reply == ftp_reply::kLoggedIn) return 0;
  if (pass_reply != ftp_reply::kNeedAccount) return refused(kErrPasswordRefused, "PASS");
  reply.clear();
  const int acct_reply = ftp_command("ACCT", account, &code, &reply, kReplyCopySize) ? code : -1;
  return acct_reply == ftp_reply::kLoggedIn ? 0 : refused(kErrAccountRefused, "ACCT");
}

void ServerConnection::ftp_disconnect() {
  if (tftp_mode_) {
    tftp_.tftp_close();
  } else if (control_ != kInvalidSocket) {
    ftp_quit();
  }
  ftp_close_control();
  tls_.tls_cleanup();
}

std::string ServerConnection::NoReplyWithin() const {
  return "no reply within " + std::to_string(settings_.receive_timeout.count()) + " ms";
}

void ServerConnection::ControlLost(const std::string& why) {
  // What the server sends after a reply that did not come whole would be
  // read as the answer to the next command: the connection is done with.
  Trace("ftp: control connection lost: " + why);
  ftp_close_control();
}

void ServerConnection::ftp_close_control() {
  CloseDataTls();
  tls_.tls_close(control_tls_);
  if (control_ != kInvalidSocket) {
    sockets_.Close(control_);
    control_ = kInvalidSocket;
  }
  reply_length_ = 0;
  discarding_long_line_ = false;
  tls_on_ = false;
}

bool ServerConnection::ftp_command(std::string_view word, std::optional<std::wstring_view> argument,
                                   int* code, std::string* copy, std::size_t copy_size) {
  if (word.empty()) return ftp_read_reply(code, copy, copy_size);
  if (control_ == kInvalidSocket || word.size() > 8 ||
      !std::all_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return false;
  }
  std::size_t length = word.size();
  std::memcpy(command_.data(), word.data(), word.size());
  if (argument) {
    const auto narrow = NarrowArgument(*argument, kMaxArgument);
    if (!narrow) return false;
    command_[length++] = ' ';
    std::memcpy(command_.data() + length, narrow->data(), narrow->size());
    length += narrow->size();
  }
  command_[length++] = '\r';
  command_[length++] = '\n';
  if (!ftp_send(control_, command_.data(), length)) {
    ControlLost(std::string(word) + " not sent: " + sockets_.last_error_text());
    return false;
  }
  return ftp_read_reply(code, copy, copy_size);
}

bool ServerConnection::ftp_send(SocketHandle socket, const void* bytes, std::size_t length) {
  if (tls_on_) {
    if (length == 0) return true;
    return tls_.tls_send(socket == control_ ? control_tls_.get() : data_tls_.get(), bytes, length);
  }
  const auto* next = static_cast<const char*>(bytes);
  while (length > 0) {
    const long sent = sockets_.Send(socket, next, length);
    if (sent <= 0) return false;
    next += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}

long ServerConnection::ftp_recv(SocketHandle socket, void* buffer, std::size_t size) {
  return ReceiveWithin(socket, buffer, size, settings_.receive_timeout);
}

long ServerConnection::ReceiveWithin(SocketHandle socket, void* buffer, std::size_t size,
                                     Milliseconds timeout) {
  if (tls_on_) {
    // The TLS layer waits by its own receive time-out; a reply's deadline
    // is checked between its receives.
    if (socket == control_) return tls_.tls_recv(control_tls_.get(), buffer, size);
    // A server that closed the data connection during the handshake sent
    // no data.
    if (socket == data_tls_socket_ && data_closed_in_handshake_) return 0;
    return tls_.tls_recv(data_tls_.get(), buffer, size);
  }
  // What has already arrived is taken at once; only an empty socket waits.
  const long ready = sockets_.ReceiveNow(socket, buffer, size);
  if (ready != -2) return ready;
  if (timeout.count() <= 0 || sockets_.WaitReadable(socket, timeout) <= 0) return -1;
  return sockets_.Receive(socket, buffer, size);
}

bool ServerConnection::TakeLine(std::string* line) {
  char* begin = reply_.data();
  char* lf = static_cast<char*>(std::memchr(begin, '\n', reply_length_));
  if (lf == nullptr) return false;
  const std::size_t line_length = static_cast<std::size_t>(lf - begin);
  const char* cr = static_cast<const char*>(std::memchr(begin, '\r', line_length));
  line->assign(begin, cr != nullptr ? static_cast<std::size_t>(cr - begin) : line_length);
  const std::size_t consumed = line_length + 1;
  std::memmove(begin, begin + consumed, reply_length_ - consumed);
  reply_length_ -= consumed;
  return true;
}

bool ServerConnection::ftp_read_reply(int* code, std::string* copy, std::size_t copy_size) {
  if (control_ == kInvalidSocket) return false;
  // The code of a multi-line reply ("220-" on its first line): only a line
  // that starts with the same code and no '-' ends it, so a line of text
  // inside it that happens to start with digits cannot end it early.
  std::optional<int> open_code;
  std::string line;
  // The receive time-out bounds the reply as a whole, not each receive: a
  // server sending a continuation line now and then, or one line without
  // end, gets no more time and no more room than one silent reply.
  const auto deadline = std::chrono::steady_clock::now() + settings_.receive_timeout;
  std::size_t reply_bytes = 0;
  for (;;) {
    while (TakeLine(&line)) {
      if (copy != nullptr) *copy = line.substr(0, copy_size > 0 ? copy_size - 1 : 0);
      if (line.empty() || !IsDigit(line[0])) continue;
      int value = 0;
      for (std::size_t i = 0; i < line.size() && i < 9 && IsDigit(line[i]); ++i)
        value = value * 10 + (line[i] - '0');
      const bool continued = line.size() >= 4 && line[3] == '-';
      if (open_code) {
        if (continued || value != *open_code) continue;
      } else if (continued) {
        open_code = value;
        continue;
      }
      *code = value;
      return true;
    }
    const std::size_t capacity = reply_.size() - 1;
    if (reply_length_ == capacity) {
      // A line that fills the whole buffer: keep its start, drop the rest of
      // it as it arrives, and read it as a line once its LF comes.
      reply_length_ = kKeptOfLongLine;
      discarding_long_line_ = true;
    }
    if (reply_bytes >= kMaxReplyBytes) {
      ControlLost("reply longer than " + std::to_string(kMaxReplyBytes) + " bytes");
      return false;
    }
    char* free_space = reply_.data() + reply_length_;
    const auto left =
        std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ControlLost(NoReplyWithin());
      return false;
    }
    const long received = ReceiveWithin(control_, free_space, capacity - reply_length_, left);
    if (received == 0) {
      ControlLost("closed by the server");
      return false;
    }
    if (received < 0) {
      ControlLost(!tls_on_ && sockets_.last_error() != NetError::kTimedOut
                      ? "receive failed: " + sockets_.last_error_text()
                      : NoReplyWithin());
      return false;
    }
    const auto count = static_cast<std::size_t>(received);
    reply_bytes += count;
    if (discarding_long_line_) {
      char* lf = static_cast<char*>(std::memchr(free_space, '\n', count));
      if (lf == nullptr) continue;
      const std::size_t rest = count - static_cast<std::size_t>(lf - free_space);
      std::memmove(free_space, lf, rest);
      reply_length_ += rest;
      discarding_long_line_ = false;
    } else {
      reply_length_ += count;
    }
    reply_[reply_length_] = '\0';
  }
}

SocketHandle ServerConnection::ftp_pasv() {
  int code = 0;
  std::string reply;
  if (!ftp_command("PASV", std::nullopt, &code, &reply, 100) ||
      code != ftp_reply::kEnteringPassiveMode) {
    return kInvalidSocket;
  }
  unsigned n[6] = {};
  if (std::sscanf(reply.c_str(), "227%*[^(](%u,%u,%u,%u,%u,%u", &n[0], &n[1], &n[2], &n[3], &n[4],
                  &n[5]) != 6) {
    return kInvalidSocket;
  }
  // The data connection goes to the server the control connection reached,
  // whatever address the reply names: a reply naming another host (or the
  // server's own loopback address) would make this terminal connect where
  // the server chooses.
  const Endpoint data{ftp_server_address_, static_cast<std::uint16_t>(n[4] * 256 + n[5])};
  const SocketHandle socket = sockets_.OpenTcp();
  if (socket == kInvalidSocket) {
    Trace("ftp: data socket failed: " + sockets_.last_error_text());
    return kInvalidSocket;
  }
  BindLocalPort(socket, PortUse::kData);
  if (!sockets_.Connect(socket, data)) {
    Trace("ftp: data connection to " + EndpointText(data) + " from local port " +
          std::to_string(last_local_port_) + " failed: " + sockets_.last_error_text());
    sockets_.Close(socket);
    return kInvalidSocket;
  }
  return socket;
}

SocketHandle ServerConnection::ftp_port() {
  const SocketHandle listener = sockets_.OpenTcp();
  if (listener == kInvalidSocket) return kInvalidSocket;
  BindLocalPort(listener, PortUse::kData);
  Endpoint local{};
  Endpoint control_local{};
  int code = 0;
  if (sockets_.Listen(listener, 1) && sockets_.LocalEndpoint(listener, &local) &&
      sockets_.LocalEndpoint(control_, &control_local)) {
    std::uint8_t a[4];
    platform::device::net::AddressBytes(control_local.address, a);
    char argument[64];
    std::snprintf(argument, sizeof argument, "%u,%u,%u,%u,%u,%u", a[0], a[1], a[2], a[3],
                  static_cast<unsigned>(local.port / 256), static_cast<unsigned>(local.port % 256));
    if (ftp_command("PORT", Widen(argument), &code) && code == ftp_reply::kCommandOk) {
      return listener;
    }
  }
  sockets_.Close(listener);
  return kInvalidSocket;
}

SocketHandle ServerConnection::ftp_accept(SocketHandle listener) {
  // The wait runs on the terminal's clock, which a simulated terminal skips
  // while every thread of the client waits; a real peer still gets at least
  // a second of wall time to connect.
  using platform::device::terminal::Milliseconds;
  constexpr Milliseconds kSlice{50};
  constexpr Milliseconds kStep{1000};
  const Milliseconds deadline = clock_.Now() + settings_.accept_timeout;
  const auto wall_floor =
      std::chrono::steady_clock::now() + std::min<Milliseconds>(settings_.accept_timeout, kStep);
  for (;;) {
    const Milliseconds left = deadline - clock_.Now();
    if (left.count() <= 0 && std::chrono::steady_clock::now() >= wall_floor) return kInvalidSocket;
    const int ready = sockets_.WaitReadable(listener, kSlice);
    if (ready < 0) return kInvalidSocket;
    if (ready == 0) {
      if (left.count() > 0) clock_.SleepFor(std::min(left, kStep));
      continue;
    }
    Endpoint peer{};
    const SocketHandle socket = sockets_.Accept(listener, &peer);
    if (socket == kInvalidSocket) return kInvalidSocket;
    // Anyone may connect to an announced port; only the server's own
    // connection carries the file.
    if (peer.address == ftp_server_address_) return socket;
    sockets_.Close(socket);
  }
}

int ServerConnection::ftp_user(std::wstring_view user) {
  int code = 0;
  return ftp_command("USER", user, &code) ? code : -1;
}

int ServerConnection::ftp_pass(std::wstring_view password) {
  int code = 0;
  return ftp_command("PASS", password, &code) ? code : -1;
}

int ServerConnection::ftp_acct(std::wstring_view account) {
  int code = 0;
  return ftp_command("ACCT", account, &code) ? code : -1;
}

bool ServerConnection::ftp_quit() {
  int code = 0;
  return ftp_command("QUIT", std::nullopt, &code) && code == ftp_reply::kClosingControlConnection;
}

}  // namespace client::core
