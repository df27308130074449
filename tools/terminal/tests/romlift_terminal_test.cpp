// romlift-terminal as a user runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "client/config/config.h"
#include "client/config/password.h"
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
    return RunFrom(arguments, in);
  }
  // With standard input read from `in`.
  int RunFrom(const std::string& arguments, const std::filesystem::path& in) {
    std::string command = std::string("'") + ROMLIFT_TERMINAL_PATH + "' " + arguments + " <'" +
                          in.string() + "' >'" + (temp_.path() / "out").string() + "' 2>'" +
                          (temp_.path() / "err").string() + "'";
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
  std::ofstream(temp_.path() / "p.txt")
      << "oem_info = Brevonix QZ52R6\nadapter = RXACE 10.0.0.7 255.0.0.0\n"
         "[registry]\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELTRAK]\n\"SERVERIP\"=\".9\"\n";
  ASSERT_EQ(Run("create --profile '" + (temp_.path() / "p.txt").string() + "' " + Folder()), 0)
      << err_;
  std::string error;
  auto device = terminal::Terminal::Open(temp_.path() / "t", &error);
  ASSERT_TRUE(device) << error;
  EXPECT_EQ(device->profile().oem_info, L"Brevonix QZ52R6");
  EXPECT_EQ(
      device->registry().QueryString(L"HKLM\\Comm\\RXACE1\\Parms\\TcpIp", L"DhcpIPAddress", 40),
      L"10.0.0.7");
  EXPECT_EQ(device->registry().QueryString(std::wstring(client::core::kAgentKey), L"SERVERIP", 100),
            L".9");

  // Each line: position, the writing program's time in seconds, source and
  // text; "-" for a line written without a time.
  device->events().Append("rlift", "exit -909");
  std::ofstream(temp_.path() / "t" / "events.log", std::ios::app)
      << "2 tool written without a time\n";
  const auto events = device->events().ReadAll();
  ASSERT_EQ(events.size(), 2u);
  ASSERT_GE(events[0].time_ms, 0);
  char time[32];
  std::snprintf(time, sizeof time, "%lld.%03lld s",
                static_cast<long long>(events[0].time_ms / 1000),
                static_cast<long long>(events[0].time_ms % 1000));
  ASSERT_EQ(Run("events " + Folder()), 0) << err_;
  const std::string first =
      "     1 " + std::string(10 - std::strlen(time), ' ') + time + "  rlift  exit -909\n";
  EXPECT_EQ(out_, first + "     2          -  tool   written without a time\n");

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
  auto stored =
      device->registry().QueryString(std::wstring(client::core::kAgentKey), L"FTPPASSWORD", 60);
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
  ASSERT_EQ(Run("add-cert " + Folder() + " root" + quoted("ca.pem")), 0)
      << err_;  // a second copy, not a replacement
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
  auto stored =
      device->registry().QueryString(std::wstring(client::core::kAgentKey), L"FTPPASSWORD", 60);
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
      execl(ROMLIFT_TERMINAL_PATH, ROMLIFT_TERMINAL_PATH, "set-password", folder.c_str(),
            static_cast<char*>(nullptr));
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
      for (std::size_t at = screen->find(": "); at != std::string::npos;
           at = screen->find(": ", at + 2))
        ++prompts;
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
    EXPECT_EQ(Run("set-password " + Folder(), input), 1)
        << "input " << ::testing::PrintToString(input);
    EXPECT_NE(err_.find("--allow-empty"), std::string::npos) << err_;
    EXPECT_EQ(StoredPassword(temp_.path() / "t"), L"Secr3t!");
  }
  ASSERT_EQ(Run("set-password --allow-empty " + Folder(), "\n"), 0) << err_;
  EXPECT_EQ(StoredPassword(temp_.path() / "t"), L"");
}

// A terminal pointed at a package server as a person sets one up for a
// rehearsal: the client reads these values as the agent's settings.
TEST_F(RomliftTerminalTest, CreatesATerminalWhoseAgentPointsAtAServer) {
  ASSERT_EQ(Run("create --server 127.0.0.1:2121 --user term --package-dir /pkgs " + Folder()), 0)
      << err_;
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
  } bad[] = {{"127.0.0.1:"},    {"127.0.0.1:0"},      {"127.0.0.1:65536"}, {":2121"},
             {"127.0.0.1:21x"}, {"host:99999999999"}, {"1.2.3.4:21:22"}};
  for (const auto& server : bad) {
    std::filesystem::remove_all(temp_.path() / "t");
    EXPECT_EQ(Run(std::string("create --server '") + server.value + "' " + Folder()), 2)
        << server.value;
    EXPECT_NE(err_.find("HOST:PORT"), std::string::npos) << server.value << ": " << err_;
    EXPECT_FALSE(std::filesystem::exists(temp_.path() / "t" / "profile.txt")) << server.value;
  }
}

