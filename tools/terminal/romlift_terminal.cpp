// romlift-terminal: makes a simulated terminal folder and shows what happened
// on it.
//
//   romlift-terminal create [--profile FILE] [--server HOST[:PORT]] [--user NAME]
//                           [--package-dir DIR] [--library FILE | --no-library] [FOLDER]
//   romlift-terminal events [FOLDER]
//   romlift-terminal set-password [--allow-empty] [FOLDER]
//   romlift-terminal default-profile
//   romlift-terminal add-cert FOLDER root CA.pem
//   romlift-terminal add-cert FOLDER my CERT.pem KEY.pem
//
// FOLDER defaults to ROMLIFT_TERMINAL (else ~/.romlift/terminal).  A new
// terminal gets its flash banks, erased, and the flash library of this build
// in \Windows (or the one named), so the client and romscribe-flash write its
// flash at once.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "client/config/config.h"
#include "client/config/password.h"
#include "platform/device/hardware/machine.h"
#include "platform/device/terminal/cert_stores.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/text.h"

namespace {

namespace hardware = platform::device::hardware;
namespace terminal = platform::device::terminal;

int Usage() {
  std::fprintf(stderr,
               "usage: romlift-terminal create [--profile FILE] [--server HOST[:PORT]] [--user NAME]\n"
               "                               [--package-dir DIR] [--library FILE | --no-library] [FOLDER]\n"
               "       romlift-terminal events [FOLDER]\n"
               "       romlift-terminal set-password [--allow-empty] [FOLDER]\n"
               "              (asks at a terminal without echo; else reads one line of standard input)\n"
               "       romlift-terminal default-profile\n"
               "       romlift-terminal add-cert FOLDER root CA.pem\n"
               "       romlift-terminal add-cert FOLDER my CERT.pem KEY.pem\n");
  return 2;
}

std::filesystem::path FolderArgument(const std::vector<std::string>& rest) {
  return rest.empty() ? terminal::Terminal::FolderFromEnvironment() : std::filesystem::path(rest[0]);
}

// The flash library this build made, found beside the tool's own build
// folder; empty when the tool runs from elsewhere.
std::filesystem::path BuildLibrary() {
  std::error_code ec;
  const std::filesystem::path library(ROMLIFT_BUILD_LIBRARY);
  return std::filesystem::is_regular_file(library, ec) ? library : std::filesystem::path();
}

std::optional<std::string> ReadWhole(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int Create(std::vector<std::string> args) {
  terminal::DeviceProfile profile = terminal::DeviceProfile::Default();
  std::optional<std::string> server;
  std::optional<std::string> user;
  std::optional<std::string> package_dir;
  std::optional<std::string> library;
  bool no_library = false;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--no-library") {
      no_library = true;
    } else if (arg.starts_with("--") && !has_value) {
      return Usage();
    } else if (arg == "--profile") {
      const std::string& file = args[++i];
      auto text = ReadWhole(file);
      if (!text) {
        std::fprintf(stderr, "romlift-terminal: cannot read %s\n", file.c_str());
        return 1;
      }
      std::string error;
      auto parsed = terminal::DeviceProfile::Parse(*text, &error);
      if (!parsed) {
        std::fprintf(stderr, "romlift-terminal: %s: %s\n", file.c_str(), error.c_str());
        return 1;
      }
      profile = std::move(*parsed);
    } else if (arg == "--server") {
      server = args[++i];
    } else if (arg == "--user") {
      user = args[++i];
    } else if (arg == "--package-dir") {
      package_dir = args[++i];
    } else if (arg == "--library") {
      library = args[++i];
    } else if (arg.starts_with("--")) {
      return Usage();
    } else {
      rest.push_back(arg);
    }
  }
  if (rest.size() > 1 || (library && no_library)) {
    return Usage();
  }
  std::string host;
  std::string port;
  if (server) {
    const auto colon = server->rfind(':');
    host = server->substr(0, colon);
    port = colon == std::string::npos ? "" : server->substr(colon + 1);
    if (host.empty() || (colon != std::string::npos &&
                         (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
                          std::stoul(port) == 0 || std::stoul(port) > 65535))) {
      std::fprintf(stderr, "romlift-terminal: --server takes HOST or HOST:PORT (a port from 1 to 65535), not %s\n",
                   server->c_str());
      return 2;
    }
  }
  std::optional<std::string> library_bytes;
  std::string library_source;
  if (!no_library) {
    library_source = library ? *library : BuildLibrary().string();
    if (!library_source.empty()) {
      library_bytes = ReadWhole(library_source);
      if (!library_bytes) {
        std::fprintf(stderr, "romlift-terminal: cannot read the flash library %s\n", library_source.c_str());
        return 1;
      }
    }
  }
  auto folder = FolderArgument(rest);
  std::string error;
  if (!terminal::Terminal::Create(folder, profile, &error)) {
    std::fprintf(stderr, "romlift-terminal: %s\n", error.c_str());
    return 1;
  }
  // The terminal comes with its flash, erased as from the factory, so that
  // its first update writes only what it flashes.
  if (!hardware::Machine::MakeFlashFiles(hardware::Machine::HardwareFolder(folder),
                                         hardware::HardwareProfile::ForBoard(hardware::BoardKind::kB),
                                         &error)) {
    std::fprintf(stderr, "romlift-terminal: %s\n", error.c_str());
    return 1;
  }
  auto device = terminal::Terminal::Open(folder, &error);
  if (!device) {
    std::fprintf(stderr, "romlift-terminal: %s\n", error.c_str());
    return 1;
  }
  const std::wstring agent(client::core::kAgentKey);
  bool saved = true;
  if (server) {
    saved = saved && device->registry().SetString(agent, L"SERVERIP", terminal::FromUtf8(host));
    if (!port.empty()) {
      saved = saved && device->registry().SetString(agent, L"FTPPORT", terminal::FromUtf8(port));
    }
  }
  if (user) {
    saved = saved && device->registry().SetString(agent, L"FTPUSER", terminal::FromUtf8(*user));
  }
  if (package_dir) {
    saved = saved && device->registry().SetString(agent, L"PACKAGEDIR", terminal::FromUtf8(*package_dir));
  }
  if (!saved) {
    std::fprintf(stderr, "romlift-terminal: cannot save the registry\n");
    return 1;
  }
  if (library_bytes && !device->files().WriteFile(L"\\Windows\\RomScribe.dll", *library_bytes)) {
    std::fprintf(stderr, "romlift-terminal: cannot stage the flash library\n");
    return 1;
  }
  std::printf("terminal created in %s\n", folder.c_str());
  if (library_bytes) {
    std::printf("flash library: %s staged as \\Windows\\RomScribe.dll\n", library_source.c_str());
  } else {
    std::printf("flash library: a placeholder in \\Windows\\RomScribe.dll (put a RomScribe.dll there to flash)\n");
  }
  return 0;
}

