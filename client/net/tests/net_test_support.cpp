/*
 * Supplies what the network tests share: loopback sockets and ports, a probe for a server's
 * greeting, child servers spawned without a shell and killed with SIGKILL, a read-only vsftpd in
 * its own process group, polling waits bounded by kServerStartBoundMs, per-test scratch folders
 * and a scripted control-connection peer on its own thread. ReadyBeforeEnding is the common wait:
 * WaitForPortFile and StartReadOnlyVsftpd both poll through it, and it tells them when their child
 * has already exited. Each line a ScriptedPeer::Session reads goes into the process-wide
 * ScriptedLines list under ScriptedLinesMutex. A new ScriptedPeer clears that list, so only one
 * peer's lines are meaningful at a time.
 */
#include "client/net/tests/net_test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

extern char** environ;

namespace client::core::testing {

void RecordingStatus::SetStatusLines(std::optional<std::wstring_view> line1,
                                     std::optional<std::wstring_view> line2) {
  // The mutex lets SetStatusLines and Lines run on different threads; a nullopt leaves its list
  // untouched, so the two lists can differ in length.
  std::lock_guard lock(mutex_);
  if (line1) line1_.emplace_back(*line1);
  if (line2) line2_.emplace_back(*line2);
}

std::vector<std::wstring> RecordingStatus::Lines(int which) const {
  std::lock_guard lock(mutex_);
  // Any value other than 1 selects the second line's list; the vector is returned by value, a
  // snapshot taken under the lock.
  return which == 1 ? line1_ : line2_;
}

int BindLoopback(int type, std::uint16_t* port) {
  const int fd = ::socket(AF_INET, type, 0);
  // Value-initialized, so sin_port is 0 and bind lets the system choose a free port, which
  // getsockname then reads back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  // The caller owns the returned descriptor and must close it.
  return fd;
}

std::uint16_t FreePort(bool udp) {
  std::uint16_t port = 0;
  ::close(BindLoopback(udp ? SOCK_DGRAM : SOCK_STREAM, &port));
  return port;
}

std::string Greeting(std::uint16_t port) {
  // SOCK_CLOEXEC keeps the probe out of any server posix_spawn starts while it is open.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string greeting;
  if (::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    // A one-second receive time-out bounds the wait when something accepts but never writes; recv
    // then fails and the greeting stays empty.
    timeval wait{1, 0};
    ::setsockopt(probe, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // Only the first receive is kept, at most 128 bytes: a greeting split over several segments
    // yields only its start, enough to find a server's name.
    char line[128];
    const ssize_t got = ::recv(probe, line, sizeof line, 0);
    if (got > 0) greeting.assign(line, static_cast<std::size_t>(got));
  }
  ::close(probe);
  return greeting;
}

bool ReadyBeforeEnding(pid_t* pid, const std::function<bool()>& ready) {
  // Polls every 20 ms; waited counts only the sleeps, so slow ready() calls stretch the real wait.
  // A *pid already at -1 (failed spawn) ends the loop before it starts.
  for (int waited = 0; *pid > 0 && waited < kServerStartBoundMs; waited += 20) {
    int status = 0;
    // WNOHANG checks for an exit without blocking; reaping here and setting *pid to -1 keeps the
    // owner's destructor from signalling or waiting on an id that may since belong to another
    // process.
    if (::waitpid(*pid, &status, WNOHANG) == *pid) {
      *pid = -1;
      return false;
    }
    if (ready()) return true;
    ::usleep(20000);
  }
  return false;
}

ServerProcess::ServerProcess(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  // The pointers borrow the strings of argv, which outlive the call; posix_spawn does not search
  // PATH, so argv[0] must be a full path.
  for (const auto& word : argv) pointers.push_back(const_cast<char*>(word.c_str()));
  pointers.push_back(nullptr);
  pid_t pid = -1;
  // On failure pid_ stays -1, so running() is false and Stop does nothing.
  if (::posix_spawn(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ) == 0) pid_ = pid;
}

// Stop is a no-op once the child was reaped, whether by an earlier Stop or by ReadyBeforeEnding
// seeing it exit.
ServerProcess::~ServerProcess() { Stop(); }

RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Bound on every local address with port 0 so the system picks the port; the socket never
  // listens, so connections to it are refused while it stays bound.
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port_ = ntohs(address.sin_port);
  }
  // port_ stays 0 when bind or getsockname failed; the check is non-fatal and the test goes on.
  EXPECT_NE(port_, 0) << "no port to refuse connections on";
}

RefusingPort::~RefusingPort() {
  // A failed socket() leaves fd_ at -1, which is not closed.
  if (fd_ >= 0) ::close(fd_);
}

// The moved-from object gets group -1, so its destructor signals nothing and only the new owner
// ends the server.
ReadOnlyVsftpd::ReadOnlyVsftpd(ReadOnlyVsftpd&& other) noexcept
    : group(std::exchange(other.group, -1)), port(other.port) {}