// The flash library a new terminal holds: the build's own by default, so
// the client and romscribe-flash write the flash at once.
TEST_F(RomliftTerminalTest, StagesTheBuildsFlashLibraryOrTheOneNamed) {
  const auto staged = [&] {
    return ReadHostFile(temp_.path() / "t" / "fs" / "Windows" / "RomScribe.dll");
  };
  ASSERT_EQ(Run("create " + Folder()), 0) << err_;
  EXPECT_EQ(staged(), ReadHostFile(ROMLIFT_BUILD_LIBRARY_B));
  EXPECT_NE(out_.find("RomScribe.dll staged"), std::string::npos) << out_;

  std::filesystem::remove_all(temp_.path() / "t");
  std::ofstream(temp_.path() / "other.dll") << "another library";
  ASSERT_EQ(Run("create --library '" + (temp_.path() / "other.dll").string() + "' " + Folder()), 0)
      << err_;
  EXPECT_EQ(staged(), "another library");

  // Named as a person in that folder names them: relative to it.
  std::filesystem::remove_all(temp_.path() / "t");
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(temp_.path());
  const int relative = Run("create --library other.dll t");
  std::filesystem::current_path(here);
  ASSERT_EQ(relative, 0) << err_;
  EXPECT_EQ(staged(), "another library");

  std::filesystem::remove_all(temp_.path() / "t");
  ASSERT_EQ(Run("create --no-library " + Folder()), 0) << err_;
  EXPECT_EQ(staged(), terminal::Terminal::kLibraryPlaceholder);

  // A library that cannot be read leaves no half-made terminal behind.
  std::filesystem::remove_all(temp_.path() / "t");
  EXPECT_EQ(Run("create --library '" + (temp_.path() / "missing.dll").string() + "' " + Folder()),
            1);
  EXPECT_NE(err_.find("missing.dll"), std::string::npos) << err_;
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "t"));
}

// A new terminal holds its flash, erased, at the sizes of the standard board's
// two banks: its first update writes only what it flashes.
TEST_F(RomliftTerminalTest, CreatesTheTerminalsFlashErased) {
  ASSERT_EQ(Run("create --no-library " + Folder()), 0) << err_;
  const std::pair<const char*, std::uintmax_t> banks[] = {{"flash-0.bin", 0x02000000},
                                                          {"flash-1.bin", 0x01000000}};
  for (const auto& [name, size] : banks) {
    SCOPED_TRACE(name);
    const std::string bytes = ReadHostFile(temp_.path() / "t" / "hardware" / name);
    ASSERT_EQ(bytes.size(), size);
    EXPECT_EQ(bytes.find_first_not_of('\xFF'), std::string::npos);
  }
}

// A word the tool does not understand is named before the usage, so a typo
// is found without reading the usage against the command line.
TEST_F(RomliftTerminalTest, NamesTheWordItDidNotUnderstand) {
  struct Case {
    const char* arguments;
    const char* named;
  } cases[] = {
      {"", "no command given"},
      {"explode", "no command 'explode'"},
      {"create --borad a", "'--borad'"},
      {"create --board d", "not 'd'"},
      {"create --board", "--board needs a value"},
      {"create --library", "--library needs a value"},
      {"create /tmp/one /tmp/two", "not also '/tmp/two'"},
      {"create --library x.dll --no-library", "--library and --no-library"},
      {"events --all", "'--all'"},
      {"events /tmp/one /tmp/two", "not also '/tmp/two'"},
      {"set-password --allow-emtpy", "'--allow-emtpy'"},
      {"default-profile now", "not 'now'"},
      {"add-cert /tmp/t mine x.pem", "not 'mine'"},
      {"add-cert /tmp/t root", "add-cert root takes one file"},
      {"add-cert /tmp/t my x.pem", "add-cert my takes two files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(Run(c.arguments), 2);
    const auto first_line = err_.substr(0, err_.find('\n'));
    EXPECT_NE(first_line.find(c.named), std::string::npos) << err_;
    EXPECT_NE(err_.find("usage: romlift-terminal create"), std::string::npos) << err_;
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/one"));
}

TEST_F(RomliftTerminalTest, RejectsBadUse) {
  EXPECT_EQ(Run("events " + Folder()), 1);  // no terminal there
  std::ofstream(temp_.path() / "bad.txt") << "screen = wide\n";
  EXPECT_EQ(Run("create --profile '" + (temp_.path() / "bad.txt").string() + "' " + Folder()), 1);
  EXPECT_NE(err_.find("screen must be WIDTHxHEIGHT"), std::string::npos) << err_;
  ASSERT_EQ(Run("default-profile"), 0);
  EXPECT_NE(out_.find("adapter = NETWLAN"), std::string::npos);
}

// A terminal is made whole or not at all: a create that fails half way (a
// file-size limit standing for a full disk) leaves nothing at FOLDER nor
// beside it, the next create works, and one a kill -9 left is cleared.
TEST_F(RomliftTerminalTest, ACreateThatFailsLeavesNothingAndTheNextOneWorks) {
  const auto folder = temp_.path() / "t";
  const auto left = temp_.path() / ".t.romlift-create-999999999-Ab3dEf";
  std::filesystem::create_directories(left / "fs");
  const std::string limited = "ulimit -f 4096; exec '" + std::string(ROMLIFT_TERMINAL_PATH) +
                              "' create --no-library " + Folder() + " 2>'" +
                              (temp_.path() / "err").string() + "'";
  const int status = std::system(("sh -c \"" + limited + "\"").c_str());
  err_ = ReadHostFile(temp_.path() / "err");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1) << err_;
  EXPECT_NE(err_.find("File too large"), std::string::npos) << err_;
  EXPECT_NE(err_.find("nothing was made at " + folder.string()), std::string::npos) << err_;
  std::vector<std::string> beside;
  for (const auto& entry : std::filesystem::directory_iterator(temp_.path())) {
    beside.push_back(entry.path().filename().string());
  }
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"err"})) << "left beside or at FOLDER";

  ASSERT_EQ(Run("create --no-library " + Folder()), 0) << err_;
  std::string error;
  EXPECT_TRUE(terminal::Terminal::Open(folder, &error)) << error;
  EXPECT_TRUE(std::filesystem::exists(folder / "hardware" / "flash-0.bin"));
}

