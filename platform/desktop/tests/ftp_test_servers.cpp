#include "platform/desktop/tests/ftp_test_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace platform::desktop::testing {
namespace {

std::filesystem::path SourceDir() {
  const char* dir = std::getenv("ROMLIFT_SOURCE_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::current_path();
}

pid_t Spawn(const std::vector<std::string>& argv, int stdoutFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// The greeting of whatever answers on 127.0.0.1:`port`, or "" when nothing
// answers (within a second).
std::string Greeting(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string greeting;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    timeval wait{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char line[128];
    const ssize_t got = recv(fd, line, sizeof line, 0);
    if (got > 0) greeting.assign(line, static_cast<std::size_t>(got));
  }
  close(fd);
  return greeting;
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

// How long a server may take to be ready: only a guard against one that
// hangs, since each wait also ends when the server does.
constexpr int kStartBoundMs = 120000;

}  // namespace

PyFtpServer::PyFtpServer(const std::filesystem::path& root, const std::string& homeSubdir,
                         const std::filesystem::path& storeLog,
                         const std::filesystem::path& loginLog,
                         const std::vector<std::string>& faults) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return;
  std::vector<std::string> argv = {
      "/usr/bin/python3", (SourceDir() / "platform/desktop/tests/ftp_test_server.py").string(),
      "--root", root.string()};
  if (!homeSubdir.empty()) {
    argv.push_back("--home-subdir");
    argv.push_back(homeSubdir);
  }
  if (!storeLog.empty()) {
    argv.push_back("--store-log");
    argv.push_back(storeLog.string());
  }
  if (!loginLog.empty()) {
    argv.push_back("--login-log");
    argv.push_back(loginLog.string());
  }
  argv.insert(argv.end(), faults.begin(), faults.end());
  pid_ = Spawn(argv, pipe_fds[1]);
  close(pipe_fds[1]);
  std::string line;
  pollfd wait_for{pipe_fds[0], POLLIN, 0};
  // The line comes once the server listens, and the pipe ends if the server
  // does; the bound only guards against a server that hangs, far beyond a
  // start of the interpreter on a busy machine.
  while (pid_ > 0 && line.find('\n') == std::string::npos &&
         poll(&wait_for, 1, kStartBoundMs) > 0) {
    char buffer[64];
    const ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipe_fds[0]);
  if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
}

PyFtpServer::~PyFtpServer() { Stop(pid_); }

VsftpdServer::VsftpdServer(const std::filesystem::path& root,
                           const std::filesystem::path& workFolder) {
  if (geteuid() != 0) {
    problem_ = "vsftpd needs root";
    return;
  }
  if (!std::filesystem::exists("/usr/sbin/vsftpd")) {
    problem_ = "vsftpd is not installed";
    return;
  }
  namespace fs = std::filesystem;
  // vsftpd refuses an anonymous root the anonymous user can write to; the
  // writable folder is one level down.
  fs::create_directories(root / "pub");
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root / "pub", fs::perms::all);
  const fs::path empty = workFolder / "vsftpd-empty";
  fs::create_directories(empty);
  // The free port may be taken by another test before vsftpd binds it;
  // vsftpd then ends at once.  Ready is when vsftpd itself greets on the
  // port; otherwise it starts again on another one.
  for (int start = 0; start < 5; ++start) {
    port_ = FreePort();
    const fs::path config = workFolder / "vsftpd.conf";
    std::ofstream(config) << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\n"
                          << "listen_port=" << port_ << "\n"
                          << "background=NO\nseccomp_sandbox=NO\n"
                          // Each session in the host's namespaces: making a
                          // network namespace per session holds a greeting
                          // for seconds on a busy machine.
                          << "isolate=NO\nisolate_network=NO\n"
                          << "secure_chroot_dir=" << empty.string() << "\n"
                          << "anonymous_enable=YES\nlocal_enable=NO\nno_anon_password=YES\n"
                          << "anon_root=" << root.string() << "\n"
                          << "write_enable=YES\nanon_upload_enable=YES\n"
                          << "anon_mkdir_write_enable=YES\nanon_other_write_enable=YES\n"
                          << "anon_umask=022\n"
                          << "pasv_enable=YES\nport_enable=YES\nconnect_from_port_20=NO\n"
                          << "pasv_address=127.0.0.1\npasv_addr_resolve=NO\n"
                          << "xferlog_enable=NO\nvsftpd_log_file="
                          << (workFolder / "vsftpd.log").string()
                          << "\nhide_ids=YES\nuse_localtime=NO\n";
    pid_ = Spawn({"/usr/sbin/vsftpd", config.string()}, -1);
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartBoundMs);
    while (pid_ > 0 && std::chrono::steady_clock::now() < give_up) {
      if (Greeting(port_).find("vsFTPd") != std::string::npos) return;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Stop(pid_);
    pid_ = -1;
  }
  problem_ = "vsftpd did not start";
  port_ = 0;
}

VsftpdServer::~VsftpdServer() { Stop(pid_); }

}  // namespace platform::desktop::testing
