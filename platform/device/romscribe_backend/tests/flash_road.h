// What the tests of the flash road share: programs run as processes, files
// of bytes, test images, and a simulated terminal with the staged flash
// library, whose flash and event log the tests read back.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/device/hardware/machine.h"
#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/terminal.h"

extern char** environ;

namespace platform::device::flash_road {

using Bytes = std::vector<std::uint8_t>;

// The first flash bank's kernel address.
constexpr std::uint32_t kBank0 = 0x9C000000;

// The platform drivers the library unloads before it writes.  The display
// settings come with the default profile, as on every terminal made with
// romlift-terminal.
constexpr const char* kUnloadedDrivers =
    "[HKEY_LOCAL_MACHINE\\Drivers\\Active\\40]\n"
    "\"Name\"=\"SPI1:\"\n"
    "\"Hnd\"=dword:00004000\n"
    "[HKEY_LOCAL_MACHINE\\Drivers\\Active\\41]\n"
    "\"Name\"=\"DSK1:\"\n"
    "\"Hnd\"=dword:00004100\n";

inline std::string Env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? value : "";
}

// Runs a program with an argument vector (no shell), its standard output to
// `stdout_file` and its standard error to `stderr_file` (the test's own when
// empty); the exit status, or -1.
inline int RunProgram(const std::vector<std::string>& args,
                      const std::filesystem::path& stdout_file = "/dev/null",
                      const std::filesystem::path& stderr_file = "") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  if (!stderr_file.empty())
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

inline Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

inline void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Runs and noise, so the record text has repeats and literals.
inline Bytes Random(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i)
    bytes[i] = (i / 512) % 3 == 0 ? 0x20 : static_cast<std::uint8_t>(rng());
  return bytes;
}

// Makes a terminal in `folder` with the default profile and the drivers the
// library unloads, and stages the flash library ROMSCRIBE_DLL names as its
// RomScribe.dll.
inline void NewTerminalWithLibrary(const std::filesystem::path& folder) {
  auto profile = terminal::DeviceProfile::Default();
  profile.registry += kUnloadedDrivers;
  std::string error;
  EXPECT_TRUE(terminal::Terminal::Create(folder, profile, &error)) << error;
  auto device = terminal::Terminal::Open(folder, &error);
  ASSERT_NE(device, nullptr) << error;
  const auto dll = device->files().Resolve(L"\\Windows\\RomScribe.dll");
  ASSERT_TRUE(dll.has_value());
  std::filesystem::create_directories(dll->parent_path());
  std::filesystem::copy_file(Env("ROMSCRIBE_DLL"), *dll,
                             std::filesystem::copy_options::overwrite_existing);
}

// `n` bytes of the terminal's first bank from the kernel address `address`
// (cached or not).
inline Bytes FlashAt(const std::filesystem::path& folder, std::uint32_t address, std::size_t n) {
  hardware::Machine machine(hardware::Machine::HardwareFolder(folder));
  const auto all = machine.flash(0).contents();
  const std::uint32_t offset = (address & ~hardware::kUncachedBit) - kBank0;
  return {all.begin() + offset, all.begin() + offset + n};
}

inline bool HasEvent(const std::filesystem::path& folder, const std::string& source,
                     const std::string& text) {
  for (const auto& event : terminal::EventLog(folder / "events.log").ReadAll())
    if (event.source == source && event.text == text) return true;
  return false;
}

}  // namespace platform::device::flash_road
