/*
 * Runs TLS client connections over the terminal's socket interface. A custom BIO method, made by
 * the TlsLayer constructor, routes OpenSSL's reads and writes to TlsConnection's static callbacks,
 * which record time-outs, peer close and socket errors in flags on the connection. tls_init builds
 * the client context, loads trusted roots and the client's own certificates from the terminal's
 * certificate stores, and picks a client certificate by user name or leaves the choice to a
 * handshake callback. tls_open performs the handshake on a connected socket, optionally resuming
 * an earlier connection's session. tls_verify_server then checks the server's chain and name,
 * since the context itself verifies nothing, and tls_send, tls_recv and tls_close use the BIO
 * flags to report and end a connection.
 */
#include "client/net/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/device/terminal/cert_stores.h"

namespace client::core {

using platform::device::net::SocketHandle;

namespace {

// Bounds the issuer walk in LeadsToIssuer, so certificates that name each other as issuers cannot
// keep it going.
constexpr int kMaxChainDepth = 8;
// The read buffer of a connection (about sixteen full records).
constexpr std::size_t kReadAheadBuffer = 256 * 1024;

// Each wide character keeps only its low eight bits: 0xE9 becomes the byte 0xE9, and 0x20AC
// becomes 0xAC.
std::string Narrow(std::wstring_view text) {
  std::string narrow;
  narrow.reserve(text.size());
  for (const wchar_t c : text) narrow.push_back(static_cast<char>(c & 0xFF));
  return narrow;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Compares whole strings after passing each byte through std::tolower.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

// The text of an ASN.1 string, or nothing when it holds a NUL (a name that
// would read differently to a C string compare than to us).
std::optional<std::string> AsnText(const ASN1_STRING* text) {
  if (text == nullptr) return std::nullopt;
  const auto* data = ASN1_STRING_get0_data(text);
  const int length = ASN1_STRING_length(text);
  if (data == nullptr || length < 0) return std::nullopt;
  std::string value(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  if (value.find('\0') != std::string::npos) return std::nullopt;
  return value;
}

// Only the first entry with the nid counts. Its value is converted to UTF-8 whatever string type
// the certificate used, and OpenSSL's copy is freed before the NUL check.
std::optional<std::string> NameEntry(const X509_NAME* name, int nid) {
  const int at = X509_NAME_get_index_by_NID(name, nid, -1);
  if (at < 0) return std::nullopt;
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return std::nullopt;
  std::string value(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  if (value.find('\0') != std::string::npos) return std::nullopt;
  return value;
}

// The name a person would see for the certificate: the common name, else
// the organisational unit, the organisation, the e-mail address.
std::optional<std::string> DisplayName(X509* certificate) {
  const X509_NAME* subject = X509_get_subject_name(certificate);
  for (const int nid :
       {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    if (auto value = NameEntry(subject, nid)) return value;
  }
  return std::nullopt;
}

// The entries of the alternative-name extension under `oid` (2.5.29.17, or
// the older 2.5.29.7, which OpenSSL does not decode by itself).
GENERAL_NAMES* AltNames(X509* certificate, const char* oid) {
  // The 1 makes OpenSSL read the text only as a dotted number, never as a name. The decoded stack
  // belongs to the caller, which frees it with GENERAL_NAMES_free; an extension that fails to
  // decode also gives nullptr.
  ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
  const int at = X509_get_ext_by_OBJ(certificate, object, -1);
  ASN1_OBJECT_free(object);
  if (at < 0) return nullptr;
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(certificate, at));
  const unsigned char* der = ASN1_STRING_get0_data(data);
  return d2i_GENERAL_NAMES(nullptr, &der, ASN1_STRING_length(data));
}

// Both extensions are searched, the current one first.
constexpr const char* kAltNameOids[] = {"2.5.29.17", "2.5.29.7"};

// True when either extension lists the address as a 4-byte IP entry; entries of any other length
// never match.
bool HasIpEntry(X509* certificate, const std::uint8_t address[4]) {
  for (const char* oid : kAltNameOids) {
    GENERAL_NAMES* names = AltNames(certificate, oid);
    if (names == nullptr) continue;
    bool found = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
      const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
      if (entry->type != GEN_IPADD) continue;
      const ASN1_OCTET_STRING* ip = entry->d.iPAddress;
      found =
          ASN1_STRING_length(ip) == 4 && std::memcmp(ASN1_STRING_get0_data(ip), address, 4) == 0;
    }
    GENERAL_NAMES_free(names);
    if (found) return true;
  }
  return false;
}

// Gathers the DNS entries of both extensions; an entry holding a NUL is dropped rather than cut
// short.
std::vector<std::string> DnsNames(X509* certificate) {
  std::vector<std::string> dns;
  for (const char* oid : kAltNameOids) {
    GENERAL_NAMES* names = AltNames(certificate, oid);
    if (names == nullptr) continue;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
      if (entry->type != GEN_DNS) continue;
      if (auto text = AsnText(entry->d.dNSName)) dns.push_back(*text);
    }
    GENERAL_NAMES_free(names);
  }
  return dns;
}

// True when the lowered user name occurs anywhere inside any subject entry, so the user smith
// matches a common name of J. Smith. An empty user matches nothing.
bool SubjectContains(X509* certificate, std::string_view user) {
  if (user.empty()) return false;
  const X509_NAME* subject = X509_get_subject_name(certificate);
  const std::string wanted = Lower(user);
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) continue;
    const std::string value =
        Lower(std::string_view(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length)));
    OPENSSL_free(utf8);
    if (value.find(wanted) != std::string::npos) return true;
  }
  return false;
}

