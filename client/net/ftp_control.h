// The client's connection to its package server: the FTP control connection
// (greeting, log-in, commands and their replies), the passive and active
// data connections, and, when the agent asks for TFTP, the stored TFTP
// server address.  One object per process; the update job opens it once per
// run, checks and fetches the package's files (ftp_transfer.h) and closes it.
//
// Everything here runs on the update job thread.  The object keeps two
// things across connections on purpose: the last local port (every TCP
// socket of every connection takes the next one) and the resume offset of
// an interrupted fetch.  Reply text is not kept: what a server sent on one
// control connection never answers a command on the next.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/config/error_codes.h"
#include "client/config/profile.h"
#include "client/net/tftp.h"
#include "client/net/tls.h"
#include "platform/device/net/sockets.h"
#include "platform/device/terminal/clock.h"

namespace client::core {

// Transfer and connection results handed to the update job are the codes of
// error_codes.h (kErrLocalFileCreate to kErrTlsSetup).

// The two status lines of the client's status screen, as the network code
// writes them.  The screens implement it; tests record it.
class TransferStatus {
 public:
  virtual ~TransferStatus() = default;
  virtual void SetStatusLines(std::optional<std::wstring_view> line1,
                              std::optional<std::wstring_view> line2) = 0;
};

// Waits and time-outs of the network code.  The defaults are the device's;
// tests shorten the time-outs, and a benchmark may drop the pause before a
// fetch.  The pause runs on the terminal's clock.
struct NetSettings {
  platform::device::net::Milliseconds receive_timeout{30000};  // control and data receives
  platform::device::net::Milliseconds accept_timeout{30000};   // active-mode data connection
  platform::device::net::Milliseconds tftp_timeout{3000};      // one TFTP wait
  platform::device::net::Milliseconds fetch_pause{2000};       // before each fetch
  std::uint16_t tftp_port = 69;
  // The first local port of the process, else derived from the time of day.
  std::optional<std::uint16_t> first_local_port;
  // A server that keeps answering 425 gets this many fresh listeners.
  int max_data_connection_retries = 10;
  // The reply reader's line buffer; each receive asks for at most what is
  // left of it.  The builds that stage files into a folder read with 65535.
  std::size_t reply_buffer_size = 4096;
  // FTP over TLS: the terminal's certificate stores, the read time-out, the
  // terminal's time of day and the client's trace.
  TlsSettings tls;
  // The build's progress texts and existence check, from its profile (the
  // TLS store opening is in `tls`).  A connection without them cannot
  // transfer.
  std::optional<targets::NetVariant> variant;
};

class ServerConnection {
 public:
  static constexpr std::size_t kCommandBufferSize = 4096;
  static constexpr std::size_t kReplyBufferSize = 4096;  // the default line buffer
  static constexpr std::size_t kMaxArgument = 199;
  static constexpr std::uint16_t kNoPortYet = 0xFFFF;
  // How much of a refusal's reply line is kept for the trace and the log.
  static constexpr std::size_t kReplyCopySize = 200;

  ServerConnection(platform::device::net::Sockets& sockets,
                   platform::device::terminal::Clock& clock, TransferStatus& status,
                   NetSettings settings);
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // 0, or -811, -812, -806, -807, -808, -810, -1011.
  int ftp_connect(std::wstring_view server, std::wstring_view user, std::wstring_view password,
                  std::wstring_view account, std::int32_t port, bool tftp, bool ftps, bool verify);
  void ftp_disconnect();

  // Sends "WORD argument\r\n" (or "WORD\r\n" without an argument) and reads
  // the reply.  An argument longer than 199 characters, or one that would
  // put a CR, LF or NUL on the wire, is not sent.  With `copy`, the reply's
  // final line is copied there, cut to copy_size - 1 characters.
  bool ftp_command(std::string_view word, std::optional<std::wstring_view> argument, int* code,
                   std::string* copy = nullptr, std::size_t copy_size = 0);
  // Reads one reply, all its lines within the receive time-out and 64 KiB;
  // false when it does not come whole, and then the control connection is
  // closed (connected() turns false): a late reply would answer the next
  // command.  The same for a command that cannot be sent.
  bool ftp_read_reply(int* code, std::string* copy = nullptr, std::size_t copy_size = 0);
  bool ftp_send(platform::device::net::SocketHandle socket, const void* bytes, std::size_t length);
  long ftp_recv(platform::device::net::SocketHandle socket, void* buffer, std::size_t size);
  platform::device::net::SocketHandle ftp_pasv();
  platform::device::net::SocketHandle ftp_port();
  // Only a connection from the server's own address is taken; another peer
  // is closed and the wait goes on.
  platform::device::net::SocketHandle ftp_accept(platform::device::net::SocketHandle listener);
  int ftp_user(std::wstring_view user);
  int ftp_pass(std::wstring_view password);
  int ftp_acct(std::wstring_view account);
  bool ftp_quit();
  void ftp_close_control();

