/*
 * Starts a child directly with posix_spawn, sends its standard input and output to /dev/null, then
 * blocks in waitpid until it ends. The wait status is turned into a ProcessResult. SpawnActions
 * owns the file-actions object and frees it on every return.
 */
#include "platform/desktop/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/posix_io.h"

extern char** environ;

namespace platform::desktop {

namespace {

// Owns the spawn attribute objects so every exit path releases them.
class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

}  // namespace

ProcessResult RunHidden(const std::vector<std::string>& argv) {
  ProcessResult result;
  if (argv.empty() || argv.front().empty()) {
    // With no program path nothing is spawned, and the result reports ENOENT.
    result.startError = ENOENT;
    return result;
  }
  SpawnActions actions;
  if (!actions.ok() ||
      posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) !=
          0 ||
      posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0) !=
          0) {
    // Any failure while preparing the redirections is reported as ENOMEM, whatever the actual
    // cause.
    result.startError = ENOMEM;
    return result;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // posix_spawn takes non-const char pointers; the strings in `argv` outlive the call.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t child = 0;
  if (const int error = posix_spawn(&child, args[0], actions.get(), nullptr, args.data(), environ);
      error != 0) {
    result.startError = error;
    return result;
  }
  int wstatus = 0;
  // When the wait fails, exitCode stays -1 even though the child was started.
  if (common::RetryOnEintr([&] { return waitpid(child, &wstatus, 0); }) < 0) {
    result.startError = errno;
    return result;
  }
  if (WIFEXITED(wstatus)) {
    result.exitCode = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    // Example: a child ended by signal 9 reports 137.
    result.exitCode = 128 + WTERMSIG(wstatus);
  }
  return result;
}

}  // namespace platform::desktop