// A file that cannot be opened reads as an empty string. ReadCertificates turns that into no
// certificates, and the key read into a null key.
std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every certificate of a PEM file.
std::vector<X509*> ReadCertificates(const std::filesystem::path& path) {
  const std::string bytes = ReadText(path);
  // Each returned X509 belongs to the caller, which must free it or hand it on.
  std::vector<X509*> certificates;
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
    certificates.push_back(certificate);
  BIO_free(bio);
  ERR_clear_error();  // the end of the file reads as an error
  return certificates;
}

}  // namespace

// ---------------------------------------------------------------------------
// The connection and its BIO over the terminal's sockets.

TlsConnection::~TlsConnection() {
  // Freeing the SSL also frees the BIO given to it in tls_open.
  if (ssl_ != nullptr) SSL_free(ssl_);
}

bool TlsConnection::resumed() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }

std::string TlsConnection::Description() const {
  if (ssl_ == nullptr) return "";
  return std::string(SSL_get_version(ssl_)) + " " + SSL_get_cipher_name(ssl_);
}

X509* TlsConnection::peer_certificate() const {
  return ssl_ != nullptr ? SSL_get0_peer_certificate(ssl_) : nullptr;
}

// OpenSSL calls this for each outgoing record. The retry flags are cleared and never set, so a
// failure is final for OpenSSL, and socket_error_ records it for tls_recv and tls_close.
int TlsConnection::BioWrite(BIO* bio, const char* bytes, int length) {
  BIO_clear_retry_flags(bio);
  auto* connection = static_cast<TlsConnection*>(BIO_get_data(bio));
  const long sent =
      connection->sockets_.Send(connection->socket_, bytes, static_cast<std::size_t>(length));
  if (sent <= 0) {
    connection->socket_error_ = true;
    return -1;
  }
  return static_cast<int>(sent);
}

int TlsConnection::BioRead(BIO* bio, char* buffer, int size) {
  BIO_clear_retry_flags(bio);
  auto* connection = static_cast<TlsConnection*>(BIO_get_data(bio));
  auto& sockets = connection->sockets_;
  // What has arrived is taken at once; only an empty socket waits.
  long received = sockets.ReceiveNow(connection->socket_, buffer, static_cast<std::size_t>(size));
  // -2 means nothing was queued. The wait is bounded by the connection's read time-out, and a
  // time-out sets timed_out_ so callers can report it instead of an OpenSSL error.
  if (received == -2) {
    const int ready = sockets.WaitReadable(connection->socket_, connection->timeout_);
    if (ready == 0) {
      connection->timed_out_ = true;
      return -1;
    }
    received = ready < 0
                   ? -1
                   : sockets.Receive(connection->socket_, buffer, static_cast<std::size_t>(size));
  }
  // A receive of 0 is the peer closing the socket; peer_eof_ lets tls_open and tls_recv tell that
  // apart from an error.
  if (received == 0) {
    connection->peer_eof_ = true;
    return 0;
  }
  if (received < 0) {
    connection->socket_error_ = true;
    return -1;
  }
  return static_cast<int>(received);
}

long TlsConnection::BioControl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
  // Writes go straight to the socket: nothing to flush.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// ---------------------------------------------------------------------------
