// rlm: without switches the desktop package builder, with switches its
// batch mode (see batch.h).
#include <csignal>
#include <string>
#include <vector>

#include "builder/rlm/batch.h"

int main(int argc, char** argv) {
  // A file that passes the size limit must fail its write and report it,
  // not end the builder before it can clean up and say so.
  std::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return builder::rlm::Main(arguments);
}
