// Temporary files beside a file that is about to be written: created
// exclusively under a unique, unpredictable name, so no other process can
// plant a file or a link there first, and renamed over the real name only
// once they are complete.
#pragma once

#include <string>

namespace platform::desktop {

struct TempFile {
  int fd = -1;  // open for writing; -1 when the file could not be created
  std::string path;
};

// Creates "<target>.XXXXXX" with the permissions an ordinary new file gets
// (0666 less the umask), not mkstemp's 0600, since the file ends up as
// `target`.  The caller closes `fd`.
TempFile CreateTempBeside(const std::string& target);

}  // namespace platform::desktop