  // TLS on a data connection that the server has accepted a transfer for.
  // kPeerClosed: the server closed it during the handshake, and reads on it
  // give the end of data.
  enum class DataTls { kOpen, kPeerClosed, kFailed };
  DataTls OpenDataTls(platform::device::net::SocketHandle data);
  // Closes a data socket (and its TLS connection) and marks it closed.
  void ftp_close_data(platform::device::net::SocketHandle* data);
  TlsLayer& tls() { return tls_; }
  const TlsConnection* control_tls() const { return control_tls_.get(); }
  const TlsConnection* data_tls() const { return data_tls_.get(); }

  // The data connection of the configured mode: passive, or an active
  // listener.  -1 on failure.
  bool passive() const { return passive_; }
  void set_passive(bool passive) { passive_ = passive; }

  bool tftp_mode() const { return tftp_mode_; }
  bool tls_on() const { return tls_on_; }
  bool connected() const { return control_ != platform::device::net::kInvalidSocket; }
  std::uint32_t ftp_server_address() const { return ftp_server_address_; }
  std::uint32_t tftp_server_address() const { return tftp_server_address_; }
  std::uint16_t last_local_port() const { return last_local_port_; }
  platform::device::net::SocketHandle control_socket() const { return control_; }

  // The resume offset of the last interrupted fetch and the remote path it
  // belongs to (a fetch of another path does not take it).
  std::uint32_t resume_offset() const { return resume_offset_; }
  const std::wstring& resume_path() const { return resume_path_; }
  void set_resume(std::uint32_t offset, std::wstring_view path) {
    resume_offset_ = offset;
    resume_path_.assign(path);
  }
  void clear_resume() { set_resume(0, {}); }

  platform::device::net::Sockets& sockets() { return sockets_; }
  platform::device::terminal::Clock& clock() { return clock_; }
  TransferStatus& status() { return status_; }
  const NetSettings& settings() const { return settings_; }
  TftpClient& tftp() { return tftp_; }

  // Narrows wide text by its low bytes; nothing when the result would carry
  // a CR, LF or NUL, or is longer than max_length.
  static std::optional<std::string> NarrowArgument(std::wstring_view text, std::size_t max_length);

 private:
  enum class PortUse { kControl, kData };
  // Binds by the local port rule; false when the control socket cannot be
  // bound (a data socket is left unbound instead).
  bool BindLocalPort(platform::device::net::SocketHandle socket, PortUse use);
  std::uint16_t FirstPortFromClock() const;
  int LogIn(std::wstring_view user, std::wstring_view password, std::wstring_view account);
  // One receive that waits at most `timeout` when nothing has arrived yet.
  long ReceiveWithin(platform::device::net::SocketHandle socket, void* buffer, std::size_t size,
                     platform::device::net::Milliseconds timeout);
  // Takes the next complete line out of the reply buffer; false when none.
  bool TakeLine(std::string* line);
  // AUTH TLS, the handshake, the server check, PBSZ and PROT; false fails
  // the connection (-1011).
  bool StartTls(bool verify);
  void CloseDataTls();
  // Traces why and closes the control connection.
  void ControlLost(const std::string& why);
  std::string NoReplyWithin() const;
  void Trace(const std::string& line) const;

  platform::device::net::Sockets& sockets_;
  platform::device::terminal::Clock& clock_;
  TransferStatus& status_;
  NetSettings settings_;
  TftpClient tftp_;

  platform::device::net::SocketHandle control_ = platform::device::net::kInvalidSocket;
  std::uint16_t last_local_port_ = kNoPortYet;
  std::array<char, kCommandBufferSize> command_{};
  std::vector<char> reply_;       // settings_.reply_buffer_size + 1 for the NUL
  std::size_t reply_length_ = 0;  // text held in reply_, not yet consumed
  bool discarding_long_line_ = false;
  std::uint32_t ftp_server_address_ = 0;
  std::uint32_t tftp_server_address_ = 0;
  bool tftp_mode_ = false;
  bool passive_ = false;
  std::wstring server_name_;
  bool tls_on_ = false;
  bool verify_server_ = false;
  TlsLayer tls_;
  std::unique_ptr<TlsConnection> control_tls_;
  std::unique_ptr<TlsConnection> data_tls_;
  // The data socket that data_tls_ protects, or that the server closed
  // during its handshake.
  platform::device::net::SocketHandle data_tls_socket_ = platform::device::net::kInvalidSocket;
  bool data_closed_in_handshake_ = false;
  std::uint32_t resume_offset_ = 0;
  std::wstring resume_path_;
};

}  // namespace client::core
