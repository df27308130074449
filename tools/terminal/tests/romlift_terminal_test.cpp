// romlift-terminal as a user runs it.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <vector>

#include "client/config/config.h"
#include "client/config/password.h"
#include <sys/stat.h>

#include "platform/device/terminal/cert_stores.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/tests/temp_folder.h"
#include "platform/device/terminal/tests/test_certificates.h"

namespace {

namespace terminal = platform::device::terminal;

using terminal::testing::ReadHostFile;

class RomliftTerminalTest : public ::testing::Test {
 protected:
  int Run(const std::string& arguments, const std::string& input = "") {
    auto in = temp_.path() / "in";
    std::ofstream(in) << input;
    std::string command = std::string("'") + ROMLIFT_TERMINAL_PATH + "' " + arguments + " <'" + in.string() +
                          "' >'" + (temp_.path() / "out").string() + "' 2>'" + (temp_.path() / "err").string() + "'";
    int status = std::system(command.c_str());
    out_ = ReadHostFile(temp_.path() / "out");
    err_ = ReadHostFile(temp_.path() / "err");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Folder() const { return "'" + (temp_.path() / "t").string() + "'"; }

  terminal::testing::TempFolder temp_;
  std::string out_;
  std::string err_;
};

TEST_F(RomliftTerminalTest, CreatesATerminalFromAProfileAndPrintsItsEvents) {
  std::ofstream(temp_.path() / "p.txt") << "oem_info = Brevonix QZ52R6\nadapter = RXACE 10.0.0.7 255.0.0.0\n"
                                           "[registry]\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELTRAK]\n\"SERVERIP\"=\".9\"\n";
  ASSERT_EQ(Run("create --profile '" + (temp_.path() / "p.txt").string() + "' " + Folder()), 0) << err_;
  std::string error;
  auto device = terminal::Terminal::Open(temp_.path() / "t", &error);
  ASSERT_TRUE(device) << error;
  EXPECT_EQ(device->profile().oem_info, L"Brevonix QZ52R6");
  EXPECT_EQ(device->registry().QueryString(L"HKLM\\Comm\\RXACE1\\Parms\\TcpIp", L"DhcpIPAddress", 40), L"10.0.0.7");
  EXPECT_EQ(device->registry().QueryString(std::wstring(client::core::kAgentKey), L"SERVERIP", 100), L".9");

  device->events().Append("rlift", "exit -909");
  ASSERT_EQ(Run("events " + Folder()), 0) << err_;
  EXPECT_NE(out_.find("1  rlift  exit -909"), std::string::npos) << out_;

  // A terminal in use is never overwritten.
  EXPECT_EQ(Run("create " + Folder()), 1);
}

TEST_F(RomliftTerminalTest, StoresThePasswordScrambled) {
  ASSERT_EQ(Run("create --no-library " + Folder()), 0) << err_;
  ASSERT_EQ(Run("set-password " + Folder(), "Secr3t!\n"), 0) << err_;
  std::string registry_file = ReadHostFile(temp_.path() / "t" / "registry.reg");
  EXPECT_EQ(registry_file.find("Secr3t"), std::string::npos);
  std::string error;
  auto device = terminal::Terminal::Open(temp_.path() / "t", &error);
  ASSERT_TRUE(device) << error;
  auto stored = device->registry().QueryString(std::wstring(client::core::kAgentKey), L"FTPPASSWORD", 60);
  ASSERT_TRUE(stored);
  std::wstring plain;
  ASSERT_TRUE(client::core::UnscramblePassword(*stored, &plain));
  EXPECT_EQ(plain, L"Secr3t!");
  EXPECT_EQ(Run("set-password " + Folder(), "much-too-long-password\n"), 1);
}

// Certificates go into the terminal's stores as an administrator adds
// them: a CA into Root, a certificate with its key into MY (key mode 0600),
// never one with a key that is not its own, never over one already there.
TEST_F(RomliftTerminalTest, AddsCertificatesToTheTerminalsStores) {
  namespace certs = terminal::testing;
  ASSERT_EQ(Run("create " + Folder()), 0) << err_;
  const auto ca = certs::TestCa::Make("Fleet CA");
  certs::WritePem(temp_.path() / "ca.pem", certs::CertPem(ca.cert.get()));
  certs::CertSpec spec;
  spec.common_name = "terminal7";
  auto [cert, key] = ca.Issue(spec);
  certs::WritePem(temp_.path() / "t7.pem", certs::CertPem(cert.get()));
  certs::WritePem(temp_.path() / "t7.key", certs::KeyPem(key.get()));
  const auto other_key = certs::MakeKey();
  certs::WritePem(temp_.path() / "other.key", certs::KeyPem(other_key.get()));
  auto quoted = [&](const char* name) { return " '" + (temp_.path() / name).string() + "'"; };

  ASSERT_EQ(Run("add-cert " + Folder() + " root" + quoted("ca.pem")), 0) << err_;
  ASSERT_EQ(Run("add-cert " + Folder() + " root" + quoted("ca.pem")), 0) << err_;  // a second copy, not a replacement
  ASSERT_EQ(Run("add-cert " + Folder() + " my" + quoted("t7.pem") + quoted("t7.key")), 0) << err_;
  EXPECT_EQ(Run("add-cert " + Folder() + " my" + quoted("t7.pem") + quoted("other.key")), 1);
  EXPECT_NE(err_.find("is not the key of"), std::string::npos) << err_;
  EXPECT_EQ(Run("add-cert " + Folder() + " root" + quoted("t7.key")), 1);
  EXPECT_EQ(Run("add-cert " + Folder() + " mine" + quoted("t7.pem")), 2);

  terminal::CertificateStores stores(temp_.path() / "t");
  const auto roots = stores.RootFiles();
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].filename(), "ca-2.pem");
  EXPECT_EQ(roots[1].filename(), "ca.pem");
  EXPECT_EQ(ReadHostFile(roots[1]), certs::CertPem(ca.cert.get()));
  const auto mine = stores.MyCertificates();
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(ReadHostFile(mine[0].key), certs::KeyPem(key.get()));
  struct stat info {};
  ASSERT_EQ(::stat(mine[0].key.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The password as the client will read it back, or nullopt.
std::optional<std::wstring> StoredPassword(const std::filesystem::path& folder) {
  std::string error;
  auto device = terminal::Terminal::Open(folder, &error);
  if (!device) return std::nullopt;
  auto stored = device->registry().QueryString(std::wstring(client::core::kAgentKey), L"FTPPASSWORD", 60);
  std::wstring plain;
  if (!stored || !client::core::UnscramblePassword(*stored, &plain)) return std::nullopt;
  return plain;
}

// set-password typed at a terminal: it asks, the typed text never shows, and
// it asks again so that a typo is not stored.
class SetPasswordAtATerminal : public RomliftTerminalTest {
 protected:
  // Runs set-password on a pseudo-terminal, typing each answer after the
  // prompt before it; returns the exit status and everything the screen got.
  int Type(const std::vector<std::string>& answers, std::string* screen) {
    int master = -1;
    const std::string folder = (temp_.path() / "t").string();
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      execl(ROMLIFT_TERMINAL_PATH, ROMLIFT_TERMINAL_PATH, "set-password", folder.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid < 0) return -1;
    std::size_t answered = 0;
    std::size_t prompts_seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      pollfd fd{master, POLLIN, 0};
      if (poll(&fd, 1, 100) > 0) {
        char buffer[256];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // the tool ended and closed the terminal
        screen->append(buffer, static_cast<std::size_t>(n));
      }
      // Answer each prompt (they end in ": ") once it is on the screen.
      std::size_t prompts = 0;
      for (std::size_t at = screen->find(": "); at != std::string::npos; at = screen->find(": ", at + 2)) ++prompts;
      if (prompts > prompts_seen && answered < answers.size()) {
        prompts_seen = prompts;
        const std::string line = answers[answered++] + "\n";
        if (write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        break;
      }
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(SetPasswordAtATerminal, AsksTwiceWithoutEchoAndStoresWhatWasTyped) {
  ASSERT_EQ(Run("create --no-library " + Folder()), 0) << err_;
  std::string screen;
  ASSERT_EQ(Type({"Typed-pw9", "Typed-pw9"}, &screen), 0) << screen;
  EXPECT_NE(screen.find("password"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Typed-pw9"), std::string::npos) << screen;
  EXPECT_EQ(StoredPassword(temp_.path() / "t"), L"Typed-pw9");

  // A second answer that differs changes nothing.
  screen.clear();
  EXPECT_EQ(Type({"Other-pw1", "Other-pw2"}, &screen), 1) << screen;
  EXPECT_NE(screen.find("differ"), std::string::npos) << screen;
  EXPECT_EQ(StoredPassword(temp_.path() / "t"), L"Typed-pw9");
}

TEST_F(RomliftTerminalTest, AnEmptyPasswordIsStoredOnlyWhenAskedFor) {
  ASSERT_EQ(Run("create --no-library " + Folder()), 0) << err_;
  ASSERT_EQ(Run("set-password " + Folder(), "Secr3t!\n"), 0) << err_;
  for (const char* input : {"\n", "", "\r\n"}) {
    EXPECT_EQ(Run("set-password " + Folder(), input), 1) << "input " << ::testing::PrintToString(input);
    EXPECT_NE(err_.find("--allow-empty"), std::string::npos) << err_;
    EXPECT_EQ(StoredPassword(temp_.path() / "t"), L"Secr3t!");
  }
  ASSERT_EQ(Run("set-password --allow-empty " + Folder(), "\n"), 0) << err_;
  EXPECT_EQ(StoredPassword(temp_.path() / "t"), L"");
}

// A terminal pointed at a package server as a person sets one up for a
// rehearsal: the client reads these values as the agent's settings.
TEST_F(RomliftTerminalTest, CreatesATerminalWhoseAgentPointsAtAServer) {
  ASSERT_EQ(Run("create --server 127.0.0.1:2121 --user term --package-dir /pkgs " + Folder()), 0) << err_;
  std::string error;
  auto device = terminal::Terminal::Open(temp_.path() / "t", &error);
  ASSERT_TRUE(device) << error;
  const std::wstring agent(client::core::kAgentKey);
  EXPECT_EQ(device->registry().QueryString(agent, L"SERVERIP", 100), L"127.0.0.1");
  EXPECT_EQ(device->registry().QueryString(agent, L"FTPPORT", 100), L"2121");
  EXPECT_EQ(device->registry().QueryString(agent, L"FTPUSER", 100), L"term");
  EXPECT_EQ(device->registry().QueryString(agent, L"PACKAGEDIR", 100), L"/pkgs");

  struct BadServer {
    const char* value;
  } bad[] = {{"127.0.0.1:"}, {"127.0.0.1:0"}, {"127.0.0.1:65536"}, {":2121"}, {"127.0.0.1:21x"}, {"host:99999999999"}};
  for (const auto& server : bad) {
    std::filesystem::remove_all(temp_.path() / "t");
    EXPECT_EQ(Run(std::string("create --server '") + server.value + "' " + Folder()), 2) << server.value;
    EXPECT_NE(err_.find("HOST:PORT"), std::string::npos) << server.value << ": " << err_;
    EXPECT_FALSE(std::filesystem::exists(temp_.path() / "t" / "profile.txt")) << server.value;
  }
}

// The flash library a new terminal holds: the build's own by default, so
// the client and romscribe-flash write the flash at once.
TEST_F(RomliftTerminalTest, StagesTheBuildsFlashLibraryOrTheOneNamed) {
  const auto staged = [&] { return ReadHostFile(temp_.path() / "t" / "fs" / "Windows" / "RomScribe.dll"); };
  ASSERT_EQ(Run("create " + Folder()), 0) << err_;
  EXPECT_EQ(staged(), ReadHostFile(ROMLIFT_BUILD_LIBRARY));
  EXPECT_NE(out_.find("RomScribe.dll staged"), std::string::npos) << out_;

  std::filesystem::remove_all(temp_.path() / "t");
  std::ofstream(temp_.path() / "other.dll") << "another library";
  ASSERT_EQ(Run("create --library '" + (temp_.path() / "other.dll").string() + "' " + Folder()), 0) << err_;
  EXPECT_EQ(staged(), "another library");

  std::filesystem::remove_all(temp_.path() / "t");
  ASSERT_EQ(Run("create --no-library " + Folder()), 0) << err_;
  EXPECT_EQ(staged(), terminal::Terminal::kLibraryPlaceholder);

  // A library that cannot be read leaves no half-made terminal behind.
  std::filesystem::remove_all(temp_.path() / "t");
  EXPECT_EQ(Run("create --library '" + (temp_.path() / "missing.dll").string() + "' " + Folder()), 1);
  EXPECT_NE(err_.find("missing.dll"), std::string::npos) << err_;
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "t"));
}

// A new terminal holds its flash, erased, at the sizes of the standard board's
// two banks: its first update writes only what it flashes.
TEST_F(RomliftTerminalTest, CreatesTheTerminalsFlashErased) {
  ASSERT_EQ(Run("create --no-library " + Folder()), 0) << err_;
  const std::pair<const char*, std::uintmax_t> banks[] = {{"flash-0.bin", 0x02000000}, {"flash-1.bin", 0x01000000}};
  for (const auto& [name, size] : banks) {
    SCOPED_TRACE(name);
    std::ifstream in(temp_.path() / "t" / "hardware" / name, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(bytes.size(), size);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), static_cast<char>(0xFF)), static_cast<std::ptrdiff_t>(size));
  }
}

TEST_F(RomliftTerminalTest, RejectsBadUse) {
  EXPECT_EQ(Run(""), 2);
  EXPECT_EQ(Run("explode"), 2);
  EXPECT_EQ(Run("events " + Folder()), 1);  // no terminal there
  std::ofstream(temp_.path() / "bad.txt") << "screen = wide\n";
  EXPECT_EQ(Run("create --profile '" + (temp_.path() / "bad.txt").string() + "' " + Folder()), 1);
  EXPECT_NE(err_.find("screen must be WIDTHxHEIGHT"), std::string::npos) << err_;
  ASSERT_EQ(Run("default-profile"), 0);
  EXPECT_NE(out_.find("adapter = NETWLAN"), std::string::npos);
}

}  // namespace
