// rlift-f: the update client of the reference terminal.  For now it loads its
// configuration on the simulated terminal and lists the partitions it would
// apply; the update job follows.
//
// The terminal folder comes from ROMLIFT_TERMINAL; the command line is the
// package's launch line (every "-" in it is an option).  The 32-bit exit code
// is also written to the terminal's event log, since a Linux exit status
// keeps only its low 8 bits.
#include <cstdio>
#include <string>
#include <vector>

#include "client/core/command_line.h"
#include "client/core/config.h"
#include "client/core/trace.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/text.h"

namespace {

namespace core = client::core;
namespace terminal = platform::device::terminal;

constexpr const char* kVersion = "0.93";

int Exit(const terminal::Terminal& device, int code) {
  device.events().Append("rlift", "exit " + std::to_string(code));
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  auto folder = terminal::Terminal::FolderFromEnvironment();
  auto device = terminal::Terminal::Open(folder, &error);
  if (!device) {
    std::fprintf(stderr, "rlift-f: %s (set %s to a terminal folder)\n", error.c_str(),
                 terminal::Terminal::kFolderVariable);
    return -1;
  }
  std::vector<std::string> words(argv + 1, argv + argc);
  std::wstring command_line = core::JoinArguments(words);

  core::FileTrace trace(device->DebugLogPath());
  trace.Format("RomLift Version %s\r\n", kVersion);
  core::ClientState state;
  core::ConfigEnvironment environment{device->files(), device->registry(), &trace, {}};
  int result = core::LoadConfig(command_line, environment, state);
  if (result != core::kOk) {
    char text[64];
    std::snprintf(text, sizeof text, "Config error [%d]", result);
    device->events().Append("rlift", std::string("messagebox \"RLIFT v") + kVersion + "\" \"" + text + "\"");
    std::fprintf(stderr, "%s\n", text);
    return Exit(*device, -1);
  }

  std::printf("%s mode, %zu partitions%s\n", state.networkMode ? "network" : "local", state.entryCount,
              state.garSize != 0 ? " (GAR archive first)" : "");
  if (state.networkMode) {
    std::printf("server %s, folder %s\n", terminal::ToUtf8(state.serverAddress).c_str(),
                terminal::ToUtf8(state.downloadDir).c_str());
  }
  for (std::size_t i = 0; i < state.entryCount; ++i) {
    const auto& entry = state.entries[i];
    std::printf("%2zu  type %2d  %10d bytes  %s\n", i, entry.type, entry.size,
                terminal::ToUtf8(entry.name).c_str());
  }
  std::printf("flash buffer %u bytes (type %d)\n", state.bufferSize, state.bufferType);
  return Exit(*device, 0);
}
