// romlift-terminal: makes a simulated terminal folder and shows what happened
// on it.
//
//   romlift-terminal create [--profile FILE] [FOLDER]
//   romlift-terminal events [FOLDER]
//   romlift-terminal set-password [FOLDER]      (reads the password from stdin)
//   romlift-terminal default-profile
//   romlift-terminal add-cert FOLDER root CA.pem
//   romlift-terminal add-cert FOLDER my CERT.pem KEY.pem
//
// FOLDER defaults to ROMLIFT_TERMINAL (else ~/.romlift/terminal).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "client/core/config.h"
#include "client/core/password.h"
#include "platform/device/terminal/cert_stores.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/text.h"

namespace {

namespace terminal = platform::device::terminal;

int Usage() {
  std::fprintf(stderr,
               "usage: romlift-terminal create [--profile FILE] [FOLDER]\n"
               "       romlift-terminal events [FOLDER]\n"
               "       romlift-terminal set-password [FOLDER]   (password on stdin)\n"
               "       romlift-terminal default-profile\n"
               "       romlift-terminal add-cert FOLDER root CA.pem\n"
               "       romlift-terminal add-cert FOLDER my CERT.pem KEY.pem\n");
  return 2;
}

std::filesystem::path FolderArgument(const std::vector<std::string>& rest) {
  return rest.empty() ? terminal::Terminal::FolderFromEnvironment() : std::filesystem::path(rest[0]);
}

int Create(std::vector<std::string> args) {
  terminal::DeviceProfile profile = terminal::DeviceProfile::Default();
  if (args.size() >= 2 && args[0] == "--profile") {
    std::ifstream in(args[1], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "romlift-terminal: cannot read %s\n", args[1].c_str());
      return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    auto parsed = terminal::DeviceProfile::Parse(text.str(), &error);
    if (!parsed) {
      std::fprintf(stderr, "romlift-terminal: %s: %s\n", args[1].c_str(), error.c_str());
      return 1;
    }
    profile = std::move(*parsed);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() > 1) {
    return Usage();
  }
  auto folder = FolderArgument(args);
  std::string error;
  if (!terminal::Terminal::Create(folder, profile, &error)) {
    std::fprintf(stderr, "romlift-terminal: %s\n", error.c_str());
    return 1;
  }
  std::printf("terminal created in %s\n", folder.c_str());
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
int SetPassword(const std::vector<std::string>& args) {
  if (args.size() > 1) {
    return Usage();
  }
  auto device = OpenTerminal(args);
  if (!device) {
    return 1;
  }
  std::string line;
  std::getline(std::cin, line);
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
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
