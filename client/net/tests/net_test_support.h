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
  void SetStatusLines(std::optional<std::wstring_view> line1, std::optional<std::wstring_view> line2) override;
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

 private:
  pid_t pid_ = -1;
};

// Waits for a file to appear (a server's port file) and returns its first
// line, or "" after the time-out.
std::string WaitForFile(const std::filesystem::path& path, int timeout_ms = 10000);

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
