// Two clients started at the same moment on one terminal: exactly one runs,
// the other ends -1 at once.  Many terminals, each with its pair, start
// together through one gate; the one that runs holds in its connection (a
// server that takes the connection and never greets) until every other has
// ended, so the pairs really overlap.  Then the server goes, and the ones
// that ran end with -811.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/net/tests/net_test_support.h"
#include "client/targets/tests/agent_settings.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/tests/temp_folder.h"

extern char** environ;

namespace client::targets {
namespace {

namespace terminal = platform::device::terminal;

constexpr int kTerminals = 24;

// Starts the client on `folder` behind a gate: a shell that opens the FIFO
// `gate` for reading, which blocks until the test opens it for writing, and
// then becomes the client.  Opening the gate lets every client go at once.
pid_t StartBehindGate(const std::filesystem::path& folder, const std::filesystem::path& gate) {
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!text.starts_with("ROMLIFT_TERMINAL=") && !text.starts_with("ROMLIFT_PERSON="))
      env_text.emplace_back(text);
  }
  env_text.push_back("ROMLIFT_TERMINAL=" + folder.string());
  std::vector<char*> envp;
  for (auto& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string shell = "/bin/sh";
  std::string dash_c = "-c";
  std::string script = "exec <\"$1\" && exec \"$2\" -pPKG";
  std::string name = "gate";
  std::string gate_path = gate.string();
  std::string program = RLIFT_F_PATH;
  char* argv[] = {shell.data(),     dash_c.data(),  script.data(), name.data(),
                  gate_path.data(), program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = folder.string() + ".out";
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, shell.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Whether the process waits to open a FIFO.
bool WaitsAtTheGate(pid_t pid) {
  return client::core::testing::ReadBytes("/proc/" + std::to_string(pid) + "/wchan") ==
         "wait_for_partner";
}

TEST(SingleInstance, OfTwoStartedTogetherExactlyOneRuns) {
  terminal::testing::TempFolder temp;
  std::uint16_t port = 0;
  const int listener = client::core::testing::BindLoopback(SOCK_STREAM, &port);
  ASSERT_GE(listener, 0);
  // Not handed to the clients, or closing it would close nothing.
  ASSERT_EQ(::fcntl(listener, F_SETFD, FD_CLOEXEC), 0);
  // Connections wait in the backlog; none is accepted, none greeted.
  ASSERT_EQ(::listen(listener, 4 * kTerminals), 0);

  std::vector<std::filesystem::path> folders;
  for (int i = 0; i < kTerminals; ++i) {
    folders.push_back(temp.path() / ("t" + std::to_string(i)));
    std::string error;
    ASSERT_TRUE(
        terminal::Terminal::Create(folders.back(), terminal::DeviceProfile::Default(), &error))
        << error;
    auto device = terminal::Terminal::Open(folders.back(), &error);
    ASSERT_TRUE(device) << error;
    testing::PointAgentAtPackage(*device, std::to_string(port), "-t0 -fnk.bin -s100\r\n");
  }

  const auto gate = temp.path() / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  std::vector<pid_t> running;
  for (const auto& folder : folders) {
    running.push_back(StartBehindGate(folder, gate));
    running.push_back(StartBehindGate(folder, gate));
  }
  ASSERT_EQ(std::count(running.begin(), running.end(), -1), 0);
  const auto at_the_gate = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::all_of(running.begin(), running.end(), WaitsAtTheGate) &&
         std::chrono::steady_clock::now() < at_the_gate) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Open until the end: a shell that comes late still gets through.
  const int gate_open = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(gate_open, 0);

  // Those that do not run end at once; wait for as many ends as there are
  // terminals (longer only when something is wrong).
  int ended = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ended < kTerminals && std::chrono::steady_clock::now() < give_up) {
    for (auto& pid : running) {
      if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = 0;
        ++ended;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(listener);  // the waiting connections are reset
  ::close(gate_open);
  for (const pid_t pid : running) {
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }

  for (const auto& folder : folders) {
    std::string error;
    auto device = terminal::Terminal::Open(folder, &error);
    ASSERT_TRUE(device) << error;
    std::vector<std::string> exits;
    for (const auto& event : device->events().ReadAll()) {
      if (event.source == "rlift" && event.text.starts_with("exit ")) exits.push_back(event.text);
    }
    std::sort(exits.begin(), exits.end());
    EXPECT_EQ(exits, (std::vector<std::string>{"exit -1", "exit -811"}))
        << folder << ": " << client::core::testing::ReadBytes(folder.string() + ".out");
  }
}

}  // namespace
}  // namespace client::targets