// An empty FOLDER names no folder: refused, nothing made where the tool runs.
TEST_F(RomliftTerminalTest, CreateRefusesAnEmptyFolderName) {
  const auto here = temp_.path() / "here";
  std::filesystem::create_directories(here);
  std::ofstream(here / "kept.txt") << "a file of the user's\n";
  const std::string command = "cd '" + here.string() + "' && exec '" +
                              std::string(ROMLIFT_TERMINAL_PATH) + "' create --no-library '' 2>'" +
                              (temp_.path() / "err").string() + "'";
  const int status = std::system(command.c_str());
  err_ = ReadHostFile(temp_.path() / "err");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 2) << err_;
  EXPECT_NE(err_.find("create needs a FOLDER; '' names none"), std::string::npos) << err_;
  std::vector<std::string> there;
  for (const auto& entry : std::filesystem::directory_iterator(here)) {
    there.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(there, (std::vector<std::string>{"kept.txt"}));
}

// The files a terminal keeps as its registry, profile and event log, and
// the password a user types, are read up to a largest size: past it (a
// file that may never end, like /dev/zero, made here as a sparse file) the
// program names the file and ends, having read no more and changed nothing.
TEST_F(RomliftTerminalTest, FilesPastTheirLargestSizeAreNamedNotRead) {
  ASSERT_EQ(Run("create --no-library " + Folder()), 0) << err_;
  const auto folder = temp_.path() / "t";
  const std::string registry = ReadHostFile(folder / "registry.reg");
  const auto endless = temp_.path() / "endless";
  std::ofstream(endless).close();
  std::filesystem::resize_file(endless, std::uintmax_t{256} << 20);

  // A password line without end.
  EXPECT_EQ(RunFrom("set-password " + Folder(), endless), 1);
  EXPECT_NE(err_.find("romlift-terminal: the password on standard input: the line is longer than "
                      "1 KiB; nothing was changed"),
            std::string::npos)
      << err_;
  EXPECT_EQ(ReadHostFile(folder / "registry.reg"), registry);

  struct Case {
    const char* file;
    const char* command;
    std::string said;
  } cases[] = {
      {"events.log", "events",
       "the event log " + (folder / "events.log").string() +
           " is larger than 64 MiB, the most an event log holds\n"},
      {"registry.reg", "events",
       "the registry " + (folder / "registry.reg").string() +
           " is larger than 4 MiB, the most a terminal's registry holds\n"},
      {"registry.reg", "set-password",
       "the registry " + (folder / "registry.reg").string() + " is larger than 4 MiB"},
      {"profile.txt", "flash",
       (folder / "profile.txt").string() +
           " is larger than 1 MiB, the most a terminal's profile holds\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + std::string(" ") + c.command);
    const auto file = folder / c.file;
    const std::string kept = ReadHostFile(file);
    std::filesystem::rename(file, temp_.path() / "kept");
    std::ofstream(file).close();
    std::filesystem::resize_file(file, std::uintmax_t{256} << 20);
    EXPECT_EQ(Run(std::string(c.command) + " " + Folder(), "secret\n"), 1);
    EXPECT_NE(err_.find(c.said), std::string::npos) << err_;
    EXPECT_EQ(std::filesystem::file_size(file), std::uintmax_t{256} << 20);
    std::filesystem::rename(temp_.path() / "kept", file);
    EXPECT_EQ(ReadHostFile(file), kept);
  }

  // A registry that is a folder is named as well.
  std::filesystem::rename(folder / "registry.reg", temp_.path() / "kept");
  std::filesystem::create_directories(folder / "registry.reg");
  EXPECT_EQ(Run("events " + Folder()), 1);
  EXPECT_NE(
      err_.find("the registry " + (folder / "registry.reg").string() + " is a folder, not a file"),
      std::string::npos)
      << err_;
}

// A terminal is made in a new or empty folder only: whatever a folder holds
// stays as it was, and nothing of a terminal is mixed into it.
TEST_F(RomliftTerminalTest, RefusesAFolderThatHoldsAnything) {
  const auto folder = temp_.path() / "t";
  std::filesystem::create_directories(folder / "notes");
  std::ofstream(folder / "notes" / "todo.txt") << "keep me\n";
  EXPECT_EQ(Run("create " + Folder()), 1);
  EXPECT_NE(err_.find("is not empty"), std::string::npos) << err_;
  EXPECT_EQ(ReadHostFile(folder / "notes" / "todo.txt"), "keep me\n");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"notes"});

  std::filesystem::remove_all(folder);
  std::ofstream(folder) << "a file, not a folder\n";
  EXPECT_EQ(Run("create " + Folder()), 1);
  EXPECT_NE(err_.find("is not a folder"), std::string::npos) << err_;
  EXPECT_EQ(ReadHostFile(folder), "a file, not a folder\n");

  // An empty folder made beforehand is fine.
  std::filesystem::remove(folder);
  std::filesystem::create_directory(folder);
  EXPECT_EQ(Run("create --no-library " + Folder()), 0) << err_;
  EXPECT_TRUE(std::filesystem::exists(folder / "profile.txt"));
}

