// rlm: without switches the desktop package builder, with switches its
// batch mode (see batch.h).  Batch mode never creates the window's
// application object, so it runs without a display.
//
// The window lives in a program of its own, rlm-window, beside rlm: batch
// runs (the builder's scripted road, hundreds of packages in a row) then
// never load the window libraries, which would more than double their memory.
// rlm started without switches hands its whole command line over to
// rlm-window, which runs the same start-up with the window attached.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "builder/rlm/batch.h"
#ifdef ROMLIFT_RLM_WINDOW
#include "builder/gui/main_window.h"
#endif

namespace {

#ifndef ROMLIFT_RLM_WINDOW
// Replaces this process with rlm-window from rlm's own folder; returns only
// when that fails, with the exit code to end on.
int StartWindowProgram(char** argv) {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    std::cerr << "rlm: cannot find its own program folder: " << error.message() << '\n';
    return 1;
  }
  const std::string window = (self.parent_path() / "rlm-window").string();
  argv[0] = const_cast<char*>(window.c_str());
  execv(window.c_str(), argv);
  std::cerr << "rlm: cannot start the package builder's window (" << window
            << "): " << std::strerror(errno) << '\n';
  return 1;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // A file that passes the size limit must fail its write and report it,
  // not end the builder before it can clean up and say so.
  std::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // The first argument decides: a switch starts batch mode, anything else
  // (or nothing) the window.
  const bool windowStart =
      arguments.empty() || arguments.front().empty() || arguments.front().front() != '-';
  builder::rlm::GuiStart gui;
#ifdef ROMLIFT_RLM_WINDOW
  builder::gui::StartupMessages startupMessages;
  gui.run = builder::gui::RunGui;
  if (windowStart) gui.startupMessages = &startupMessages;
#else
  if (windowStart) return StartWindowProgram(argv);
#endif
  return builder::rlm::Main(arguments, gui);
}
