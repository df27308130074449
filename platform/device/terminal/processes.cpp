/*
 * Starts device programs as host executables through posix_spawn and follows each one as a
 * SpawnedProcess until it is reaped. Start resolves the device path through the terminal's file
 * system and checks that it is an executable regular file. It then builds argv and an environment
 * in which the terminal folder variable is replaced, spawns the program, logs the start and enters
 * the child's pid in the folder process table under its file name. Reaping happens once, from
 * Wait, WaitFor, Terminate or the destructor: it sets waited_, removes the table entry and logs
 * either the exit code or a kill.
 */
#include "platform/device/terminal/processes.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>

#include "common/posix_io.h"
#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/process_table.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/text.h"

// The calling process's environment, read when Start builds each child's environment.
extern char** environ;

namespace platform::device::terminal {
namespace fs = std::filesystem;

namespace {

// Owns one child pid until it is reaped, with its own FolderProcessTable on the terminal's table
// folder so that reaping can drop the child's entry.
class SpawnedProcess final : public Process {
 public:
  SpawnedProcess(pid_t pid, std::string program, const EventLog& events, fs::path table_folder)
      : pid_(pid), program_(std::move(program)), events_(events), table_(std::move(table_folder)) {}
  // Wait has no time limit, so destroying an unwaited process blocks until the program ends.
  ~SpawnedProcess() override {
    if (!waited_) {
      // A program nobody waits for runs on; its zombie is reaped here so
      // the host's process table does not fill.
      Wait();
    }
  }

  // A repeated call returns the stored result without calling waitpid again. The first call
  // blocks, and a failing waitpid goes to Reaped, which records a kill and no code.
  std::optional<std::uint32_t> Wait() override {
    if (waited_) {
      return exit_code_;
    }
    int status = 0;
    const pid_t done = common::RetryOnEintr([&] { return ::waitpid(pid_, &status, 0); });
    Reaped(done, status);
    return exit_code_;
  }

  // Polls with WNOHANG and sleeps 1, 2, 4, … ms, capped at 50 and never past the deadline. For
  // example, a 10 ms limit sleeps 1, 2, 4 and then 3 ms before it returns false. With a zero limit
  // it polls once.
  bool WaitFor(std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    while (!waited_) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      // A result of 0 means the child still runs. EINTR is retried on the next round, and any
      // other failure counts as the end and is logged as killed.
      if (done == pid_ || (done < 0 && errno != EINTR)) {
        Reaped(done, status);
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return true;
  }

  // The "terminate" line is logged before Wait reaps the child, so it precedes the "killed" line
  // that Reaped writes.
  void Terminate() override {
    if (!waited_) {
      ::kill(pid_, SIGKILL);
      events_.Append("process", "terminate " + program_);
      Wait();
    }
  }

 private:
  // The entry is removed whether Start entered the child or the child registered itself. Death by
  // a signal or a failed waitpid leaves exit_code_ empty.
  void Reaped(pid_t done, int status) {
    waited_ = true;
    table_.Remove(static_cast<std::uint32_t>(pid_));
    if (done == pid_ && WIFEXITED(status)) {
      exit_code_ = static_cast<std::uint32_t>(WEXITSTATUS(status));
      events_.Append("process", "exit " + program_ + " " + std::to_string(*exit_code_));
    } else {
      events_.Append("process", "killed " + program_);
    }
  }

  pid_t pid_;
  std::string program_;
  const EventLog& events_;
  FolderProcessTable table_;
  bool waited_ = false;
  std::optional<std::uint32_t> exit_code_;
};

}  // namespace

TerminalProcesses::TerminalProcesses(fs::path terminal_folder, const FileSystem& files,
                                     const EventLog& events)
    : terminal_folder_(std::move(terminal_folder)), files_(files), events_(events) {}

// shown exists only for log lines, while argv[0] is the resolved host path and not the device
// path.
std::unique_ptr<Process> TerminalProcesses::Start(std::wstring_view program,
                                                  const std::vector<std::wstring>& arguments) {
  std::string shown = ToUtf8(program);
  for (const auto& argument : arguments) {
    shown += " " + ToUtf8(argument);
  }
  auto host = files_.Resolve(program);
  std::error_code ec;
  if (!host || !fs::is_regular_file(*host, ec) || ::access(host->c_str(), X_OK) != 0) {
    events_.Append("process", "cannot start " + shown);
    return nullptr;
  }
  std::vector<std::string> argv_text{host->string()};
  for (const auto& argument : arguments) {
    argv_text.push_back(ToUtf8(argument));
  }
  // argv and envp point into argv_text and env_text, which must stay unchanged until posix_spawn
  // has run.
  std::vector<char*> argv;
  for (auto& text : argv_text) {
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);

  // Every variable that begins with "NAME=" for the terminal folder variable is dropped and one
  // naming this terminal is appended, so the child sees exactly one such variable.
  std::vector<std::string> env_text;
  std::string variable = std::string(Terminal::kFolderVariable) + "=";
  for (char** entry = environ; *entry; ++entry) {
    if (std::string_view(*entry).rfind(variable, 0) != 0) {
      env_text.emplace_back(*entry);
    }
  }
  env_text.push_back(variable + terminal_folder_.string());
  std::vector<char*> envp;
  for (auto& text : env_text) {
    envp.push_back(text.data());
  }
  envp.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn reports failure through its return value, not through errno.
  if (::posix_spawn(&pid, host->c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
    events_.Append("process", "cannot start " + shown);
    return nullptr;
  }
  events_.Append("process", "start " + shown);
  // A client build enters itself with its window; until then, or for any
  // other program, its file name stands here.
  const std::size_t slash = program.find_last_of(L"\\/");
  // Both separators are accepted: for example "\Windows\rlift-f.exe" and "dir/rlift-f.exe" both
  // give "rlift-f.exe".
  const std::wstring exe(slash == std::wstring_view::npos ? program : program.substr(slash + 1));
  FolderProcessTable table(FolderProcessTable::OfTerminal(terminal_folder_));
  // Enter never replaces an entry, so one the child already wrote for itself stays. A failed write
  // is ignored.
  table.Enter(static_cast<std::uint32_t>(pid), exe);
  // The local table never registered or claimed, so its destruction removes nothing; the
  // SpawnedProcess opens its own table on the same folder.
  return std::make_unique<SpawnedProcess>(pid, ToUtf8(program), events_, table.folder());
}

}  // namespace platform::device::terminal
