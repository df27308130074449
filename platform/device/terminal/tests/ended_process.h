// A host process id that belonged to a process which has ended: what a
// client that crashed leaves in the terminal's process table.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>

extern char** environ;

namespace platform::device::terminal::testing {

// 0 when no process could be started.
inline std::uint32_t EndedProcess() {
  pid_t pid = 0;
  char name[] = "true";
  char* argv[] = {name, nullptr};
  if (::posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) != 0) {
    return 0;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<std::uint32_t>(pid);
}

}  // namespace platform::device::terminal::testing
