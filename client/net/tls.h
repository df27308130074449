// The client's TLS layer: FTP over explicit TLS on the terminal's sockets.
//
// The handshake and records run over the terminal's Sockets interface (a
// BIO of our own), so a fault-injecting socket reaches every TLS read and
// write.  Certificates come from the terminal's stores (cert_stores.h): the
// client certificate from MY, the trusted roots from Root.
//
// The server is checked after the handshake, not inside it, so that a
// rejection can say why in the client's trace: the chain must lead to a
// root in Root at the terminal's time of day and allow server
// authentication (or one of the two server-gated identifiers), and the
// server name must match the certificate's names (MatchServerName).
//
// A data connection takes up the control connection's session; servers that
// insist on it (vsftpd, proftpd) refuse a data connection that does not.
//
// How a read ends: close_notify, or the peer's EOF, ends the data (0).  An
// EOF without close_notify is remembered (ended_cleanly() is false), and
// the fetches judge the bytes they got by the size they expect.  A read
// that waits the time-out without a byte is an error (-1), so a stalled
// transfer is resumed like a broken one.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device/net/sockets.h"
#include "platform/device/terminal/system_stores.h"

namespace client::core {

struct TlsSettings {
  // The terminal folder holding the stores MY and Root.
  std::filesystem::path certificate_stores;
  // A handshake or a read that sees no byte for this long fails.
  platform::device::net::Milliseconds read_timeout{60000};
  // The terminal's time of day, for certificate validity; unset: the system's.
  std::function<std::time_t()> wall_clock;
  // The client's trace: one line per call.  Never given a secret.
  std::function<void(std::string_view)> trace;
  // The call that opens "MY" and "Root", and the terminal's event log,
  // which records it (none: not recorded).
  platform::device::terminal::SystemStoreCall store_call =
      platform::device::terminal::SystemStoreCall::kCertOpenStore;
  const platform::device::terminal::EventLog* events = nullptr;
};

class TlsLayer;

// One protected socket: the control connection's or a data connection's.
class TlsConnection {
 public:
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  platform::device::net::SocketHandle socket() const { return socket_; }
  bool resumed() const;
  // False when the peer closed the connection without close_notify.
  bool ended_cleanly() const { return !unclean_end_; }
  // "TLSv1.3 TLS_AES_256_GCM_SHA384", for traces and the benchmark.
  std::string Description() const;
  X509* peer_certificate() const;

 private:
  friend class TlsLayer;
  TlsConnection(platform::device::net::Sockets& sockets, platform::device::net::SocketHandle socket,
                platform::device::net::Milliseconds timeout)
      : sockets_(sockets), socket_(socket), timeout_(timeout) {}
  static int BioWrite(BIO* bio, const char* bytes, int length);
  static int BioRead(BIO* bio, char* buffer, int size);
  static long BioControl(BIO* bio, int command, long number, void* pointer);

  platform::device::net::Sockets& sockets_;
  platform::device::net::SocketHandle socket_;
  platform::device::net::Milliseconds timeout_;
  SSL* ssl_ = nullptr;
  bool peer_eof_ = false;      // the socket read 0: the peer closed
  bool timed_out_ = false;     // a wait saw no byte within the time-out
  bool socket_error_ = false;  // a send or receive failed
  bool ended_ = false;         // the data is over; reads give 0
  bool unclean_end_ = false;   // ended by EOF without close_notify
};

class TlsLayer {
 public:
  TlsLayer(platform::device::net::Sockets& sockets, TlsSettings settings);
  ~TlsLayer();
  TlsLayer(const TlsLayer&) = delete;
  TlsLayer& operator=(const TlsLayer&) = delete;

  // Loads the stores and makes the client credentials for `user`; false
  // when the TLS context cannot be made.
  bool tls_init(std::wstring_view user);
  void tls_cleanup();
  bool initialized() const { return context_ != nullptr; }

  // Handshake on a connected socket.  `resume`, when given, is the control
  // connection whose session a data connection takes up.  Null on failure;
  // *closed_by_peer then tells whether the peer closed the connection.
  std::unique_ptr<TlsConnection> tls_open(platform::device::net::SocketHandle socket,
                                          std::wstring_view server_name, bool* closed_by_peer,
                                          const TlsConnection* resume = nullptr);
  // Sends close_notify when the connection is still whole, then frees it.
  void tls_close(std::unique_ptr<TlsConnection>& connection);
  bool tls_send(TlsConnection* connection, const void* bytes, std::size_t length);
  // Bytes delivered (1 or more); 0 end of data; -1 error or time-out.
  long tls_recv(TlsConnection* connection, void* buffer, std::size_t size);
  // The control connection's server: chain and name.  False rejects, the
  // reason in the trace.
  bool tls_verify_server(const TlsConnection& control, std::wstring_view server_name);

  // Whether `server_name` is a name of `certificate`.  A dotted IPv4
  // address is looked for among the IP entries of the subject alternative
  // name (2.5.29.17, then 2.5.29.7), then compared with the display name; a
  // host name against every DNS entry, or the common name when there is no
  // DNS entry, with wildcards.
  static bool MatchServerName(X509* certificate, std::string_view server_name);
  // `pattern` "*.example.com" matches one whole label in front of
  // "example.com"; a '*' anywhere else, or a pattern of '*' alone, matches
  // nothing.  Case is ignored.
  static bool tls_match_wildcard(std::string_view server_name, std::string_view pattern);

 private:
  struct OwnCertificate {
    X509* certificate = nullptr;
    STACK_OF(X509) * chain = nullptr;
    EVP_PKEY* key = nullptr;
  };
  void Trace(const std::string& line) const;
  void LoadStores();
  void FreeStores();
  bool tls_make_credentials(std::wstring_view user);
  // OpenSSL's certificate callback: when the server asks for a client
  // certificate and none was chosen by the user name.
  static int tls_renew_credentials(SSL* ssl, void* layer);
  bool LeadsToIssuer(const OwnCertificate& own, const STACK_OF(X509_NAME) * issuers) const;
  bool tls_check_chain(X509* certificate, STACK_OF(X509) * untrusted, std::string* reason) const;
  std::time_t Now() const;
  std::string OpenSslErrors() const;

  platform::device::net::Sockets& sockets_;
  TlsSettings settings_;
  BIO_METHOD* bio_method_ = nullptr;
  SSL_CTX* context_ = nullptr;
  X509_STORE* roots_ = nullptr;
  std::vector<OwnCertificate> own_;
};

}  // namespace client::core
