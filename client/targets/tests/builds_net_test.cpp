// Each build against a misbehaving FTP server (pyftpdlib on 127.0.0.1).
//
// The existence check of a package file when no data connection can be had:
// rlift-b stops each try at once with its box and rlift-c the same way
// without one; the reference and rlift-e go on to send NLST without a data
// connection and fail on the server's 425.  The job's file check tries each
// file 11 times; since the server never said the file is missing, the run
// ends as a network failure.  The person in front of the terminal closes
// the boxes and answers the failure with ABORT.
//
// A server that stops answering, or resets the control connection, during
// the checks: a network failure at once, which -y retries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "client/net/tests/net_test_support.h"
#include "common/flash_update.h"
#include "platform/device/terminal/stream_driver.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/tests/temp_folder.h"
#include "platform/device/terminal/text.h"

namespace client::targets {
namespace {

namespace terminal = platform::device::terminal;
using client::core::testing::PatternBytes;
using client::core::testing::ReadBytes;
using client::core::testing::ServerProcess;
using client::core::testing::WriteBytes;

std::string Sha256(std::string bytes) {
  common::LARGE_BUFFER_ENTRY table[2] = {{bytes.data(), static_cast<std::uint32_t>(bytes.size())},
                                         {nullptr, 0}};
  common::LARGE_BUFFER_INFO info{static_cast<std::uint32_t>(bytes.size()), table};
  common::FLASH_UPDATE_REQUEST request{0, 0, 0, &info};
  return terminal::HashRequestImage(request).value_or("");
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// A terminal whose agent points at a pyftpdlib package server for package
// PKG, whose response file lists nk.bin; the server holds the image under
// `served_as` and misbehaves as told.  Runs a build on the terminal.
class MisbehavingServer {
 public:
  MisbehavingServer(const std::filesystem::path& work, const std::vector<std::string>& faults,
                    bool passive, const std::string& image, const std::string& served_as = "nk.bin")
      : work_(work) {
    const auto root = work_ / "server";
    std::filesystem::create_directories(root / "pkgs" / "PKG");
    WriteBytes(root / "pkgs" / "PKG" / served_as, image);
    const char* script = std::getenv("FTP_SERVER_SCRIPT");
    EXPECT_NE(script, nullptr);
    std::vector<std::string> argv{"/usr/bin/python3",
                                  script,
                                  "--root",
                                  root.string(),
                                  "--port-file",
                                  (work_ / "port").string(),
                                  "--user",
                                  "term",
                                  "--password",
                                  "pw",
                                  "--log",
                                  log().string()};
    argv.insert(argv.end(), faults.begin(), faults.end());
    server_ = std::make_unique<ServerProcess>(argv);
    const std::string port = server_->WaitForPortFile(work_ / "port");
    EXPECT_FALSE(port.empty());

    std::string error;
    terminal::DeviceProfile profile = terminal::DeviceProfile::Default();
    profile.os_major = 7;
    EXPECT_TRUE(terminal::Terminal::Create(folder(), profile, &error)) << error;
    auto device = terminal::Terminal::Open(folder(), &error);
    EXPECT_TRUE(device) << error;
    if (!device) return;
    const std::wstring key = L"HKLM\\SOFTWARE\\VELTRAK";
    auto& registry = device->registry();
    EXPECT_TRUE(registry.SetString(key, L"SERVERIP", L"127.0.0.1"));
    EXPECT_TRUE(registry.SetString(key, L"PACKAGEDIR", L"/pkgs"));
    EXPECT_TRUE(registry.SetString(key, L"FTPUSER", L"term"));
    EXPECT_TRUE(registry.SetString(key, L"FTPPASSWORD", L"pw"));
    EXPECT_TRUE(registry.SetString(key, L"FTPPORT", terminal::FromUtf8(port)));
    EXPECT_TRUE(registry.SetString(key, L"PASSIVEMODE", passive ? L"1" : L"0"));
    EXPECT_TRUE(device->files().WriteFile(
        L"\\windows\\PKG.txt", "-t0 -fnk.bin -s" + std::to_string(image.size()) + "\r\n"));
  }

  std::filesystem::path folder() const { return work_ / "terminal"; }
  std::filesystem::path log() const { return work_ / "commands.log"; }
  std::string Commands() const { return ReadBytes(log()); }

  // Runs `program` with `options`, its network time-outs `timeout_ms`; its
  // output.
  std::string Run(const char* program, const std::string& options, int timeout_ms = 0) const {
    const std::string timeout =
        timeout_ms > 0 ? "ROMLIFT_NET_TIMEOUT_MS=" + std::to_string(timeout_ms) + " " : "";
    const std::string command = timeout + "ROMLIFT_TERMINAL='" + folder().string() + "' '" +
                                program + "' " + options + " >'" + (work_ / "out").string() +
                                "' 2>&1";
    std::system(command.c_str());
    return ReadBytes(work_ / "out");
  }

  std::vector<terminal::Event> Events() const {
    std::string error;
    auto device = terminal::Terminal::Open(folder(), &error);
    EXPECT_TRUE(device) << error;
    return device ? device->events().ReadAll() : std::vector<terminal::Event>{};
  }

 private:
  std::filesystem::path work_;
  std::unique_ptr<ServerProcess> server_;
};

struct ListingCase {
  const char* name;
  const char* program;
  bool passive;
  const char* fault;               // the server's misbehaviour
  std::vector<std::string> boxes;  // the check's boxes, in order
  int nlst_on_the_wire;
};

void PrintTo(const ListingCase& c, std::ostream* out) { *out << c.name; }

class ExistenceCheckTest : public ::testing::TestWithParam<ListingCase> {
 protected:
  terminal::testing::TempFolder temp_;
};

TEST_P(ExistenceCheckTest, BoxesCodeAndWire) {
  const ListingCase& c = GetParam();
  MisbehavingServer server(temp_.path(), {c.fault}, c.passive, std::string(1000, 'n'));
  const std::string output = server.Run(c.program, "-pPKG -y0");

  std::vector<std::string> boxes;
  std::string exit;
  bool shown_network_error = false;
  bool shown_file_error = false;
  for (const auto& event : server.Events()) {
    if (event.source == "rlift" && event.text.starts_with("messagebox ")) {
      // The existence check's own boxes; rlift-c's LED error that ends the
      // job comes with boxes of its own.
      const auto open = event.text.rfind(" \"");
      const std::string text = event.text.substr(open + 2, event.text.size() - open - 3);
      if (text.starts_with("FTP_LS_ERR") || text == "accept socket failed") boxes.push_back(text);
    }
    if (event.source == "rlift" && event.text.starts_with("exit ")) {
      exit = event.text;
    }
    shown_network_error |= event.source == "rlift" && event.text == "status ERROR LOADING | [-813]";
    shown_file_error |=
        event.source == "rlift" && event.text.starts_with("status FILE ACCESS ERROR");
  }
  EXPECT_EQ(boxes, c.boxes) << output;
  // The server never said the file is missing.
  EXPECT_EQ(exit, "exit -813") << output;
  EXPECT_TRUE(shown_network_error) << output;
  EXPECT_FALSE(shown_file_error) << output;
  EXPECT_EQ(Count(server.Commands(), "NLST\n"), c.nlst_on_the_wire);
}

std::vector<std::string> Times(int n, const std::string& box) {
  return std::vector<std::string>(n, box);
}

INSTANTIATE_TEST_SUITE_P(
    Builds, ExistenceCheckTest,
    ::testing::Values(
        ListingCase{"b_ActiveNeverConnectsBack", RLIFT_B_PATH, false, "--no-connect-back",
                    Times(11, "FTP_LS_ERR 3"), 11},
        ListingCase{"b_PassiveRefused", RLIFT_B_PATH, true, "--refuse-pasv",
                    Times(11, "FTP_LS_ERR 6"), 0},
        ListingCase{"c_ActiveNeverConnectsBack", RLIFT_C_PATH, false, "--no-connect-back", {}, 11},
        ListingCase{"c_PassiveRefused", RLIFT_C_PATH, true, "--refuse-pasv", {}, 0},
        // The data connection that PASV did not give is not looked at: NLST
        // goes out and the server's 425 is a reply the check does not take.
        ListingCase{"f_PassiveRefused", RLIFT_F_PATH, true, "--refuse-pasv",
                    Times(11, "FTP_LS_ERR 5"), 11},
        ListingCase{"e_PassiveRefused", RLIFT_E_PATH, true, "--refuse-pasv",
                    Times(11, "FTP_LS_ERR 5"), 11}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The reference build when the server stops answering or drops the control
// connection during the existence checks, with one-second network time-outs:
// no eleven tries on a dead connection, no "FILE ACCESS ERROR", but a network
// failure that -y retries (the server misbehaves once, so the retry
// flashes the image), or that ends the run with -813 without -y.  A file
// the server says is missing stays -908 and is not retried.
struct SilenceCase {
  const char* name;
  std::vector<std::string> faults;
  const char* served_as;
  bool passive;
  const char* options;
  const char* exit;
  const char* failure_status;  // shown before the retry or the end
  int logins;                  // USER on the wire
  int nlst;                    // NLST on the wire
  bool flashed;
  bool control_lost;  // the trace says the control connection was lost
};

void PrintTo(const SilenceCase& c, std::ostream* out) { *out << c.name; }

class ServerStopsAnswering : public ::testing::TestWithParam<SilenceCase> {
 protected:
  terminal::testing::TempFolder temp_;
};

TEST_P(ServerStopsAnswering, IsANetworkFailureThatTheRetryGetsPast) {
  const SilenceCase& c = GetParam();
  const std::string image = PatternBytes(70000, 3);
  MisbehavingServer server(temp_.path(), c.faults, c.passive, image, c.served_as);
  const std::string output = server.Run(RLIFT_F_PATH, c.options, 1000);

  std::string exit;
  bool shown_failure = false;
  bool shown_file_error = false;
  std::vector<std::string> updates;
  for (const auto& event : server.Events()) {
    if (event.source == "rlift" && event.text.starts_with("exit ")) exit = event.text;
    shown_failure |=
        event.source == "rlift" && event.text == std::string("status ") + c.failure_status;
    shown_file_error |=
        event.source == "rlift" && event.text.starts_with("status FILE ACCESS ERROR");
    if (event.source == "rsx1" && event.text.starts_with("update ")) updates.push_back(event.text);
  }
  EXPECT_EQ(exit, c.exit) << output;
  EXPECT_TRUE(shown_failure) << output;
  EXPECT_EQ(shown_file_error, std::string(c.exit) == "exit -908") << output;
  const std::string commands = server.Commands();
  EXPECT_EQ(Count(commands, "USER\n"), c.logins) << commands;
  EXPECT_EQ(Count(commands, "NLST\n"), c.nlst) << commands;
  if (c.flashed) {
    ASSERT_EQ(updates.size(), 1u) << output;
    EXPECT_NE(updates[0].find(" size=70000 sha256=" + Sha256(image) + " status=0"),
              std::string::npos)
        << updates[0];
  } else {
    EXPECT_TRUE(updates.empty()) << output;
  }
  // The trace says what became of the control connection.
  const std::string trace = ReadBytes(server.folder() / "debug.log");
  EXPECT_EQ(trace.find("rlift ftp: control connection lost: ") != std::string::npos, c.control_lost)
      << trace;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ServerStopsAnswering,
    ::testing::Values(SilenceCase{"PasvNeverAnsweredThenRetried",
                                  {"--silent", "PASV", "--control-faults", "1"},
                                  "nk.bin",
                                  true,
                                  "-pPKG -y1 -z1",
                                  "exit 0",
                                  "ERROR LOADING | [-813]",
                                  2,
                                  1,
                                  true,
                                  true},
                      SilenceCase{"ResetOnNlstThenRetried",
                                  {"--reset-on", "NLST", "--control-faults", "1"},
                                  "nk.bin",
                                  true,
                                  "-pPKG -y1 -z1",
                                  "exit 0",
                                  "ERROR LOADING | [-813]",
                                  2,
                                  2,
                                  true,
                                  true},
                      SilenceCase{"ActiveNlstNeverAnsweredThenRetried",
                                  {"--silent", "NLST", "--control-faults", "1"},
                                  "nk.bin",
                                  false,
                                  "-pPKG -y1 -z1",
                                  "exit 0",
                                  "ERROR LOADING | [-813]",
                                  2,
                                  2,
                                  true,
                                  true},
                      SilenceCase{"PasvNeverAnsweredNoRetry",
                                  {"--silent", "PASV"},
                                  "nk.bin",
                                  true,
                                  "-pPKG -y0",
                                  "exit -813",
                                  "ERROR LOADING | [-813]",
                                  1,
                                  0,
                                  false,
                                  true},
                      SilenceCase{"ResetOnNlstEveryTime",
                                  {"--reset-on", "NLST"},
                                  "nk.bin",
                                  true,
                                  "-pPKG -y2 -z1",
                                  "exit -813",
                                  "ERROR LOADING | [-813]",
                                  3,
                                  3,
                                  false,
                                  true},
                      // Only the server's own answer makes a missing file, and no retry
                      // brings it.
                      SilenceCase{"FileNotOnTheServer",
                                  {},
                                  "other.bin",
                                  true,
                                  "-pPKG -y2 -z1",
                                  "exit -908",
                                  "FILE ACCESS ERROR | nk.bin",
                                  1,
                                  11,
                                  false,
                                  false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace client::targets
