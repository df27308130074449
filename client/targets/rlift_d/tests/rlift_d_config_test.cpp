// Where the soft keys and the enter key come from in each mode: rlift-d
// never opens the agent's key in local mode, so the key codes written there
// do not reach its screens; the reference and rlift-a read them in both
// modes.  On the simulated terminal's registry.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/config/config.h"
#include "client/config/trace.h"
#include "client/targets/reference_profile.h"
#include "client/targets/rlift_a/profile.h"
#include "client/targets/rlift_d/profile.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/tests/temp_folder.h"

namespace client::targets {
namespace {

namespace terminal = platform::device::terminal;

struct KeyCase {
  const char* name;
  const Profile* profile;
  const wchar_t* command_line;
  bool agent_key;  // the agent's key exists, with the three key values
  std::uint32_t soft_key1;
  std::uint32_t soft_key2;
  std::uint32_t enter_key;
};

class KeyCodes : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyCodes, FromTheAgentKeyOrTheDefaults) {
  const KeyCase& c = GetParam();
  terminal::testing::TempFolder temp;
  std::string error;
  terminal::DeviceProfile profile = terminal::DeviceProfile::Default();
  profile.os_major = 5;
  profile.os_minor = 1;
  ASSERT_TRUE(terminal::Terminal::Create(temp.path() / "terminal", profile, &error)) << error;
  auto device = terminal::Terminal::Open(temp.path() / "terminal", &error);
  ASSERT_TRUE(device) << error;
  ASSERT_TRUE(device->files().WriteFile(L"\\windows\\PKG.txt", "-t0 -fnk.bin -s1234\r\n"));
  const std::string values =
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELTRAK]\n\"SERVERIP\"=\"127.0.0.1\"\n\"PACKAGEDIR\"=\"/"
      "pkgs\"\n"
      "\"FTPUSER\"=\"term\"\n\"FTPPASSWORD\"=\"pw\"\n\"SOFTKEY1\"=dword:00000070\n\"SOFTKEY2\"="
      "dword:00000071\n"
      "\"ENTERKEY\"=dword:00000020\n";
  ASSERT_TRUE(device->registry().Merge(
      c.agent_key ? values : "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\VELTRAK]\n", &error))
      << error;
  core::MemoryTrace trace;
  core::ConfigEnvironment environment{device->files(), device->registry(), &trace, {}};
  core::ClientState state;
  ASSERT_EQ(core::LoadConfig(c.command_line, environment, state, *c.profile), core::kOk)
      << trace.Joined();
  EXPECT_EQ(state.softKey1, c.soft_key1);
  EXPECT_EQ(state.softKey2, c.soft_key2);
  EXPECT_EQ(state.enterKey, c.enter_key);
}

constexpr const wchar_t* kLocal = L"-pPKG -l -d\\Temp\\pkg -q\\Temp";
constexpr const wchar_t* kNetwork = L"-pPKG -q\\Temp";

INSTANTIATE_TEST_SUITE_P(
    Builds, KeyCodes,
    ::testing::Values(KeyCase{"rlift_d_Local", &kRliftD, kLocal, true, 123, 124, 13},
                      KeyCase{"rlift_d_LocalWithoutTheAgentKey", &kRliftD, kLocal, false, 123, 124,
                              13},
                      KeyCase{"rlift_d_Network", &kRliftD, kNetwork, true, 0x70, 0x71, 0x20},
                      KeyCase{"rlift_a_Local", &kRliftA, kLocal, true, 0x70, 0x71, 0x20},
                      KeyCase{"rlift_a_Network", &kRliftA, kNetwork, true, 0x70, 0x71, 0x20},
                      KeyCase{"rlift_f_Local", &kReference, kLocal, true, 0x70, 0x71, 0x20}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace client::targets
