// rlm: without switches the desktop package builder, with switches its
// batch mode (see batch.h).  Batch mode never creates the window's
// application object, so it runs without a display.
#include <csignal>
#include <string>
#include <vector>

#include "builder/gui/main_window.h"
#include "builder/rlm/batch.h"

int main(int argc, char** argv) {
  // A file that passes the size limit must fail its write and report it,
  // not end the builder before it can clean up and say so.
  std::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // The first argument decides: a switch starts batch mode, anything else
  // (or nothing) the window.
  const bool windowStart = arguments.empty() || arguments.front().empty() ||
                           arguments.front().front() != '-';
  builder::gui::StartupMessages startupMessages;
  builder::rlm::GuiStart gui;
  gui.run = builder::gui::RunGui;
  if (windowStart) gui.startupMessages = &startupMessages;
  return builder::rlm::Main(arguments, gui);
}
