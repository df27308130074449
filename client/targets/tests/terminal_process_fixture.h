// A simulated terminal in a temporary folder and a client build run on it
// as a process, the way the agent starts it; optionally a package served
// by pyftpdlib on 127.0.0.1 (FTP_SERVER_SCRIPT) with the terminal's agent
// settings and response file pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/net/tests/net_test_support.h"
#include "client/targets/tests/agent_settings.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/tests/temp_folder.h"
#include "platform/device/terminal/text.h"

namespace client::targets::testing {

struct PackageFile {
  std::string name;
  int type;
  std::string bytes;
};

class TerminalProcessFixture : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return temp_.path() / "terminal"; }

  std::unique_ptr<platform::device::terminal::Terminal> Open() {
    std::string error;
    auto device = platform::device::terminal::Terminal::Open(folder(), &error);
    EXPECT_TRUE(device) << error;
    return device;
  }

  // Runs `program` with the launch line `options` handed over as one
  // argument, as the agent does; its output.
  std::string Run(const std::string& program, const std::string& options) {
    const std::string command = "ROMLIFT_TERMINAL='" + folder().string() + "' '" + program + "' '" +
                                options + "' >'" + (temp_.path() / "out").string() + "' 2>&1";
    std::system(command.c_str());
    return client::core::testing::ReadBytes(temp_.path() / "out");
  }

  std::vector<platform::device::terminal::Event> Events() { return Open()->events().ReadAll(); }

  // Every event, for a failure's message.
  std::string AllEvents() {
    std::string out;
    for (const auto& event : Events()) out += event.source + " " + event.text + "\n";
    return out;
  }

  std::optional<std::string> DeviceFile(const std::wstring& path) {
    return Open()->files().ReadFile(path, 1 << 26);
  }

  // Serves `files` as package PKG ("term", "pw"); the server's port and the
  // package's response file.
  void ServePackage(const std::vector<PackageFile>& files, std::string* port,
                    std::string* response) {
    const auto root = temp_.path() / "server";
    std::filesystem::create_directories(root / "pkgs" / "PKG");
    response->clear();
    for (const auto& file : files) {
      client::core::testing::WriteBytes(root / "pkgs" / "PKG" / file.name, file.bytes);
      *response += "-t" + std::to_string(file.type) + " -f" + file.name + " -s" +
                   std::to_string(file.bytes.size()) + "\r\n";
    }
    const char* script = std::getenv("FTP_SERVER_SCRIPT");
    ASSERT_NE(script, nullptr);
    server_ = std::make_unique<client::core::testing::ServerProcess>(std::vector<std::string>{
        "/usr/bin/python3", script, "--root", root.string(), "--port-file",
        (temp_.path() / "port").string(), "--user", "term", "--password", "pw"});
    *port = server_->WaitForPortFile(temp_.path() / "port");
    ASSERT_FALSE(port->empty());
  }

  // Points the terminal's agent settings at the served package and writes
  // its response file.
  void PointAtPackage(const std::string& port, const std::string& response) {
    auto device = Open();
    ASSERT_TRUE(device);
    PointAgentAtPackage(*device, port, response);
  }

  platform::device::terminal::testing::TempFolder temp_;
  std::unique_ptr<client::core::testing::ServerProcess> server_;
};

}  // namespace client::targets::testing