// The layer.

TlsLayer::TlsLayer(platform::device::net::Sockets& sockets, TlsSettings settings)
    : sockets_(sockets), settings_(std::move(settings)) {
  // The type is a fresh index marked as a source/sink end point. The create callback only marks
  // the BIO initialised; its data, the TlsConnection, is set in tls_open.
  bio_method_ = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "terminal socket");
  BIO_meth_set_write(bio_method_, &TlsConnection::BioWrite);
  BIO_meth_set_read(bio_method_, &TlsConnection::BioRead);
  BIO_meth_set_ctrl(bio_method_, &TlsConnection::BioControl);
  BIO_meth_set_create(bio_method_, [](BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  });
}

TlsLayer::~TlsLayer() {
  // tls_cleanup frees the context, roots and own certificates before the BIO method goes.
  tls_cleanup();
  BIO_meth_free(bio_method_);
}

void TlsLayer::Trace(const std::string& line) const {
  if (settings_.trace) settings_.trace(line);
}

// settings_.wall_clock, when set, replaces the system clock for the validity check in
// tls_check_chain.
std::time_t TlsLayer::Now() const {
  return settings_.wall_clock ? settings_.wall_clock() : std::time(nullptr);
}

// Drains this thread's OpenSSL error queue, joining the messages with semicolons; an empty queue
// gives an empty string.
std::string TlsLayer::OpenSslErrors() const {
  std::string text;
  while (const unsigned long error = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(error, line, sizeof line);
    text += (text.empty() ? "" : "; ") + std::string(line);
  }
  return text;
}

void TlsLayer::LoadStores() {
  // roots_ is created even when no stores are configured, so tls_check_chain always has a store,
  // though an empty one trusts no root.
  roots_ = X509_STORE_new();
  if (settings_.certificate_stores.empty()) return;
  namespace terminal = platform::device::terminal;
  const auto my = terminal::OpenSystemStore(settings_.certificate_stores, "MY",
                                            settings_.store_call, settings_.events);
  const auto root = terminal::OpenSystemStore(settings_.certificate_stores, "Root",
                                              settings_.store_call, settings_.events);
  // Both stores must open; otherwise roots_ stays empty and no own certificate is loaded.
  if (!my || !root) return;
  const terminal::CertificateStores& stores = *root;
  for (const auto& file : stores.RootFiles()) {
    for (X509* certificate : ReadCertificates(file)) {
      // X509_STORE_add_cert takes its own reference, so ours is freed right after.
      X509_STORE_add_cert(roots_, certificate);
      X509_free(certificate);
    }
  }
  for (const auto& entry : my->MyCertificates()) {
    std::vector<X509*> certificates = ReadCertificates(entry.certificate);
    const std::string key_text = ReadText(entry.key);
    BIO* bio = BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // The first certificate in the file must match the key, and any that follow are taken as its
    // chain. An entry failing this is freed and skipped, with its errors cleared.
    if (certificates.empty() || key == nullptr ||
        X509_check_private_key(certificates[0], key) != 1) {
      Trace("tls: MY entry " + entry.certificate.filename().string() +
            " skipped (no certificate or key)");
      for (X509* certificate : certificates) X509_free(certificate);
      EVP_PKEY_free(key);
      ERR_clear_error();
      continue;
    }
    OwnCertificate own;
    // Ownership of every certificate and of the key moves into own_, where FreeStores releases
    // them.
    own.certificate = certificates[0];
    own.chain = sk_X509_new_null();
    for (std::size_t i = 1; i < certificates.size(); ++i) sk_X509_push(own.chain, certificates[i]);
    own.key = key;
    own_.push_back(own);
  }
}

void TlsLayer::FreeStores() {
  for (auto& own : own_) {
    X509_free(own.certificate);
    sk_X509_pop_free(own.chain, X509_free);
    EVP_PKEY_free(own.key);
  }
  own_.clear();
  if (roots_ != nullptr) X509_STORE_free(roots_);
  roots_ = nullptr;
}

