// Helpers of the network tests: recording stand-ins for the status screen and
// message boxes, a server process started and stopped by a test, and a
// scripted FTP peer for the replies no real server sends on cue.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/net/ftp_control.h"
#include "client/net/ftp_transfer.h"

namespace client::core::testing {

class RecordingStatus final : public TransferStatus {
 public:
  void SetStatusLines(std::optional<std::wstring_view> line1,
                      std::optional<std::wstring_view> line2) override;
  std::vector<std::wstring> Lines(int which) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::wstring> line1_;
  std::vector<std::wstring> line2_;
};

class RecordingBoxes final : public MessageBoxes {
 public:
  void ShowMessageBox(std::wstring_view text) override { shown.emplace_back(text); }
  std::vector<std::wstring> shown;
};

// A socket of the given type (SOCK_STREAM, SOCK_DGRAM) bound to 127.0.0.1 on
// a port the system chose, written to *port.
int BindLoopback(int type, std::uint16_t* port);

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t FreePort(bool udp = false);

// The greeting of whatever answers on 127.0.0.1:`port`, or "" when nothing
// answers (within a second).  A server started on a FreePort() is ready when
// its own greeting comes from there: another test may have taken the port
// first, and the server then ends at once.
std::string Greeting(std::uint16_t port);

// How long a test waits at most for a server it started to be ready.  The
// wait ends as soon as the server is ready or has ended; the bound only
// guards against a server that hangs, so it is far beyond any start-up on a
// busy machine (interpreters and their modules load slowly there).
constexpr int kServerStartBoundMs = 120000;

// Waits for `ready` while the process `*pid` runs: true once it holds; false
// after kServerStartBoundMs, or with `*pid` set to -1 when the process ended
// first (a server whose port another test took).
bool ReadyBeforeEnding(pid_t* pid, const std::function<bool()>& ready);

// A TCP port that refuses every connection for as long as the object
// lives: bound on every local address and never listening, so that no other
// test can take it meanwhile (a FreePort() can be taken before the test
// connects, and the connection then reaches someone else's server).
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A child process that the test owns: started from an argv (no shell) and
// killed by its process id when the object goes.
class ServerProcess {
 public:
  explicit ServerProcess(const std::vector<std::string>& argv);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  bool running() const { return pid_ > 0; }
  void Stop();
  // The first line of the port file the server writes once it listens;
  // "" (and the server gone) when it ended without writing it, or after
  // kServerStartBoundMs.
  std::string WaitForPortFile(const std::filesystem::path& path);

 private:
  pid_t pid_ = -1;
};

// vsftpd serving `root` read-only to its anonymous user (any password) on
// 127.0.0.1, its FTP protocol logged to `log`, its own files in `work`.  Run
// as the test's own user it cannot change its root: absolute paths are the
// host's.  It is started on a free port and is ready when it greets there;
// when another test took the port first it ends, and starts again on another.
// vsftpd keeps a process of its own for each session: the server runs in a
// process group of its own and goes with all its sessions, so that none
// outlives the test holding its output open.
struct ReadOnlyVsftpd {
  ReadOnlyVsftpd() = default;
  ReadOnlyVsftpd(const ReadOnlyVsftpd&) = delete;
  ReadOnlyVsftpd& operator=(const ReadOnlyVsftpd&) = delete;
  ReadOnlyVsftpd(ReadOnlyVsftpd&& other) noexcept;
  ~ReadOnlyVsftpd();
  pid_t group = -1;
  std::uint16_t port = 0;  // 0 (and a test failure) when it never greeted
};
ReadOnlyVsftpd StartReadOnlyVsftpd(const std::filesystem::path& root,
                                   const std::filesystem::path& work,
                                   const std::filesystem::path& log);

// Polls `done` until it holds; false when it still does not after
// kServerStartBoundMs.  For what a server process writes when it gets round
// to it, such as the last lines of its log once the client has gone.
bool EventuallyTrue(const std::function<bool()>& done);

// A fresh folder below the test's temporary directory.
std::filesystem::path MakeTempFolder(const std::string& name);
void WriteBytes(const std::filesystem::path& path, const std::string& bytes);
std::string ReadBytes(const std::filesystem::path& path);
// Bytes that differ from position to position, so a misplaced block shows.
std::string PatternBytes(std::size_t size, std::uint32_t seed = 1);

// A peer on 127.0.0.1 that plays one control connection from a script
// running on its own thread.
class ScriptedPeer {
 public:
  class Session {
   public:
    explicit Session(int fd) : fd_(fd) {}
    void Send(const std::string& text);
    // One line without its CR LF; "" when the connection ended.
    std::string ReadLine();
    int fd() const { return fd_; }

   private:
    int fd_;
    std::string pending_;
  };
  using Script = std::function<void(Session&)>;

  explicit ScriptedPeer(Script script);
  ~ScriptedPeer();
  std::uint16_t port() const { return port_; }
  // The lines the client sent, in order; waits for the script to end, so
  // call it once the client has closed its connection.
  std::vector<std::string> received();

 private:
  int listener_ = -1;
  std::atomic<int> session_fd_{-1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  friend class Session;
};

// The lines every Session of this process read (for the scripted peers).
std::vector<std::string>& ScriptedLines();
std::mutex& ScriptedLinesMutex();

}  // namespace client::core::testing
