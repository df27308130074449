#include "client/net/tests/tls_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "client/net/tests/net_test_support.h"

extern char** environ;

namespace client::core::testing {

namespace certs = platform::device::terminal::testing;

namespace {

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts argv with its standard input from `input_fd` (or /dev/null) and
// its output into `log`.
pid_t Spawn(const std::vector<std::string>& argv, int input_fd, const std::filesystem::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, input_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> pointers;
  for (const auto& word : argv) pointers.push_back(const_cast<char*>(word.c_str()));
  pointers.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void KillProcess(pid_t* pid) {
  if (*pid > 0) {
    ::kill(*pid, SIGKILL);
    int status = 0;
    ::waitpid(*pid, &status, 0);
    *pid = -1;
  }
}

}  // namespace

TestPki::TestPki(const std::filesystem::path& where)
    : folder(where),
      ca(certs::TestCa::Make("Test Root CA")),
      client_ca(certs::TestCa::Make("Terminal Client CA")) {
  std::filesystem::create_directories(folder);
  certs::WritePem(Path("ca.pem"), certs::CertPem(ca.cert.get()));
  certs::WritePem(Path("client-ca.pem"), certs::CertPem(client_ca.cert.get()));
  certs::CertSpec server;
  server.common_name = "ftp server";
  server.dns_names = {"localhost"};
  server.ip_addresses = {"127.0.0.1"};
  server.usages = {certs::kServerAuth};
  WriteIssued("server", ca, server);
  certs::CertSpec client;
  client.common_name = "terminal7";
  client.usages = {certs::kClientAuth};
  WriteIssued("client", client_ca, client);
}

void TestPki::WriteIssued(const std::string& name, const certs::TestCa& issuer,
                          const certs::CertSpec& spec) const {
  auto [cert, key] = issuer.Issue(spec);
  certs::WritePem(Path(name + ".pem"), certs::CertPem(cert.get()));
  certs::WritePem(Path(name + ".key"), certs::KeyPem(key.get()));
  std::filesystem::permissions(Path(name + ".key"), std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write);
}

SServer::SServer(const std::filesystem::path& folder, const std::vector<std::string>& arguments) {
  std::filesystem::create_directories(folder);
  log_ = folder / "s_server.log";
  // The free port may be taken by another test before s_server binds it;
  // s_server then ends, and starts again on another one.
  for (int start = 0; start < 5 && !ready_; ++start) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    port_ = FreePort();
    // Unbuffered, so the test sees each line s_server prints as it prints it.
    std::vector<std::string> argv = {"/usr/bin/stdbuf",  "-o0",
                                     "/usr/bin/openssl", "s_server",
                                     "-accept",          "127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_ = Spawn(argv, pipe_fds[0], log_);
    ::close(pipe_fds[0]);
    if (input_ >= 0) ::close(input_);
    input_ = pipe_fds[1];
    if (pid_ <= 0) return;
    // s_server says ACCEPT once it listens; a probe connection would be
    // taken as the test's client.
    ready_ = ReadyBeforeEnding(&pid_, [&] { return Output().find("ACCEPT") != std::string::npos; });
    if (!ready_) KillProcess(&pid_);
  }
}

SServer::~SServer() {
  Kill();
  if (input_ >= 0) ::close(input_);
}

void SServer::Type(const std::string& text) {
  const char* next = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(input_, next, left);
    if (written <= 0) return;
    next += written;
    left -= static_cast<std::size_t>(written);
  }
}

bool SServer::WaitForOutput(const std::string& text, int timeout_ms) const {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (Output().find(text) != std::string::npos) return true;
    ::usleep(10000);
  }
  return false;
}

std::string SServer::Output() const { return ReadAll(log_); }

void SServer::Kill() { KillProcess(&pid_); }

VsftpdTls::VsftpdTls(const std::filesystem::path& root, const std::filesystem::path& work,
                     const VsftpdTlsOptions& options) {
  std::filesystem::create_directories(work / "empty");
  // Ready when vsftpd itself greets on its port (the greeting comes before
  // AUTH TLS); when another test took the port first, vsftpd ends and starts
  // again on another one.
  for (int start = 0; start < 5 && !ready_; ++start) {
    port_ = FreePort();
    std::ofstream conf(work / "vsftpd.conf");
    conf << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port_
         << "\nbackground=NO\nanonymous_enable=YES\nno_anon_password=NO\n"
            "anon_root="
         << root.string()
         << "\nlocal_enable=NO\nwrite_enable=NO\npasv_enable=YES\nport_enable=YES\nconnect_from_"
            "port_20=NO\n"
            // Each session in the host's namespaces: making and removing a
            // network namespace per session held a greeting for seconds on
            // a busy machine, and a retry's session for longer than a test.
            "isolate=NO\nisolate_network=NO\n"
            "seccomp_sandbox=NO\nsyslog_enable=NO\nxferlog_enable=YES\ndual_log_enable=NO\nlog_ftp_"
            "protocol=YES\nvsftpd_log_file="
         << (work / "vsftpd.log").string() << "\nsecure_chroot_dir=" << (work / "empty").string()
         << "\nssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\nforce_anon_data_ssl="
            "YES\n"
            "require_ssl_reuse=YES\nssl_ciphers=HIGH\nrsa_cert_file="
         << options.certificate.string() << "\nrsa_private_key_file=" << options.key.string()
         << "\n";
    if (!options.client_ca.empty()) {
      conf << "ca_certs_file=" << options.client_ca.string()
           << "\nrequire_cert=YES\nvalidate_cert=YES\n";
    }
    conf.close();
    pid_ = Spawn({"/usr/sbin/vsftpd", (work / "vsftpd.conf").string()}, -1, work / "vsftpd.out");
    ready_ = ReadyBeforeEnding(&pid_,
                               [&] { return Greeting(port_).find("vsFTPd") != std::string::npos; });
    if (!ready_) KillProcess(&pid_);
  }
}

VsftpdTls::~VsftpdTls() { KillProcess(&pid_); }

}  // namespace client::core::testing