bool TlsLayer::tls_init(std::wstring_view user) {
  // A second call rebuilds everything, freeing the old context and stores first.
  if (context_ != nullptr) tls_cleanup();
  context_ = SSL_CTX_new(TLS_client_method());
  if (context_ == nullptr) {
    Trace("tls: no context: " + OpenSslErrors());
    return false;
  }
  // The server is checked after the handshake (tls_verify_server), where a
  // rejection can be traced with its reason.
  SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
  // Auto-retry makes reads carry on past non-application records instead of returning for a retry.
  SSL_CTX_set_mode(context_, SSL_MODE_AUTO_RETRY);
  // Fewer, larger socket reads on a bulk transfer: with read-ahead, one
  // receive takes as many records as have arrived, up to the read buffer,
  // instead of one receive per record.
  SSL_CTX_set_read_ahead(context_, 1);
  SSL_CTX_set_default_read_buffer_len(context_, kReadAheadBuffer);
  // Stores load before the credentials because the credential choice reads own_. Missing stores or
  // no matching certificate still let init return true.
  LoadStores();
  tls_make_credentials(user);
  return true;
}

void TlsLayer::tls_cleanup() {
  FreeStores();
  if (context_ != nullptr) SSL_CTX_free(context_);
  context_ = nullptr;
}

bool TlsLayer::tls_make_credentials(std::wstring_view user) {
  const std::string name = Narrow(user);
  // The callback is registered whether or not a certificate is set here; it acts during the
  // handshake only when none was.
  SSL_CTX_set_cert_cb(context_, &TlsLayer::tls_renew_credentials, this);
  for (const auto& own : own_) {
    // The first entry whose subject contains the user name, and whose certificate, key and chain
    // all load into the context, is used. A failed entry's errors are cleared before the next one
    // is tried.
    if (!SubjectContains(own.certificate, name)) continue;
    if (SSL_CTX_use_certificate(context_, own.certificate) == 1 &&
        SSL_CTX_use_PrivateKey(context_, own.key) == 1 &&
        SSL_CTX_set1_chain(context_, own.chain) == 1) {
      return true;
    }
    ERR_clear_error();
  }
  return false;
}

// Answers whether the entry's certificate, or one reached by following issuer names through its
// own chain and the roots, was issued by a name the server listed.
bool TlsLayer::LeadsToIssuer(const OwnCertificate& own, const STACK_OF(X509_NAME) * issuers) const {
  auto named = [&](const X509_NAME* name) {
    for (int i = 0; i < sk_X509_NAME_num(issuers); ++i) {
      if (X509_NAME_cmp(sk_X509_NAME_value(issuers, i), name) == 0) return true;
    }
    return false;
  };
  // The certificates a chain may pass through: the entry's own chain and
  // the roots.
  std::vector<X509*> candidates;
  for (int i = 0; i < sk_X509_num(own.chain); ++i)
    candidates.push_back(sk_X509_value(own.chain, i));
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(roots_);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)))
      candidates.push_back(certificate);
  }
  X509* current = own.certificate;
  // Example: an entry signed by an intermediate, which a listed CA signed, matches at depth 1 when
  // the intermediate's issuer is compared. After kMaxChainDepth steps, or when no candidate
  // carries the issuer as its subject, the walk gives up.
  for (int depth = 0; depth < kMaxChainDepth && current != nullptr; ++depth) {
    const X509_NAME* issuer = X509_get_issuer_name(current);
    if (named(issuer)) return true;
    X509* next = nullptr;
    // A certificate is never followed to itself, and when several candidates share the subject,
    // the last in order is followed.
    for (X509* candidate : candidates) {
      if (candidate != current && X509_NAME_cmp(X509_get_subject_name(candidate), issuer) == 0)
        next = candidate;
    }
    current = next;
  }
  return false;
}

// OpenSSL calls this while preparing the client's answer to a certificate request. It returns 1 in
// every case, so the handshake always goes on.
int TlsLayer::tls_renew_credentials(SSL* ssl, void* argument) {
  auto* layer = static_cast<TlsLayer*>(argument);
  // A certificate chosen by the user name stays.
  if (SSL_get_certificate(ssl) != nullptr) return 1;
  // On a client, the issuers the server named in its certificate request.
  const STACK_OF(X509_NAME)* issuers = SSL_get_client_CA_list(ssl);
  if (issuers == nullptr) return 1;
  for (const auto& own : layer->own_) {
    // Only certificates allowed for TLS client use are offered.
    if (X509_check_purpose(own.certificate, X509_PURPOSE_SSL_CLIENT, 0) != 1) continue;
    if (!layer->LeadsToIssuer(own, issuers)) continue;
    if (SSL_use_certificate(ssl, own.certificate) == 1 && SSL_use_PrivateKey(ssl, own.key) == 1 &&
        SSL_set1_chain(ssl, own.chain) == 1) {
      layer->Trace("tls: client certificate for the server's issuers");
      return 1;
    }
    ERR_clear_error();
  }
  // None fits: the handshake goes on without one, and the server decides.
  return 1;
}