// The platform's OS-update library that the OS-update call build ends with:
// `create --os-update-library` makes its stand-in, and without it the run
// names the missing library on standard error and in the event log.
TEST_F(RomliftTerminalTest, TheOsUpdateBuildRunsOnlyWithItsLibraryAndNamesItWhenMissing) {
  struct Case {
    const char* option;
    int exit_status;
    const char* event;
    const char* error;
  } cases[] = {
      {"--os-update-library", 0, "mira   MIRA_UpdateOS \\Storage Card\\nk.bin returns 0", ""},
      {"", 255, "mira   \\windows\\MIRAAPI32.dll is missing: MIRA_UpdateOS was not called",
       "\\windows\\MIRAAPI32.dll is missing"},
  };
  std::ofstream(temp_.path() / "p51.txt") << "os_version = 5.1\n";
  const std::string image =
      ReadHostFile(std::filesystem::path(ROMLIFT_SOURCE_DIR) / "builder/sample/images/nk.bin");
  ASSERT_FALSE(image.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    std::filesystem::remove_all(temp_.path() / "t");
    ASSERT_EQ(Run(std::string("create --no-library ") + c.option + " --profile '" +
                  (temp_.path() / "p51.txt").string() + "' " + Folder()),
              0)
        << err_;
    const auto card = temp_.path() / "t" / "fs" / "Storage Card";
    std::filesystem::create_directories(card);
    std::ofstream(card / "nk.bin", std::ios::binary) << image;
    std::ofstream(card / "Sample.txt", std::ios::binary)
        << "-t0 -fnk.bin -s" << image.size() << "\r\n";
    const std::string command =
        "ROMLIFT_TERMINAL=" + Folder() + " ROMLIFT_MODULE_PATH='\\Storage Card\\rlift-d.exe' '" +
        RLIFT_D_PATH + "' '-l -r\"\\Storage Card\\Sample.txt\" -d\"\\Storage Card\\\" " +
        "-q\"\\Storage Card\"' >/dev/null 2>'" + (temp_.path() / "client.err").string() + "'";
    const int status = std::system(command.c_str());
    const std::string client_err = ReadHostFile(temp_.path() / "client.err");
    ASSERT_TRUE(WIFEXITED(status)) << client_err;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_status) << client_err;
    ASSERT_EQ(Run("events " + Folder()), 0) << err_;
    EXPECT_NE(out_.find(c.event), std::string::npos) << out_;
    if (*c.error != '\0') {
      EXPECT_NE(client_err.find(c.error), std::string::npos) << client_err;
      EXPECT_NE(out_.find("rlift  exit -1"), std::string::npos) << out_;
    }
  }
}

// A terminal of each board: the board's flash banks, erased, at the sizes
// its chips have; the flash library this build made for the board; and the
// display settings every library reads.  An OS image flashed through the
// staged library lands at the board's OS partition, nothing else in the
// bank changes, and the library's progress band is the last frame.
struct BoardCase {
  const char* board;
  std::vector<std::pair<const char*, std::uintmax_t>> banks;
  const char* library;
  const char* os_address;  // where the board's partition table puts the OS
  const char* reboot;      // the event of the library's reboot
};

class TerminalOfEachBoard : public RomliftTerminalTest,
                            public ::testing::WithParamInterface<BoardCase> {};

TEST_P(TerminalOfEachBoard, HoldsItsBanksLibraryAndDisplayAndFlashesAnOsImage) {
  const BoardCase& c = GetParam();
  ASSERT_EQ(Run(std::string("create --board ") + c.board + " " + Folder()), 0) << err_;
  EXPECT_NE(out_.find(std::string("board ") + c.board + ": flash-0.bin"), std::string::npos)
      << out_;
  const auto folder = temp_.path() / "t";
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder / "hardware")) {
    files.push_back(entry.path().filename());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> expected_files;
  for (const auto& [name, size] : c.banks) {
    // Each bank with the flash library's record of it, empty.
    expected_files.push_back(name);
    expected_files.push_back(std::filesystem::path(name).replace_extension(".record"));
  }
  std::sort(expected_files.begin(), expected_files.end());
  EXPECT_EQ(files, expected_files);
  for (const auto& [name, size] : c.banks) {
    SCOPED_TRACE(name);
    const std::string bytes = ReadHostFile(folder / "hardware" / name);
    ASSERT_EQ(bytes.size(), size);
    EXPECT_EQ(bytes.find_first_not_of('\xFF'), std::string::npos);
  }
  EXPECT_EQ(ReadHostFile(folder / "fs" / "Windows" / "RomScribe.dll"), ReadHostFile(c.library));
  {
    std::string error;
    auto device = terminal::Terminal::Open(folder, &error);
    ASSERT_TRUE(device) << error;
    for (const wchar_t* key : {L"HKLM\\Drivers\\Display\\Intel", L"HKLM\\Drivers\\Display"}) {
      EXPECT_EQ(device->registry().QueryDword(key, L"CxScreen"), 240u);
      EXPECT_EQ(device->registry().QueryDword(key, L"CyScreen"), 320u);
      EXPECT_EQ(device->registry().QueryDword(key, L"Bpp"), 16u);
    }
  }

  // An OS image as srec_cat writes one from a raw file.
  std::string raw;
  for (int i = 0; raw.size() < 5000; ++i)
    raw += "OS line " + std::to_string(i * 7919 % 10007) + "\r\n";
  std::ofstream(temp_.path() / "os.raw", std::ios::binary) << raw;
  const auto image = (temp_.path() / "nk.bin").string();
  ASSERT_EQ(std::system(("srec_cat '" + (temp_.path() / "os.raw").string() + "' -binary -offset " +
                         c.os_address + " -o '" + image + "' -msbin")
                            .c_str()),
            0);
  const std::string flash =
      "ROMLIFT_TERMINAL=" + Folder() + " '" + ROMSCRIBE_FLASH_PATH + "' '" + image + "' 0";
  ASSERT_EQ(std::system((flash + " >'" + (temp_.path() / "flash.out").string() + "' 2>&1").c_str()),
            0)
      << ReadHostFile(temp_.path() / "flash.out");
  ASSERT_EQ(Run("events " + Folder()), 0) << err_;
  EXPECT_NE(out_.find(c.reboot), std::string::npos) << out_;

  const std::string bank = ReadHostFile(folder / "hardware" / "flash-0.bin");
  constexpr std::size_t kOsOffset = 0x40000;
  ASSERT_EQ(bank.size(), c.banks[0].second);
  EXPECT_TRUE(bank.compare(kOsOffset, raw.size(), raw) == 0)
      << "the OS image is not at the OS partition";
  EXPECT_EQ(bank.find_first_not_of('\xFF'), kOsOffset);
  EXPECT_EQ(bank.find_first_not_of('\xFF', kOsOffset + raw.size()), std::string::npos);

  // The library found its display settings and drew its band: light grey
  // (RGB565 0xBDF7) below the bar, two rows above the bottom.
  const std::string debug = ReadHostFile(folder / "debug.log");
  EXPECT_EQ(debug.find("Failed"), std::string::npos) << debug;
  const std::string frame = ReadHostFile(folder / "hardware" / "framebuffer.bin");
  ASSERT_EQ(frame.size(), 240u * 320u * 2u);
  const std::size_t pixel = 2 * ((320 - 3) * 240 + 120);
  EXPECT_EQ(static_cast<std::uint8_t>(frame[pixel]) | static_cast<std::uint8_t>(frame[pixel + 1])
                                                          << 8,
            0xBDF7);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, TerminalOfEachBoard,
    ::testing::Values(BoardCase{"a",
                                {{"flash-0.bin", 0x04000000}},
                                ROMLIFT_BUILD_LIBRARY_A,
                                "0x80040000",
                                "romscribe reboot (board reset) by the flash library"},
                      BoardCase{"b",
                                {{"flash-0.bin", 0x02000000}, {"flash-1.bin", 0x01000000}},
                                ROMLIFT_BUILD_LIBRARY_B,
                                "0x9C040000",
                                "romscribe reboot cold requested by the flash library"},
                      BoardCase{"c",
                                {{"flash-0.bin", 0x02000000}, {"flash-1.bin", 0x01000000}},
                                ROMLIFT_BUILD_LIBRARY_C,
                                "0x9C040000",
                                "romscribe reboot (reset line) by the flash library"}),
    [](const auto& test_case) { return std::string("board_") + test_case.param.board; });

