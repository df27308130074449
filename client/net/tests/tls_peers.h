// TLS peers for the tests: a certificate family written as PEM files, a
// terminal's certificate stores filled from it, OpenSSL's own s_server with
// its interactive commands, and vsftpd serving FTP over TLS.
// Every server listens on 127.0.0.1 on a free port and is killed (by its
// process id) when its object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "client/net/tests/net_test_support.h"
#include "platform/device/terminal/tests/test_certificates.h"

namespace client::core::testing {

// A CA, a server certificate for 127.0.0.1 and "localhost" (server
// authentication), and a client CA with a client certificate for the FTP
// user "terminal7", all as PEM files in `folder`:
//   ca.pem, server.pem, server.key, client-ca.pem, client.pem, client.key
struct TestPki {
  explicit TestPki(const std::filesystem::path& folder);
  std::filesystem::path folder;
  platform::device::terminal::testing::TestCa ca;
  platform::device::terminal::testing::TestCa client_ca;
  std::filesystem::path Path(const std::string& name) const { return folder / name; }
  // Writes a certificate of `ca` and its key as NAME.pem and NAME.key.
  void WriteIssued(const std::string& name,
                   const platform::device::terminal::testing::TestCa& issuer,
                   const platform::device::terminal::testing::CertSpec& spec) const;
};

// openssl s_server with its standard input on a pipe, so a test types its
// commands ("R" renegotiate, "k" key update, "q" close with close_notify) and
// data lines; its output goes to a log file.
class SServer {
 public:
  SServer(const std::filesystem::path& folder, const std::vector<std::string>& arguments);
  ~SServer();
  SServer(const SServer&) = delete;
  SServer& operator=(const SServer&) = delete;
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  void Type(const std::string& text);
  // Waits for `text` in the server's output; false when it is not there
  // after `timeout_ms`.
  bool WaitForOutput(const std::string& text, int timeout_ms = kServerStartBoundMs) const;
  std::string Output() const;
  void Kill();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::uint16_t port_ = 0;
  bool ready_ = false;
  std::filesystem::path log_;
};

// vsftpd with anonymous log-in over TLS only, serving `root` (its user
// "ftp" is kept inside it: remote paths start at `root`).  With a client
// CA it asks for a client certificate naming that CA's issuers and refuses
// a client without one.
struct VsftpdTlsOptions {
  std::filesystem::path certificate;
  std::filesystem::path key;
  std::filesystem::path client_ca;  // empty: no client certificate asked for
};
class VsftpdTls {
 public:
  VsftpdTls(const std::filesystem::path& root, const std::filesystem::path& work,
            const VsftpdTlsOptions& options);
  ~VsftpdTls();
  VsftpdTls(const VsftpdTls&) = delete;
  VsftpdTls& operator=(const VsftpdTls&) = delete;
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  bool ready_ = false;
};

}  // namespace client::core::testing