std::unique_ptr<TlsConnection> TlsLayer::tls_open(SocketHandle socket,
                                                  std::wstring_view server_name,
                                                  bool* closed_by_peer,
                                                  const TlsConnection* resume) {
  // closed_by_peer is reset first, so it describes only this attempt.
  if (closed_by_peer != nullptr) *closed_by_peer = false;
  if (context_ == nullptr) return nullptr;
  std::unique_ptr<TlsConnection> connection(
      new TlsConnection(sockets_, socket, settings_.read_timeout));
  connection->ssl_ = SSL_new(context_);
  // On this return the unique_ptr deletes the connection, so nothing is left allocated.
  if (connection->ssl_ == nullptr) return nullptr;
  BIO* bio = BIO_new(bio_method_);
  BIO_set_data(bio, connection.get());
  // The same BIO serves reads and writes, and the SSL now owns it.
  SSL_set_bio(connection->ssl_, bio, bio);
  SSL_set_connect_state(connection->ssl_);
  const std::string host = Narrow(server_name);
  // Server name indication for a host name; an address is not sent.
  if (!host.empty() && !platform::device::net::ParseDottedAddress(host)) {
    SSL_set_tlsext_host_name(connection->ssl_, host.c_str());
  }
  if (resume != nullptr && resume->ssl_ != nullptr) {
    // The session comes with an added reference; SSL_set_session takes its own, so ours is
    // dropped.
    if (SSL_SESSION* session = SSL_get1_session(resume->ssl_)) {
      SSL_set_session(connection->ssl_, session);
      SSL_SESSION_free(session);
    }
  }
  // The queue is cleared so that a failure message holds only this handshake's errors.
  ERR_clear_error();
  if (SSL_connect(connection->ssl_) != 1) {
    // A time-out is reported ahead of a peer close, and both ahead of OpenSSL's error queue.
    std::string reason = connection->timed_out_  ? "no answer within the time-out"
                         : connection->peer_eof_ ? "the server closed the connection"
                                                 : OpenSslErrors();
    ERR_clear_error();
    Trace("tls: handshake failed: " + reason);
    if (closed_by_peer != nullptr) *closed_by_peer = connection->peer_eof_;
    return nullptr;
  }
  Trace("tls: " + connection->Description() + (connection->resumed() ? ", session resumed" : ""));
  return connection;
}

void TlsLayer::tls_close(std::unique_ptr<TlsConnection>& connection) {
  if (!connection) return;
  // close_notify is sent only while none of the BIO flags says the socket has ended or failed.
  if (connection->ssl_ != nullptr && !connection->peer_eof_ && !connection->socket_error_ &&
      !connection->timed_out_) {
    // close_notify, without waiting for the peer's.
    ERR_clear_error();
    SSL_shutdown(connection->ssl_);
    ERR_clear_error();
  }
  // Destroying the connection frees the SSL and its BIO; the socket itself is not closed here.
  connection.reset();
}

bool TlsLayer::tls_send(TlsConnection* connection, const void* bytes, std::size_t length) {
  if (connection == nullptr || connection->ssl_ == nullptr) return false;
  const auto* next = static_cast<const char*>(bytes);
  // SSL_write_ex may report fewer bytes than asked, so the loop resumes after what was written
  // until everything is sent.
  while (length > 0) {
    ERR_clear_error();
    std::size_t written = 0;
    if (SSL_write_ex(connection->ssl_, next, length, &written) != 1) {
      Trace("tls: send failed: " + OpenSslErrors());
      return false;
    }
    next += written;
    length -= written;
  }
  return true;
}

