#include "platform/device/terminal/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/text.h"

extern char** environ;

namespace platform::device::terminal {
namespace fs = std::filesystem;

namespace {

// The list file is shared by every process of the terminal: an exclusive
// lock on it serialises their edits.
class ListLock {
 public:
  explicit ListLock(const fs::path& file) : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_EX);
    }
  }
  ~ListLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;
  bool locked() const { return fd_ >= 0; }

 private:
  int fd_;
};

bool Alive(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

struct ListLine {
  pid_t pid;
  std::string exe_file;  // UTF-8
};

std::vector<ListLine> ReadList(const fs::path& file) {
  std::vector<ListLine> lines;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long pid = 0;
    std::string name;
    if (fields >> pid && std::getline(fields >> std::ws, name) && pid > 0) {
      lines.push_back({static_cast<pid_t>(pid), name});
    }
  }
  return lines;
}

bool WriteList(const fs::path& file, const std::vector<ListLine>& lines) {
  std::ofstream out(file, std::ios::trunc);
  for (const auto& line : lines) {
    out << line.pid << ' ' << line.exe_file << '\n';
  }
  return static_cast<bool>(out.flush());
}

std::string FileNameOf(std::wstring_view program) {
  std::size_t cut = program.find_last_of(L"\\/");
  return ToUtf8(cut == std::wstring_view::npos ? program : program.substr(cut + 1));
}

class SpawnedProcess final : public Process {
 public:
  SpawnedProcess(pid_t pid, std::string program, const EventLog& events,
                 std::function<void(pid_t)> forget)
      : pid_(pid), program_(std::move(program)), events_(events), forget_(std::move(forget)) {}
  ~SpawnedProcess() override {
    if (!waited_) {
      // A program nobody waits for runs on; its zombie is reaped here so
      // the host's process table does not fill.
      Wait();
    }
  }

  std::optional<std::uint32_t> Wait() override {
    if (waited_) {
      return exit_code_;
    }
    int status = 0;
    pid_t done;
    do {
      done = ::waitpid(pid_, &status, 0);
    } while (done < 0 && errno == EINTR);
    waited_ = true;
    forget_(pid_);
    if (done == pid_ && WIFEXITED(status)) {
      exit_code_ = static_cast<std::uint32_t>(WEXITSTATUS(status));
      events_.Append("process", "exit " + program_ + " " + std::to_string(*exit_code_));
    } else {
      events_.Append("process", "killed " + program_);
    }
    return exit_code_;
  }

 private:
  pid_t pid_;
  std::string program_;
  const EventLog& events_;
  std::function<void(pid_t)> forget_;
  bool waited_ = false;
  std::optional<std::uint32_t> exit_code_;
};

}  // namespace

TerminalProcesses::TerminalProcesses(fs::path terminal_folder, const FileSystem& files,
                                     const EventLog& events)
    : list_file_(terminal_folder / "processes.txt"),
      terminal_folder_(std::move(terminal_folder)),
      files_(files),
      events_(events) {}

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
  std::vector<char*> argv;
  for (auto& text : argv_text) {
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);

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
  if (::posix_spawn(&pid, host->c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
    events_.Append("process", "cannot start " + shown);
    return nullptr;
  }
  events_.Append("process", "start " + shown);
  std::wstring exe_file = FromUtf8(FileNameOf(program));
  AddEntry(pid, exe_file);
  return std::make_unique<SpawnedProcess>(pid, ToUtf8(program), events_,
                                          [this](pid_t done) { RemoveEntry(done); });
}

std::optional<std::vector<ProcessEntry>> TerminalProcesses::Snapshot() const {
  ListLock lock(list_file_.string() + ".lock");
  if (!lock.locked()) {
    return std::nullopt;
  }
  std::vector<ProcessEntry> entries;
  std::vector<ListLine> alive;
  for (const auto& line : ReadList(list_file_)) {
    if (Alive(line.pid)) {
      alive.push_back(line);
      entries.push_back({static_cast<std::uint32_t>(line.pid), FromUtf8(line.exe_file)});
    }
  }
  WriteList(list_file_, alive);
  return entries;
}

bool TerminalProcesses::RegisterSelf(std::wstring_view exe_file) const {
  return AddEntry(::getpid(), exe_file);
}

bool TerminalProcesses::AddEntry(pid_t pid, std::wstring_view exe_file) const {
  ListLock lock(list_file_.string() + ".lock");
  if (!lock.locked()) {
    return false;
  }
  auto lines = ReadList(list_file_);
  std::erase_if(lines, [&](const ListLine& line) { return line.pid == pid || !Alive(line.pid); });
  lines.push_back({pid, ToUtf8(exe_file)});
  return WriteList(list_file_, lines);
}

void TerminalProcesses::RemoveEntry(pid_t pid) const {
  ListLock lock(list_file_.string() + ".lock");
  auto lines = ReadList(list_file_);
  std::erase_if(lines, [&](const ListLine& line) { return line.pid == pid; });
  WriteList(list_file_, lines);
}

}  // namespace platform::device::terminal
