// The settings a user gives a client build in the environment: a value a
// setting does not take is refused with the values it does take, before the
// terminal is opened; a value it takes goes on to the terminal.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/device/terminal/tests/temp_folder.h"

namespace client::targets {
namespace {

struct SettingCase {
  const char* name;
  const char* assignment;  // NAME=value, as a shell takes it
  const char* refusal;     // what the message says, or nullptr: the value is taken
};

void PrintTo(const SettingCase& c, std::ostream* out) { *out << c.name; }

class Settings : public ::testing::TestWithParam<SettingCase> {};

TEST_P(Settings, AnUnknownValueIsRefusedWithTheValidOnes) {
  const SettingCase& c = GetParam();
  platform::device::terminal::testing::TempFolder temp;
  // No terminal in this folder: a value that is taken ends at the terminal.
  const auto folder = temp.path() / "no terminal";
  const auto out = temp.path() / "out";
  const std::string command = std::string(c.assignment) + " ROMLIFT_TERMINAL='" + folder.string() +
                              "' '" RLIFT_F_PATH "' '' >'" + out.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ostringstream text;
  text << std::ifstream(out).rdbuf();
  const std::string said = text.str();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0) << said;
  if (c.refusal != nullptr) {
    EXPECT_NE(said.find(c.refusal), std::string::npos) << said;
    EXPECT_EQ(said.find("ROMLIFT_TERMINAL"), std::string::npos) << "refused before the terminal\n"
                                                                << said;
  } else {
    EXPECT_EQ(said.find("is not understood"), std::string::npos) << said;
    EXPECT_NE(said.find("ROMLIFT_TERMINAL"), std::string::npos) << said;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Client, Settings,
    ::testing::Values(
        SettingCase{"PersonMisspelt", "ROMLIFT_PERSON=abrot",
                    "ROMLIFT_PERSON=abrot is not understood; it takes abort (the default) or none"},
        SettingCase{"ClockMisspelt", "ROMLIFT_CLOCK=walll",
                    "ROMLIFT_CLOCK=walll is not understood; it takes wall or stands"},
        SettingCase{
            "AcknowledgeNotANumber", "ROMLIFT_ACKNOWLEDGE_MS=3s",
            "ROMLIFT_ACKNOWLEDGE_MS=3s is not understood; it takes a number of milliseconds"},
        SettingCase{"NetTimeoutBeyondItsRange", "ROMLIFT_NET_TIMEOUT_MS=60000",
                    "ROMLIFT_NET_TIMEOUT_MS=60000 is not understood; it takes a number of "
                    "milliseconds from 1 to 30000"},
        SettingCase{"TftpPortZero", "ROMLIFT_TFTP_PORT=0",
                    "ROMLIFT_TFTP_PORT=0 is not understood; it takes a port number"},
        SettingCase{"PersonNone", "ROMLIFT_PERSON=none", nullptr},
        SettingCase{"ClockStands", "ROMLIFT_CLOCK=stands", nullptr},
        SettingCase{"AcknowledgeZero", "ROMLIFT_ACKNOWLEDGE_MS=0", nullptr},
        SettingCase{"EmptyIsTheDefault", "ROMLIFT_CLOCK=", nullptr}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace client::targets