// Returns the bytes read, 0 once the data has ended, or -1 for a missing connection, a time-out or
// a failure; the BIO flags set during SSL_read_ex decide between the cases.
long TlsLayer::tls_recv(TlsConnection* connection, void* buffer, std::size_t size) {
  if (connection == nullptr || connection->ssl_ == nullptr) return -1;
  // ended_ is sticky: after the peer's close_notify or an unclean close, every later call returns
  // 0 at once.
  if (connection->ended_) return 0;
  if (size == 0) return 0;
  ERR_clear_error();
  std::size_t got = 0;
  const int result = SSL_read_ex(connection->ssl_, buffer, size, &got);
  if (result == 1) return static_cast<long>(got);
  const int error = SSL_get_error(connection->ssl_, result);
  // The peer's close_notify marks a clean end.
  if (error == SSL_ERROR_ZERO_RETURN) {
    connection->ended_ = true;
    return 0;
  }
  if (connection->timed_out_) {
    ERR_clear_error();
    Trace("tls: no data within the time-out");
    return -1;
  }
  if (connection->peer_eof_ && !connection->socket_error_) {
    // The peer closed without close_notify.  The data ends here; the fetch
    // knows from the size whether it ended short.
    ERR_clear_error();
    connection->ended_ = true;
    connection->unclean_end_ = true;
    Trace("tls: the server closed without close_notify");
    return 0;
  }
  Trace("tls: receive failed: " + OpenSslErrors());
  return -1;
}

bool TlsLayer::tls_check_chain(X509* certificate, STACK_OF(X509) * untrusted,
                               std::string* reason) const {
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  // X509_STORE_CTX_free does nothing on null, so one cleanup serves both failures.
  if (context == nullptr || X509_STORE_CTX_init(context, roots_, certificate, untrusted) != 1) {
    X509_STORE_CTX_free(context);
    *reason = "cannot build the chain";
    return false;
  }
  X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context);
  // Validity dates are checked against Now(), which may be the settings' wall clock.
  X509_VERIFY_PARAM_set_time(parameters, Now());
  // Server authentication, or either server-gated identifier; no revocation.
  X509_STORE_CTX_set_purpose(context, X509_PURPOSE_SSL_SERVER);
  const bool ok = X509_verify_cert(context) == 1;
  // The reason is OpenSSL's text for the verification error, such as an expired certificate or an
  // unknown issuer.
  if (!ok) *reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context));
  X509_STORE_CTX_free(context);
  ERR_clear_error();
  return ok;
}

bool TlsLayer::tls_verify_server(const TlsConnection& control, std::wstring_view server_name) {
  // The certificate is borrowed from the SSL, and nothing here frees it.
  X509* certificate = control.peer_certificate();
  if (certificate == nullptr) {
    Trace("tls: server rejected: it showed no certificate");
    return false;
  }
  std::string reason;
  // The peer's chain serves only as untrusted intermediates; trust has to come from roots_.
  if (!tls_check_chain(certificate, SSL_get_peer_cert_chain(control.ssl_), &reason)) {
    Trace("tls: server rejected: " + reason);
    return false;
  }
  const std::string host = Narrow(server_name);
  if (!MatchServerName(certificate, host)) {
    Trace("tls: server rejected: its certificate is not for " + host);
    return false;
  }
  return true;
}

bool TlsLayer::MatchServerName(X509* certificate, std::string_view server_name) {
  if (certificate == nullptr || server_name.empty()) return false;
  if (const auto address = platform::device::net::ParseDottedAddress(server_name)) {
    std::uint8_t bytes[4];
    platform::device::net::AddressBytes(*address, bytes);
    if (HasIpEntry(certificate, bytes)) return true;
    const auto display = DisplayName(certificate);
    return display && EqualsIgnoringCase(*display, server_name);
  }
  std::vector<std::string> names = DnsNames(certificate);
  if (names.empty()) {
    if (auto display = DisplayName(certificate)) names.push_back(*display);
  }
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return EqualsIgnoringCase(name, server_name) || tls_match_wildcard(server_name, name);
  });
}

// Example: *.example.com gives rest as .example.com. ftp.example.com leaves the label ftp and
// matches; a.b.example.com leaves a.b, which holds a dot, and example.com is too short, so neither
// of those matches.
bool TlsLayer::tls_match_wildcard(std::string_view server_name, std::string_view pattern) {
  if (pattern.size() < 3 || pattern.substr(0, 2) != "*.") return false;
  const std::string_view rest = pattern.substr(1);  // ".example.com"
  if (rest.find('*') != std::string_view::npos || rest.size() < 2) return false;
  if (server_name.size() <= rest.size()) return false;
  const std::string_view label = server_name.substr(0, server_name.size() - rest.size());
  if (label.find('.') != std::string_view::npos) return false;
  return EqualsIgnoringCase(server_name.substr(label.size()), rest);
}

}  // namespace client::core
