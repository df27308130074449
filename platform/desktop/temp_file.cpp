#include "platform/desktop/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace platform::desktop {

namespace {

// The process's umask, read without changing it (changing it, even
// briefly, would race with other threads creating files).
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
  }
  return 022;
}

}  // namespace

TempFile CreateTempBeside(const std::string& target) {
  TempFile file;
  file.path = target + ".XXXXXX";
  file.fd = ::mkostemp(file.path.data(), O_CLOEXEC);
  if (file.fd < 0) {
    file.path.clear();
    return file;
  }
  ::fchmod(file.fd, 0666 & ~CurrentUmask());
  return file;
}

}  // namespace platform::desktop
