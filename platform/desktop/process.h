// Child processes of the desktop tools (the bitmap converter, the archive
// tool).  A child is started from an argument vector, never through a
// shell, so a path with blanks, quotes or shell characters stays one
// argument and cannot change what runs.
#pragma once

#include <string>
#include <vector>

namespace platform::desktop {

struct ProcessResult {
  // The child's exit code; 128 + the signal number when a signal ended it;
  // -1 when it could not be started.
  int exitCode = -1;
  // Why the start failed (an errno value), 0 when it started.
  int startError = 0;
};

// Starts argv[0] (a path, not looked up on PATH) with `argv`, the builder's
// environment and current folder, standard input and output on /dev/null
// (the child runs hidden; its standard error stays the builder's), and
// waits for it without a time limit.
ProcessResult RunHidden(const std::vector<std::string>& argv);

}  // namespace platform::desktop