ReadOnlyVsftpd::~ReadOnlyVsftpd() {
  // The group > 0 check keeps a never-started or moved-from server from signalling: kill with -0
  // or -(-1) would reach the test's own group or unrelated processes. A negative id signals the
  // whole group, vsftpd's session processes included, and waitpid reaps the leader, whose pid is
  // the group id.
  if (group > 0) {
    ::kill(-group, SIGKILL);
    int status = 0;
    ::waitpid(group, &status, 0);
  }
}

ReadOnlyVsftpd StartReadOnlyVsftpd(const std::filesystem::path& root,
                                   const std::filesystem::path& work,
                                   const std::filesystem::path& log) {
  namespace fs = std::filesystem;
  // The empty folder is what the config names as secure_chroot_dir.
  fs::create_directories(work / "empty");
  // Sets root's mode outright, replacing whatever it had, so the server's processes can read and
  // list the served tree.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // Up to five starts, each on a fresh FreePort, so a start that lost its port to another test
  // ends and the next tries another.
  for (int start = 0; start < 5; ++start) {
    // Declared inside the loop: a failed attempt's object is destroyed at the end of the
    // iteration, killing any group it still holds.
    ReadOnlyVsftpd server;
    server.port = FreePort();
    // The temporary stream is flushed and closed at the end of this statement, so the config with
    // this attempt's port is complete before vsftpd is spawned.
    std::ofstream(work / "vsftpd.conf")
        << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << server.port
        << "\nbackground=NO\nrun_as_launching_user=YES\nanonymous_enable=YES\nno_anon_password="
           "YES\n"
           "anon_root="
        << root.string()
        << "\nlocal_enable=NO\nwrite_enable=NO\npasv_enable=YES\nport_enable=YES\nconnect_from_"
           "port_20=NO\n"
           // Each session in the host's namespaces: making and removing a
           // network namespace per session holds a greeting for seconds on
           // a busy machine.
           "isolate=NO\nisolate_network=NO\n"
           "seccomp_sandbox=NO\nlog_ftp_protocol=YES\nxferlog_enable=YES\ndual_log_enable=NO\n"
           "syslog_enable=NO\nidle_session_timeout=60\ndata_connection_timeout=60\nvsftpd_log_file="
        << log.string() << "\nsecure_chroot_dir=" << (work / "empty").string() << "\n";
    // Must outlive the spawn, since argv points into it.
    const std::string config = (work / "vsftpd.conf").string();
    char* argv[] = {const_cast<char*>("/usr/sbin/vsftpd"), const_cast<char*>(config.c_str()),
                    nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child lead a new group whose id is its own pid, the id the destructor
    // signals.
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, &attributes, argv, environ) == 0) server.group = pid;
    posix_spawnattr_destroy(&attributes);
    // Ready only on vsftpd's own greeting, so another server answering on the port does not count;
    // vsftpd exiting ends the wait early with group set to -1.
    if (ReadyBeforeEnding(&server.group, [&] {
          return Greeting(server.port).find("vsFTPd") != std::string::npos;
        })) {
      return server;
    }
  }
  // After five failed starts the default object carries port 0 and group -1: callers check port,
  // and its destructor does nothing.
  ADD_FAILURE() << "vsftpd did not start";
  return ReadOnlyVsftpd();
}

void ServerProcess::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Resetting pid_ makes later Stop calls and the destructor no-ops.
    pid_ = -1;
  }
}

std::string ServerProcess::WaitForPortFile(const std::filesystem::path& path) {
  std::string line;
  // The server may create the file before writing to it, so a line counts only once it is
  // non-empty; the file is reopened each poll to see the latest contents. If the server exits
  // first, pid_ becomes -1 and running() turns false.
  const bool written = ReadyBeforeEnding(&pid_, [&] {
    std::ifstream in(path);
    return in && std::getline(in, line) && !line.empty();
  });
  return written ? line : "";
}

bool EventuallyTrue(const std::function<bool()>& done) {
  for (int waited = 0; waited < kServerStartBoundMs; waited += 20) {
    if (done()) return true;
    ::usleep(20000);
  }
  // A last check after the bound catches a condition that came true during the final sleep.
  return done();
}