std::unique_ptr<terminal::Terminal> OpenTerminal(const std::vector<std::string>& args) {
  std::string error;
  auto device = terminal::Terminal::Open(FolderArgument(args), &error);
  if (!device) {
    std::fprintf(stderr, "romlift-terminal: %s\n", error.c_str());
  }
  return device;
}

int Events(const std::vector<std::string>& args) {
  if (args.size() > 1) {
    return Usage();
  }
  auto device = OpenTerminal(args);
  if (!device) {
    return 1;
  }
  for (const auto& event : device->events().ReadAll()) {
    std::printf("%6llu  %-6s %s\n", static_cast<unsigned long long>(event.position), event.source.c_str(),
                event.text.c_str());
  }
  return 0;
}

// Stores the agent's FTP password in its scrambled form, as the agent does,
// so the plain text is in neither the registry file nor the shell history.
// Reads one line from a terminal with its echo off.
std::optional<std::string> AskWithoutEcho(const char* prompt) {
  // Echo goes off before the prompt shows, so nothing typed after it is
  // flushed or echoed.
  termios saved{};
  const bool restore = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  std::string line;
  const bool read = static_cast<bool>(std::getline(std::cin, line));
  if (restore) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  }
  if (!read) {
    return std::nullopt;
  }
  return line;
}

int SetPassword(std::vector<std::string> args) {
  bool allow_empty = false;
  if (!args.empty() && args[0] == "--allow-empty") {
    allow_empty = true;
    args.erase(args.begin());
  }
  if (args.size() > 1) {
    return Usage();
  }
  auto device = OpenTerminal(args);
  if (!device) {
    return 1;
  }
  std::string line;
  if (isatty(STDIN_FILENO)) {
    auto first = AskWithoutEcho("The agent's FTP password: ");
    auto again = first ? AskWithoutEcho("The same again: ") : std::nullopt;
    if (!first || !again) {
      std::fprintf(stderr, "romlift-terminal: no password given\n");
      return 1;
    }
    if (*first != *again) {
      std::fprintf(stderr, "romlift-terminal: the two passwords differ; nothing was changed\n");
      return 1;
    }
    line = *first;
  } else {
    std::getline(std::cin, line);
  }
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  if (line.empty() && !allow_empty) {
    std::fprintf(stderr,
                 "romlift-terminal: the password is empty; nothing was changed "
                 "(set-password --allow-empty stores an empty one)\n");
    return 1;
  }
  std::wstring password = terminal::FromUtf8(line);
  // The stored form holds 29 characters: marker, selector and 13 bytes.
  constexpr std::size_t kMaxScrambled = 13;
  if (password.size() > kMaxScrambled) {
    std::fprintf(stderr, "romlift-terminal: a password holds at most %zu characters\n", kMaxScrambled);
    return 1;
  }
  for (wchar_t c : password) {
    if (c > 0xFF || c < 0x20) {
      std::fprintf(stderr, "romlift-terminal: the password must be printable Latin-1 text\n");
      return 1;
    }
  }
  std::random_device random;
  auto selector = static_cast<std::uint8_t>(random());
  if (!device->registry().SetString(client::core::kAgentKey, L"FTPPASSWORD",
                                    client::core::ScramblePassword(password, selector))) {
    std::fprintf(stderr, "romlift-terminal: cannot save the registry\n");
    return 1;
  }
  return 0;
}

// Puts a CA certificate into the terminal's Root store, or a certificate
// with its key into MY, as an administrator would install them.
int AddCert(const std::vector<std::string>& args) {
  const bool root = args.size() == 3 && args[1] == "root";
  const bool my = args.size() == 4 && args[1] == "my";
  if (!root && !my) {
    return Usage();
  }
  auto device = OpenTerminal({args[0]});
  if (!device) {
    return 1;
  }
  terminal::CertificateStores stores(device->folder());
  std::string error;
  if (root ? !stores.AddRoot(args[2], &error) : !stores.AddMy(args[2], args[3], &error)) {
    std::fprintf(stderr, "romlift-terminal: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return Usage();
  }
  std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "create") {
    return Create(args);
  }
  if (command == "events") {
    return Events(args);
  }
  if (command == "set-password") {
    return SetPassword(args);
  }
  if (command == "add-cert") {
    return AddCert(args);
  }
  if (command == "default-profile" && args.empty()) {
    auto profile = terminal::DeviceProfile::Default();
    std::printf("%s[registry]\n%s", profile.ToText().c_str(), profile.registry.c_str());
    return 0;
  }
  return Usage();
}