// The flash report against the bank's own bytes.  An old OS image is
// flashed whole; then the new one is flashed and the run is ended while
// the chips erase or program: by a power cut in the erase of each block the
// image touches and after programs at offsets inside blocks, by kill -9 at
// random moments, or by a chip fault.  Each time the report on the OS is
// what a reading of the bytes in the test says (the old image whole, the
// new one whole, all erased, or neither: half written), and the next run,
// with the power on and the chips sound, writes the new image whole.
struct ReportBoard {
  const char* board;
  const char* os_address;  // where the board's partition table puts the OS
};

class FlashReport : public RomliftTerminalTest, public ::testing::WithParamInterface<ReportBoard> {
 protected:
  // 16 MiB but one block: the OS partition nearly full, as in the field.
  static constexpr std::size_t kLargeImage = 0x1000000 - 0x40000;
  // Parts of three 256 KB blocks: quick to write again and again.
  static constexpr std::size_t kSmallImage = 0x98000;
  static constexpr std::size_t kOsOffset = 0x40000;
  static constexpr std::size_t kOsSize = 0x1000000;

  // A terminal of the board holding the old image whole, and the new image
  // to flash over it (both of `size` bytes, random).
  void MakeTerminalWithOldImage(std::size_t size) {
    ASSERT_EQ(Run(std::string("create --board ") + GetParam().board + " " + Folder()), 0) << err_;
    old_ = MakeImage("old", 1, size);
    new_ = MakeImage("new", 2, size);
    ASSERT_EQ(FlashOs("old"), 0) << ReadHostFile(temp_.path() / "flash.out");
    ASSERT_EQ(Run("flash " + Folder()), 0) << err_;
    ASSERT_EQ(OsState(), "holds an image whole") << out_;
    old_os_ = Os();
    old_record_ = ReadHostFile(Hardware() / "flash-0.record");
  }

  // Puts the OS partition and the bank's record back as the old image's
  // run left them (the runs write nowhere else in the bank: checked at the
  // end of each test).
  void RestoreOldImage() {
    std::filesystem::remove(Hardware() / "faults.txt");
    std::fstream bank(Hardware() / "flash-0.bin", std::ios::binary | std::ios::in | std::ios::out);
    bank.seekp(kOsOffset);
    bank.write(old_os_.data(), static_cast<std::streamsize>(old_os_.size()));
    ASSERT_TRUE(bank.flush()) << "the old image put back";
    std::ofstream(Hardware() / "flash-0.record", std::ios::binary | std::ios::trunc) << old_record_;
  }

  // The OS partition's bytes in the bank file.
  std::string Os() const {
    std::ifstream bank(Hardware() / "flash-0.bin", std::ios::binary);
    std::string os(kOsSize, '\0');
    bank.seekg(kOsOffset);
    bank.read(os.data(), static_cast<std::streamsize>(os.size()));
    os.resize(static_cast<std::size_t>(bank.gcount()));
    return os;
  }

  // Whether the board runs the `index`th case of a list: in CI each board
  // runs every third (together the boards run them all); every board runs
  // each of them when `sweep` names an environment variable that is set.
  bool Runs(std::size_t index, const char* sweep) const {
    if (std::getenv(sweep) != nullptr) return true;
    return index % 3 == static_cast<std::size_t>(GetParam().board[0] - 'a');
  }

  std::filesystem::path Hardware() const { return temp_.path() / "t" / "hardware"; }

  // An OS image of random bytes, a CE .bin of 64 KB records; its raw
  // bytes.
  std::string MakeImage(const std::string& name, unsigned seed, std::size_t size) {
    std::mt19937 random(seed);
    std::string raw(size, '\0');
    for (char& byte : raw) byte = static_cast<char>(random());
    const auto start = static_cast<std::uint32_t>(std::stoul(GetParam().os_address, nullptr, 16));
    std::string bin = "B000FF\n";
    auto le = [&bin](std::size_t value) {
      for (int i = 0; i < 4; ++i) bin += static_cast<char>(value >> (8 * i));
    };
    le(start);
    le(size);
    for (std::size_t at = 0; at < size; at += 0x10000) {
      const std::string data = raw.substr(at, 0x10000);
      std::uint32_t sum = 0;
      for (char byte : data) sum += static_cast<std::uint8_t>(byte);
      le(start + at);
      le(data.size());
      le(sum);
      bin += data;
    }
    le(0);
    le(start);
    le(0);
    std::ofstream(temp_.path() / (name + ".bin"), std::ios::binary) << bin;
    return raw;
  }