namespace {

// Every test process keeps its scratch folders under one folder of its own,
// which goes when the process ends with its tests passed (a failed run keeps
// it to look at).  Without this each run left its servers' files in the
// temporary folder, tens of gigabytes after a few full test runs.
class ProcessScratch {
 public:
  // The pid in the name keeps concurrent test processes apart; the folder is only named here, and
  // MakeTempFolder creates what lies below it.
  ProcessScratch()
      : owner_(::getpid()),
        root_(std::filesystem::temp_directory_path() / ("romlift-net-" + std::to_string(owner_))) {}
  ProcessScratch(const ProcessScratch&) = delete;
  ProcessScratch& operator=(const ProcessScratch&) = delete;
  ~ProcessScratch() {
    // A forked child that exits normally runs this too: the folder is the
    // parent's.
    if (::getpid() != owner_) return;
    // Passed() is read at static destruction, after all tests of the process have run.
    if (!::testing::UnitTest::GetInstance()->Passed()) return;
    // Errors are swallowed so removal at exit never throws from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  const std::filesystem::path& Root() const { return root_; }

 private:
  pid_t owner_;
  std::filesystem::path root_;
};

const std::filesystem::path& ProcessScratchRoot() {
  // Built on first use and destroyed at normal process exit; every scratch folder of the process
  // shares this one root.
  static ProcessScratch scratch;
  return scratch.Root();
}

}  // namespace

std::filesystem::path MakeTempFolder(const std::string& name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Outside a running test the folders sit under "net".
  std::string test =
      info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "net";
  // Parameterized names contain '/':
  // "Cases/BlockSizeTest.TheFileIsReceivedInBlocksOfTheGivenSize/Default" becomes
  // "Cases_BlockSizeTest.TheFileIsReceivedInBlocksOfTheGivenSize_Default", one folder level.
  for (char& c : test) {
    if (c == '/') c = '_';
  }
  const auto folder = ProcessScratchRoot() / test / name;
  // A folder of the same name left by an earlier call in the same test is removed, so the folder
  // always starts empty.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  // Binary mode writes every byte unchanged, \r and \n included.
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // Reads to the end of the file; a file that cannot be opened gives an empty string.
  text << in.rdbuf();
  return text.str();
}

std::string PatternBytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  // The seed is scrambled once, then each byte takes the top 8 bits of the 32-bit state after a
  // multiply-and-add step that wraps modulo 2^32. The same size and seed always give the same
  // bytes, so a test can rebuild the expected content.
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(x >> 24);
  }
  return bytes;
}

std::vector<std::string>& ScriptedLines() {
  // Function-local statics give the list and its mutex one instance per process, built on first
  // use, so no initialization order between files matters.
  static std::vector<std::string> lines;
  return lines;
}

std::mutex& ScriptedLinesMutex() {
  static std::mutex mutex;
  return mutex;
}

void ScriptedPeer::Session::Send(const std::string& text) {
  // send may take only part of the text, so it loops; MSG_NOSIGNAL turns a write to a closed peer
  // into an error instead of SIGPIPE, and an error or zero ends the send silently, leaving the
  // script to notice at its next ReadLine.
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string ScriptedPeer::Session::ReadLine() {
  for (;;) {
    // Bytes past the first LF stay in pending_ for the next call. Example: pending_ "USER
    // a\r\nPASS b\r\n" returns "USER a" and keeps "PASS b\r\n".
    const auto lf = pending_.find('\n');
    if (lf != std::string::npos) {
      std::string line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      // Only a CR right before the LF is dropped, so bare LF endings work too.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::lock_guard lock(ScriptedLinesMutex());
      // Recorded before returning, so received() has every line the script read.
      ScriptedLines().push_back(line);
      return line;
    }
    char buffer[1024];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // A closed or failed connection returns "" and drops any unterminated partial line; an empty
    // line from the client also returns "", so the two look alike to a script.
    if (n <= 0) return "";
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

ScriptedPeer::ScriptedPeer(Script script) {
  {
    std::lock_guard lock(ScriptedLinesMutex());
    // Clearing here makes received() report only this peer's lines; two peers alive at once would
    // share and mix them.
    ScriptedLines().clear();
  }
  // The listener listens before the constructor returns, so a client may connect through port() at
  // once; only one connection is ever accepted.
  listener_ = BindLoopback(SOCK_STREAM, &port_);
  ::listen(listener_, 4);
  // The thread captures this, so the object must stay in place while it runs; the script is moved
  // into the lambda and lives as long as the thread.
  thread_ = std::thread([this, script = std::move(script)] {
    const int fd = ::accept(listener_, nullptr, nullptr);
    // accept fails once the destructor shuts the listener down, ending the thread without running
    // the script.
    if (fd < 0) return;
    // Published so the destructor can shut the session down while the script blocks in ReadLine.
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
    // The shutdown makes a blocked recv return 0, so the script ends and join returns; the
    // descriptor is closed here because the exchange left the thread's own close skipped.
    if (thread_.joinable()) thread_.join();
    ::close(fd);
  }
  // Reached when no session was published: accept failed, or the thread already closed its socket.
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

std::vector<std::string> ScriptedPeer::received() {
  // Joining first means the script has finished, so the list holds every line it read.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(ScriptedLinesMutex());
  return ScriptedLines();
}

}  // namespace client::core::testing
