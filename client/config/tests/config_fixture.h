// A simulated terminal made fresh for each test, with the agent's key of the
// default profile and a response file for package PKG.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/config/config.h"
#include "client/config/trace.h"
#include "client/targets/reference_profile.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/tests/temp_folder.h"

namespace client::core::testing {

namespace terminal = platform::device::terminal;

class TerminalFixture : public ::testing::Test {
 protected:
  // Each test gets its own terminal folder under a new temporary folder; a failed ASSERT here ends
  // the test before its body runs, so no test body sees a null device_.
  void SetUp() override {
    folder_ = temp_.path() / "terminal";
    std::string error;
    ASSERT_TRUE(terminal::Terminal::Create(folder_, terminal::DeviceProfile::Default(), &error))
        << error;
    device_ = terminal::Terminal::Open(folder_, &error);
    ASSERT_TRUE(device_) << error;
    // One entry of type 0, name nk.bin and size 1234; tests that write no response text rely on it
    // for bufferSize 1234 and an entry count of one.
    WriteFile(L"\\windows\\PKG.txt", "-t0 -fnk.bin -s1234\r\n");
  }

  void WriteFile(std::wstring_view path, std::string_view bytes) {
    ASSERT_TRUE(device_->files().WriteFile(path, bytes));
  }

  void MergeRegistry(std::string_view text) {
    std::string error;
    ASSERT_TRUE(device_->registry().Merge(text, &error)) << error;
  }

  // Each call writes into the same state_ and passes trace_ and an empty prepare callback.
  int Load(std::wstring_view command_line) {
    ConfigEnvironment environment{device_->files(), device_->registry(), &trace_, {}};
    return LoadConfig(command_line, environment, state_, targets::kReference);
  }

  terminal::testing::TempFolder temp_;
  std::filesystem::path folder_;
  std::unique_ptr<terminal::Terminal> device_;
  ClientState state_;
  MemoryTrace trace_;
};

// Header line of the agent key; tests append value lines to it.
constexpr const char* kAgent = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELTRAK]\n";

}  // namespace client::core::testing
