#include "client/net/tests/net_test_support.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace client::core::testing {

void RecordingStatus::SetStatusLines(std::optional<std::wstring_view> line1,
                                     std::optional<std::wstring_view> line2) {
  std::lock_guard lock(mutex_);
  if (line1) line1_.emplace_back(*line1);
  if (line2) line2_.emplace_back(*line2);
}

std::vector<std::wstring> RecordingStatus::Lines(int which) const {
  std::lock_guard lock(mutex_);
  return which == 1 ? line1_ : line2_;
}

int BindLoopback(int type, std::uint16_t* port) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

std::uint16_t FreePort(bool udp) {
  std::uint16_t port = 0;
  ::close(BindLoopback(udp ? SOCK_DGRAM : SOCK_STREAM, &port));
  return port;
}

std::string Greeting(std::uint16_t port) {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string greeting;
  if (::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    timeval wait{1, 0};
    ::setsockopt(probe, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char line[128];
    const ssize_t got = ::recv(probe, line, sizeof line, 0);
    if (got > 0) greeting.assign(line, static_cast<std::size_t>(got));
  }
  ::close(probe);
  return greeting;
}

ServerProcess::ServerProcess(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const auto& word : argv) pointers.push_back(const_cast<char*>(word.c_str()));
  pointers.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ) == 0) pid_ = pid;
}

ServerProcess::~ServerProcess() { Stop(); }

void ServerProcess::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

std::string WaitForFile(const std::filesystem::path& path, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    std::ifstream in(path);
    std::string line;
    if (in && std::getline(in, line) && !line.empty()) return line;
    ::usleep(20000);
  }
  return "";
}

namespace {

// Every test process keeps its scratch folders under one folder of its own,
// which goes when the process ends with its tests passed (a failed run keeps
// it to look at).  Without this each run left its servers' files in the
// temporary folder, tens of gigabytes after a few full test runs.
class ProcessScratch {
 public:
  ProcessScratch()
      : owner_(::getpid()),
        root_(std::filesystem::temp_directory_path() / ("romlift-net-" + std::to_string(owner_))) {}
  ProcessScratch(const ProcessScratch&) = delete;
  ProcessScratch& operator=(const ProcessScratch&) = delete;
  ~ProcessScratch() {
    // A forked child that exits normally runs this too: the folder is the
    // parent's.
    if (::getpid() != owner_) return;
    if (!::testing::UnitTest::GetInstance()->Passed()) return;
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  const std::filesystem::path& Root() const { return root_; }

 private:
  pid_t owner_;
  std::filesystem::path root_;
};

const std::filesystem::path& ProcessScratchRoot() {
  static ProcessScratch scratch;
  return scratch.Root();
}

}  // namespace

std::filesystem::path MakeTempFolder(const std::string& name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string test = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "net";
  for (char& c : test) {
    if (c == '/') c = '_';
  }
  const auto folder = ProcessScratchRoot() / test / name;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string PatternBytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(x >> 24);
  }
  return bytes;
}

std::vector<std::string>& ScriptedLines() {
  static std::vector<std::string> lines;
  return lines;
}

std::mutex& ScriptedLinesMutex() {
  static std::mutex mutex;
  return mutex;
}

void ScriptedPeer::Session::Send(const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string ScriptedPeer::Session::ReadLine() {
  for (;;) {
    const auto lf = pending_.find('\n');
    if (lf != std::string::npos) {
      std::string line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::lock_guard lock(ScriptedLinesMutex());
      ScriptedLines().push_back(line);
      return line;
    }
    char buffer[1024];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return "";
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

ScriptedPeer::ScriptedPeer(Script script) {
  {
    std::lock_guard lock(ScriptedLinesMutex());
    ScriptedLines().clear();
  }
  listener_ = BindLoopback(SOCK_STREAM, &port_);
  ::listen(listener_, 4);
  thread_ = std::thread([this, script = std::move(script)] {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    session_fd_ = fd;
    Session session(fd);
    script(session);
    // Exchanged before the close, so the destructor never shuts a reused
    // descriptor.
    if (session_fd_.exchange(-1) >= 0) ::close(fd);
  });
}

ScriptedPeer::~ScriptedPeer() {
  // Wakes an accept that never got its connection.
  ::shutdown(listener_, SHUT_RDWR);
  // Ends a script that still waits for a client that is gone or idle.
  if (const int fd = session_fd_.exchange(-1); fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd);
  }
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

std::vector<std::string> ScriptedPeer::received() {
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(ScriptedLinesMutex());
  return ScriptedLines();
}

}  // namespace client::core::testing
