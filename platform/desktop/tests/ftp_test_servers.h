// Real FTP servers for tests, each on 127.0.0.1 and a free port, stopped
// when the object goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace platform::desktop::testing {

// pyftpdlib with the users of ftp_test_server.py; `homeSubdir` makes the
// users log in below `root` instead of at it.
class PyFtpServer {
 public:
  // `storeLog`, when given, receives a line per stored file, in arrival
  // order: its path relative to `root`, a blank, and "a" (ASCII) or "i"
  // (binary) for the transfer type.  `loginLog`, when given, receives
  // "login USER" per successful login.  `faults` are further options of
  // ftp_test_server.py ("--refuse-store", "3", ...).
  explicit PyFtpServer(const std::filesystem::path& root, const std::string& homeSubdir = "",
                       const std::filesystem::path& storeLog = {},
                       const std::filesystem::path& loginLog = {},
                       const std::vector<std::string>& faults = {});
  ~PyFtpServer();
  PyFtpServer(const PyFtpServer&) = delete;
  PyFtpServer& operator=(const PyFtpServer&) = delete;

  bool Running() const { return port_ != 0; }
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// vsftpd with anonymous users that may make folders and store files below
// `root`/pub (the folder anonymous users see as "/pub").  Needs root.
class VsftpdServer {
 public:
  VsftpdServer(const std::filesystem::path& root, const std::filesystem::path& workFolder);
  ~VsftpdServer();
  VsftpdServer(const VsftpdServer&) = delete;
  VsftpdServer& operator=(const VsftpdServer&) = delete;

  bool Running() const { return port_ != 0; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Why it could not be started, for a skip message.
  const std::string& Problem() const { return problem_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string problem_;
};

}  // namespace platform::desktop::testing