  // romscribe-flash of an image as type 0: its exit code, or 128 + the
  // signal that ended it.
  int FlashOs(const std::string& name) {
    const std::string command = "ROMLIFT_TERMINAL=" + Folder() + " exec '" + ROMSCRIBE_FLASH_PATH +
                                "' '" + (temp_.path() / (name + ".bin")).string() + "' 0 >'" +
                                (temp_.path() / "flash.out").string() + "' 2>&1";
    const int status = std::system(command.c_str());
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  }

  // romscribe-flash of the new image, killed `delay` after the first bytes
  // of the OS partition changed (its erase began), unless it ended first;
  // how long it ran from that change on.
  std::chrono::steady_clock::duration FlashNewKilledAfter(std::chrono::microseconds delay) {
    const std::string terminal = "ROMLIFT_TERMINAL=" + (temp_.path() / "t").string();
    const std::string image = (temp_.path() / "new.bin").string();
    const int bank = open((Hardware() / "flash-0.bin").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(bank, 0);
    const pid_t child = fork();
    if (child == 0) {
      putenv(const_cast<char*>(terminal.c_str()));
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(ROMSCRIBE_FLASH_PATH, ROMSCRIBE_FLASH_PATH, image.c_str(), "0", nullptr);
      _exit(127);
    }
    EXPECT_GT(child, 0);
    int status = 0;
    bool ended = false;
    char first[16];
    while (!ended && pread(bank, first, sizeof first, kOsOffset) == sizeof first &&
           std::memcmp(first, old_os_.data(), sizeof first) == 0) {
      ended = waitpid(child, &status, WNOHANG) == child;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    close(bank);
    const auto changed = std::chrono::steady_clock::now();
    // Until the delay ran out or the run ended by itself, whichever first.
    while (!ended && std::chrono::steady_clock::now() - changed < delay) {
      ended = waitpid(child, &status, WNOHANG) == child;
      if (!ended) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (!ended) {
      kill(child, SIGKILL);
      EXPECT_EQ(waitpid(child, &status, 0), child);
    }
    EXPECT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 0) << status;
    return std::chrono::steady_clock::now() - changed;
  }

  // What the OS partition holds, read from the bank file here: one of the
  // two images whole (each with erased bytes after it), all erased, or
  // neither.
  std::string OsByTheBytes() const {
    const std::string os = Os();
    if (os.find_first_not_of('\xFF') == std::string::npos) return "erased";
    const bool erased_after = os.find_first_not_of('\xFF', old_.size()) == std::string::npos;
    if (erased_after &&
        (os.compare(0, old_.size(), old_) == 0 || os.compare(0, new_.size(), new_) == 0))
      return "holds an image whole";
    return "half written";
  }

  // What the last report said of the OS, its reason left out.
  std::string OsState() const {
    const std::string label = "OS          ";
    const auto at = out_.find(label);
    if (at == std::string::npos) return "no OS line";
    const std::string line =
        out_.substr(at + label.size(), out_.find('\n', at) - at - label.size());
    return line.substr(0, line.find(" ("));
  }

  // The report now: the OS as the bytes show it, and the start line that
  // follows from it.
  void ExpectTheReportMatchesTheBytes(const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(Run("flash " + Folder()), 0) << err_;
    const std::string by_the_bytes = OsByTheBytes();
    EXPECT_EQ(OsState(), by_the_bytes) << out_;
    const char* start = by_the_bytes == "holds an image whole" ? "the terminal would start\n"
                        : by_the_bytes == "erased"             ? "would not start: it holds no OS\n"
                                                   : "would not start: its OS is half written\n";
    EXPECT_NE(out_.find(start), std::string::npos) << out_;
  }

  // The power is back and the chips sound: the next run writes the new
  // image whole, and the report says so.
  void ExpectTheNextRunWritesTheImageWhole() {
    std::filesystem::remove(Hardware() / "faults.txt");
    ASSERT_EQ(FlashOs("new"), 0) << ReadHostFile(temp_.path() / "flash.out");
    std::string expected(kOsSize, '\xFF');
    expected.replace(0, new_.size(), new_);
    EXPECT_TRUE(Os() == expected);
    ASSERT_EQ(Run("flash " + Folder()), 0) << err_;
    EXPECT_EQ(OsState(), "holds an image whole") << out_;
    EXPECT_NE(out_.find("the terminal would start\n"), std::string::npos) << out_;
  }

  std::string old_, new_;
  // Every byte of the bank outside the OS partition is as the terminal was
  // made: erased.
  void ExpectNothingWrittenOutsideTheOs() {
    const std::string bank = ReadHostFile(Hardware() / "flash-0.bin");
    EXPECT_EQ(bank.find_first_not_of('\xFF'), kOsOffset);
    EXPECT_EQ(bank.find_first_not_of('\xFF', kOsOffset + kOsSize), std::string::npos);
  }
  void TearDown() override {
    if (!HasFatalFailure() && !old_os_.empty()) ExpectNothingWrittenOutsideTheOs();
  }

  std::string old_os_, old_record_;
};

// A power cut in the erase of each block the image touches, and after
// programs that end before the first byte, inside a buffered program, past
// a block's start and near the image's end (in CI shared out among the
// boards, each block on one); with ROMLIFT_FLASH_CUTS set, every cut on
// every board, also just before and at a block's end and then every 0x2F00
// bytes.
TEST_P(FlashReport, APowerCutAtEveryEraseBlockAndInsidePrograms) {
  MakeTerminalWithOldImage(kSmallImage);
  std::vector<std::string> cuts;
  for (std::size_t block = kOsOffset, index = 0; block < kOsOffset + kSmallImage;
       block += 0x40000, ++index) {
    if (!Runs(index, "ROMLIFT_FLASH_CUTS")) continue;
    char line[64];
    std::snprintf(line, sizeof line, "power-cut-erase 0 %zx 4 1\n", block);
    cuts.push_back(line);
  }
  std::vector<std::size_t> programmed = {0x0, 0x1234, 0x40006, 0x97FF0};
  if (std::getenv("ROMLIFT_FLASH_CUTS") != nullptr) {
    programmed.insert(programmed.end(), {0x3FFFC, 0x40000, 0x80010});
    for (std::size_t bytes = 0x2F00; bytes < kSmallImage; bytes += 0x2F00)
      programmed.push_back(bytes);
  }
  for (std::size_t index = 0; index < programmed.size(); ++index) {
    if (!Runs(index, "ROMLIFT_FLASH_CUTS")) continue;
    const std::size_t bytes = programmed[index];
    char line[64];
    std::snprintf(line, sizeof line, "power-cut-program 0 %zx\n", bytes);
    cuts.push_back(line);
  }
  for (const std::string& cut : cuts) {
    SCOPED_TRACE(cut);
    RestoreOldImage();
    std::ofstream(Hardware() / "faults.txt") << cut;
    EXPECT_EQ(FlashOs("new"), 128 + SIGKILL) << ReadHostFile(temp_.path() / "flash.out");
    ExpectTheReportMatchesTheBytes("after the cut");
    ExpectTheNextRunWritesTheImageWhole();
  }
}

// kill -9 of romscribe-flash at random moments of the write of a 16 MiB OS
// image, from its first erase to its end (a run not killed measures that
// time first): one on each board in CI, ROMLIFT_FLASH_KILLS of them on each
// board when set.
TEST_P(FlashReport, AKillAtRandomMomentsOfAnOsWrite) {
  MakeTerminalWithOldImage(kLargeImage);
  const auto writing = FlashNewKilledAfter(std::chrono::hours(1));
  ExpectTheReportMatchesTheBytes("a run not killed");
  EXPECT_EQ(OsState(), "holds an image whole") << out_;
  const char* asked = std::getenv("ROMLIFT_FLASH_KILLS");
  const int kills = asked != nullptr ? std::atoi(asked) : 1;
  std::random_device seed;
  const unsigned first = seed();
  std::mt19937 random(first);
  const auto longest = std::chrono::duration_cast<std::chrono::microseconds>(writing).count();
  for (int kill = 0; kill < kills; ++kill) {
    const auto delay = std::chrono::microseconds(
        std::uniform_int_distribution<std::int64_t>(0, std::max<std::int64_t>(longest, 1))(random));
    SCOPED_TRACE("seed " + std::to_string(first) + ", killed " + std::to_string(delay.count()) +
                 " us into the write");
    RestoreOldImage();
    FlashNewKilledAfter(delay);
    ExpectTheReportMatchesTheBytes("after the kill");
    if (kill + 1 == kills || kill % 4 == 3) ExpectTheNextRunWritesTheImageWhole();
  }
}

// A chip fault in the erase or the programs of the image: the run fails,
// the library says which bytes it lost, and the report still reads the
// bytes right.  In CI the faults are shared out among the boards (each
// erase block on one); with ROMLIFT_FLASH_CUTS set, every board has each.
TEST_P(FlashReport, AChipFaultInTheEraseOrTheProgram) {
  MakeTerminalWithOldImage(kSmallImage);
  const char* faults[] = {"erase-error 0 40000 4",   "erase-error 0 c0000 4",
                          "never-ready 0 80000 4 1", "program-error 0 40010 4",
                          "program-error 0 a0000 4", "program-error 0 d7ff0 4"};
  for (std::size_t index = 0; index < std::size(faults); ++index) {
    if (!Runs(index, "ROMLIFT_FLASH_CUTS")) continue;
    const char* fault = faults[index];
    SCOPED_TRACE(fault);
    RestoreOldImage();
    std::ofstream(Hardware() / "faults.txt") << fault << "\n";
    EXPECT_EQ(FlashOs("new"), 1) << ReadHostFile(temp_.path() / "flash.out");
    EXPECT_NE(ReadHostFile(temp_.path() / "flash.out").find("erased and is not written"),
              std::string::npos)
        << ReadHostFile(temp_.path() / "flash.out");
    ExpectTheReportMatchesTheBytes("after the chip fault");
    ExpectTheNextRunWritesTheImageWhole();
  }
}

// A bank file cut to 1,000 bytes is damaged, and so is every partition in
// it; the next run makes the bank anew and writes the image whole.
TEST_P(FlashReport, ABankFileCutShortIsDamaged) {
  MakeTerminalWithOldImage(kSmallImage);
  std::filesystem::resize_file(Hardware() / "flash-0.bin", 1000);
  ASSERT_EQ(Run("flash " + Folder()), 0) << err_;
  EXPECT_NE(out_.find("flash-0.bin is damaged: it holds 1000 bytes"), std::string::npos) << out_;
  for (const char* partition : {"boot loader damaged\n", "OS          damaged\n",
                                "platform    damaged\n", "splash      damaged\n"})
    EXPECT_NE(out_.find(partition), std::string::npos) << out_;
  EXPECT_NE(out_.find("the terminal would not start: its flash-0.bin is damaged\n"),
            std::string::npos)
      << out_;
  EXPECT_EQ(out_.find("whole"), std::string::npos) << out_;
  ExpectTheNextRunWritesTheImageWhole();
}

INSTANTIATE_TEST_SUITE_P(Boards, FlashReport,
                         ::testing::Values(ReportBoard{"a", "0x80040000"},
                                           ReportBoard{"b", "0x9C040000"},
                                           ReportBoard{"c", "0x9C040000"}),
                         [](const auto& test) { return std::string("board_") + test.param.board; });

// Hardware that cannot start: a faults.txt the chip model does not take, or
// a flash bank that is no file.  romscribe-flash names the culprit and ends
// with its set-up code 2 (not an abort), in its output, the terminal's debug
// output and event log; the bank and faults.txt stay as they were.
struct BrokenHardwareCase {
  const char* name;
  const char* board;
  const char* faults;  // hardware/faults.txt, or nullptr
  enum class Bank { kFile, kFolder, kFifo } bank;
  const char* culprit;  // "{H}" the hardware folder
};

void PrintTo(const BrokenHardwareCase& c, std::ostream* out) { *out << c.name; }

class BrokenHardware : public RomliftTerminalTest,
                       public ::testing::WithParamInterface<BrokenHardwareCase> {};

TEST_P(BrokenHardware, RomscribeFlashNamesTheCulpritAndEndsWithTwo) {
  const BrokenHardwareCase& c = GetParam();
  ASSERT_EQ(Run(std::string("create --board ") + c.board + " " + Folder()), 0) << err_;
  const auto hardware = temp_.path() / "t" / "hardware";
  const auto bank = hardware / "flash-0.bin";
  if (c.faults != nullptr) std::ofstream(hardware / "faults.txt") << c.faults;
  if (c.bank != BrokenHardwareCase::Bank::kFile) {
    std::filesystem::remove(bank);
    if (c.bank == BrokenHardwareCase::Bank::kFolder) {
      std::filesystem::create_directories(bank);
    } else {
      ASSERT_EQ(::mkfifo(bank.c_str(), 0600), 0);
    }
  }
  const auto before_bank = std::filesystem::is_regular_file(bank) ? ReadHostFile(bank) : "";
  std::ofstream(temp_.path() / "image.bin") << std::string(64, 'i');

  const std::string command = "ROMLIFT_TERMINAL=" + Folder() + " exec '" + ROMSCRIBE_FLASH_PATH +
                              "' '" + (temp_.path() / "image.bin").string() + "' 0 >'" +
                              (temp_.path() / "flash.out").string() + "' 2>&1";
  const int status = std::system(command.c_str());
  const std::string said = ReadHostFile(temp_.path() / "flash.out");
  ASSERT_TRUE(WIFEXITED(status)) << status << said;
  EXPECT_EQ(WEXITSTATUS(status), 2) << said;

  std::string culprit = c.culprit;
  const std::string at = "{H}";
  if (const auto place = culprit.find(at); place != std::string::npos) {
    culprit.replace(place, at.size(), hardware.string());
  }
  EXPECT_EQ(said.find("romscribe: the terminal's board cannot start: "), 0u) << said;
  EXPECT_NE(said.find(culprit), std::string::npos) << said;
  EXPECT_NE(ReadHostFile(temp_.path() / "t" / "debug.log").find(culprit), std::string::npos);
  ASSERT_EQ(Run("events " + Folder()), 0) << err_;
  EXPECT_NE(out_.find(culprit), std::string::npos) << out_;
  if (c.faults != nullptr) {
    EXPECT_EQ(ReadHostFile(hardware / "faults.txt"), c.faults);
  }
  if (c.bank == BrokenHardwareCase::Bank::kFile) {
    EXPECT_TRUE(ReadHostFile(bank) == before_bank);
  }
}

using Bank = BrokenHardwareCase::Bank;
INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenHardware,
    ::testing::Values(
        BrokenHardwareCase{"UnknownWord", "b", "erase-eror 0 40000\n", Bank::kFile,
                           "{H}/faults.txt, line 1: unknown chip fault \"erase-eror\""},
        BrokenHardwareCase{"UnknownWordOnBoardA", "a", "# cut\nerase-eror 0 40000\n", Bank::kFile,
                           "{H}/faults.txt, line 2: unknown chip fault \"erase-eror\""},
        BrokenHardwareCase{"UnknownWordOnBoardC", "c", "erase-eror 0 40000\n", Bank::kFile,
                           "{H}/faults.txt, line 1: unknown chip fault \"erase-eror\""},
        BrokenHardwareCase{"BadNumber", "b", "erase-error 0 4zz00\n", Bank::kFile,
                           "the offset 4zz00 is no hexadecimal number of 32 bits"},
        BrokenHardwareCase{"NegativeCount", "b", "erase-error 0 40000 10 -2\n", Bank::kFile,
                           "the count -2 is no decimal number from 1 to 2147483647"},
        BrokenHardwareCase{"OffsetPast32Bits", "b", "power-cut-erase 0 100040000\n", Bank::kFile,
                           "the offset 100040000 is no hexadecimal number of 32 bits"},
        BrokenHardwareCase{"PowerCutCountPast32Bits", "b", "power-cut-program 0 100000000\n",
                           Bank::kFile,
                           "the count of bytes 100000000 is no hexadecimal number of 32 bits"},
        BrokenHardwareCase{"FieldTooMany", "b", "power-cut-program 0 40000 2\n", Bank::kFile,
                           "a power cut in a program takes a bank and a count of bytes"},
        BrokenHardwareCase{"NoSuchBank", "b", "erase-error 7 0\n", Bank::kFile,
                           "no flash bank 7 (this board has"},
        BrokenHardwareCase{"BankIsAFolder", "b", nullptr, Bank::kFolder,
                           "cannot open the flash bank {H}/flash-0.bin: Is a directory"},
        BrokenHardwareCase{"BankIsAFifo", "b", nullptr, Bank::kFifo,
                           "the flash bank {H}/flash-0.bin is no regular file"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
