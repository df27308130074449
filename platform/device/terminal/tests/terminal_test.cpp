/*
 * Tests a simulated terminal built in a temporary folder: its device folders, registry values and
 * agent library, the event log that numbers each entry, the parsing and printing of device
 * profiles and driver scripts, and the flash stream driver reached through ActivateDeviceEx,
 * CreateFile and DeviceIoControl. TerminalTest creates and then opens a fresh terminal before each
 * test. StreamDriverTest builds driver devices over that terminal's registry and files, with a
 * script that sets statuses, actions and failures and a recording back end that keeps each update
 * and reboot and writes it to the event log. Parameterized cases cover activation and open
 * failures.
 */
#include "platform/device/terminal/terminal.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>

#include "platform/device/terminal/agent.h"
#include "platform/device/terminal/tests/temp_folder.h"
#include "platform/device/terminal/text.h"

namespace platform::device::terminal {
namespace {

class TerminalTest : public ::testing::Test {
 protected:
  // Create must succeed before Open can load the terminal; a fatal failure here stops the test
  // before its body runs, so every test sees an open terminal_.
  void SetUp() override {
    folder_ = temp_.path() / "t1";
    std::string error;
    ASSERT_TRUE(Terminal::Create(folder_, MakeProfile(), &error)) << error;
    terminal_ = Terminal::Open(folder_, &error);
    ASSERT_TRUE(terminal_) << error;
  }
  // Virtual so that a derived fixture can create the terminal from another profile; the fixtures
  // shown keep the default.
  virtual DeviceProfile MakeProfile() { return DeviceProfile::Default(); }

  // Declared before folder_ and terminal_, so it is destroyed after them: the terminal is closed
  // before its folder is removed.
  testing::TempFolder temp_;
  std::filesystem::path folder_;
  std::unique_ptr<Terminal> terminal_;
};

TEST_F(TerminalTest, ANewTerminalHasTheDeviceFoldersRegistryAndAgent) {
  const auto& files = terminal_->files();
  for (const wchar_t* dir :
       {L"\\windows", L"\\temp", L"\\application\\veltrak\\pkg", L"\\windows\\vztemp"}) {
    EXPECT_TRUE(files.IsDirectory(dir)) << ToUtf8(dir);
  }
  EXPECT_TRUE(files.Exists(L"\\Windows\\RomScribe.dll"));
  EXPECT_EQ(terminal_->registry().QueryString(L"HKLM\\SOFTWARE\\VELTRAK", L"SERVERIP", 100),
            L"127.0.0.1");
  EXPECT_EQ(terminal_->registry().QueryString(L"HKLM\\Comm\\NETWLAN1\\Parms\\TcpIp",
                                              L"DhcpIPAddress", 40),
            L"10.1.2.33");
  // The agent works on the same files and event log as the terminal, so what it records shows up
  // in terminal_->events().
  AgentStandIn agent(files, terminal_->events());
  EXPECT_TRUE(agent.LibraryLoads());
  EXPECT_TRUE(agent.Exports(AgentStandIn::kJobCompletionExport));
  // A second create over the same folder is refused: it would wipe a terminal.
  std::string error;
  EXPECT_FALSE(Terminal::Create(folder_, DeviceProfile::Default(), &error));
}

// Setting the variable makes FolderFromEnvironment return exactly that path; once it is unset the
// result is a different path.
TEST_F(TerminalTest, TheFolderComesFromTheEnvironment) {
  ::setenv(Terminal::kFolderVariable, folder_.c_str(), 1);
  EXPECT_EQ(Terminal::FolderFromEnvironment(), folder_);
  ::unsetenv(Terminal::kFolderVariable);
  EXPECT_NE(Terminal::FolderFromEnvironment(), folder_);
}

// Append returns the 1-based position of the new event, and the agent's completion call takes its
// number from the same counter: 1, then 2 for the agent, then 3.
TEST_F(TerminalTest, AgentCallsAreRecordedWithTheirPositionAmongOtherEvents) {
  AgentStandIn agent(terminal_->files(), terminal_->events());
  EXPECT_EQ(terminal_->events().Append("rsx1", "before"), 1u);
  EXPECT_EQ(agent.PerformJobCompletion(), 2u);
  EXPECT_EQ(terminal_->events().Append("rlift", "two\nlines"), 3u);
  EXPECT_EQ(agent.CompletionPositions(), std::vector<std::uint64_t>{2});
  auto events = terminal_->events().ReadAll();
  ASSERT_EQ(events.size(), 3u);
  // A newline inside an event's text is read back as a backslash followed by n.
  EXPECT_EQ(events[2].text, "two\\nlines");

  // Reinstalled without the completion export, the library still loads but the completion call
  // fails; with false as the second argument it no longer loads at all. Neither failed call adds a
  // position.
  ASSERT_TRUE(AgentStandIn::Install(terminal_->files(), true, /*with_job_completion=*/false));
  EXPECT_TRUE(agent.LibraryLoads());
  EXPECT_FALSE(agent.PerformJobCompletion());
  ASSERT_TRUE(AgentStandIn::Install(terminal_->files(), false, false));
  EXPECT_FALSE(agent.LibraryLoads());
  EXPECT_FALSE(agent.PerformJobCompletion());
  EXPECT_EQ(agent.CompletionPositions().size(), 1u);
}

// Each line is "key = value". "5.2" splits into major 5 and minor 2, "480x640" gives height 640,
// adapter fields are read by position with the server last, and everything after the [registry]
// line is kept verbatim. The round trip compares ToText with ToText, so the printed form must be
// stable, not the same as the input.
TEST(DeviceProfileTest, ParsesEveryKeyAndKeepsTheRegistryTail) {
  std::string error;
  auto profile = DeviceProfile::Parse(
      "os_version = 5.2\noem_info = Brevonix QZ52R6\nscreen = 480x640\nac_line = 0\n"
      "battery_flag = 2\nbattery_percent = 75\nadapter = RXACE 192.168.7.9 255.255.0.0 srv.local\n"
      "agent = no-export\nboard_reset = ignored\n[registry]\n[HKEY_LOCAL_MACHINE\\X]\n",
      &error);
  ASSERT_TRUE(profile) << error;
  EXPECT_EQ(profile->os_major, 5u);
  EXPECT_EQ(profile->os_minor, 2u);
  EXPECT_EQ(profile->screen_height, 640u);
  EXPECT_EQ(profile->battery_percent, 75u);
  ASSERT_EQ(profile->adapters.size(), 1u);
  EXPECT_EQ(profile->adapters[0].dhcp_server, "srv.local");
  EXPECT_FALSE(profile->agent_job_completion);
  EXPECT_TRUE(profile->board_reset_ignored);
  EXPECT_EQ(profile->registry, "[HKEY_LOCAL_MACHINE\\X]\n");
  auto again = DeviceProfile::Parse(profile->ToText(), &error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(again->ToText(), profile->ToText());
  // Rejected: a screen without a second dimension, an unknown key and an unknown board_reset
  // value.
  EXPECT_FALSE(DeviceProfile::Parse("screen = 240\n", &error));
  EXPECT_FALSE(DeviceProfile::Parse("colour = red\n", &error));
  EXPECT_FALSE(DeviceProfile::Parse("board_reset = sometimes\n", &error));
}

// A window line is the answer word followed by the title; the title runs to the end of the line,
// spaces and digits included. A line without a title or with an unknown answer is refused.
TEST(DeviceProfileTest, OtherProgramsWindowsAndHowTheyAnswerAClose) {
  std::string error;
  auto profile = DeviceProfile::Parse(
      "window = closes Notes\nwindow = ignores-close Stock Count 2\nwindow = hangs Frozen\n",
      &error);
  ASSERT_TRUE(profile) << error;
  ASSERT_EQ(profile->windows.size(), 3u);
  EXPECT_EQ(profile->windows[0].title, L"Notes");
  EXPECT_EQ(profile->windows[0].answer, OtherProgramWindow::Answer::kCloses);
  EXPECT_EQ(profile->windows[1].title, L"Stock Count 2");
  EXPECT_EQ(profile->windows[1].answer, OtherProgramWindow::Answer::kIgnoresClose);
  EXPECT_EQ(profile->windows[2].answer, OtherProgramWindow::Answer::kHangs);
  auto again = DeviceProfile::Parse(profile->ToText(), &error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(again->ToText(), profile->ToText());
  EXPECT_FALSE(DeviceProfile::Parse("window = closes\n", &error));
  EXPECT_FALSE(DeviceProfile::Parse("window = sulks Notes\n", &error));
}

// The RSX1: stand-in as the client's flash back-end layer meets it.
class StreamDriverTest : public TerminalTest {
 protected:
  Rsx1StreamDevices MakeDevices(const DriverScript& script, RecordingFlashBackEnd& back_end) {
    return Rsx1StreamDevices(terminal_->registry(), terminal_->files(), script, back_end);
  }
  // Uses EXPECT, not ASSERT, so it still returns a handle when activation fails; callers check the
  // handle themselves.
  DeviceHandle Open(Rsx1StreamDevices& devices) {
    EXPECT_NE(devices.ActivateDeviceEx(L"\\Drivers\\RomScribe"), 0u);
    return devices.CreateFile(L"RSX1:");
  }
};

TEST_F(StreamDriverTest, RecordsEachUpdateWithMaskTypesSizeAndHash) {
  DriverScript script;
  // Scripts mask 1 to answer status -102 and post-update action 2.
  script.status_by_mask[1] = -102;
  script.action_by_mask[1] = 2;
  RecordingFlashBackEnd back_end(script, &terminal_->events());
  auto devices = MakeDevices(script, back_end);
  DeviceHandle handle = Open(devices);
  ASSERT_NE(handle, kInvalidDeviceHandle);

  std::uint32_t mask = 1;
  std::int32_t action = -7;
  std::uint32_t returned = 0;
  // The input is the 4-byte mask; the -7 in action is overwritten with the scripted 2 and returned
  // reports 4 bytes written.
  ASSERT_TRUE(devices.DeviceIoControl(handle, IOCTL_QUERY_POST_UPDATE_ACTION, &mask, 4, &action, 4,
                                      &returned));
  EXPECT_EQ(action, 2);
  EXPECT_EQ(returned, 4u);

  // An image split over two chunks, of which only part of the second holds image bytes.
  std::string first(4096, 'a');
  std::string second = "tail-and-slack";
  // The null entry ends the chunk table.
  common::LARGE_BUFFER_ENTRY table[] = {{first.data(), 4096}, {second.data(), 14}, {nullptr, 0}};
  // The actual size is 4100, so only the first four bytes of the 14-byte second chunk count as
  // image.
  common::LARGE_BUFFER_INFO info{4096 + 4, table};
  // From the record checked below, 5 reaches the back end as download_types and 1 as region_mask.
  common::FLASH_UPDATE_REQUEST request{5, 1, 0, &info};
  std::int32_t status = 0;
  ASSERT_TRUE(devices.DeviceIoControl(handle, IOCTL_FLASH_UPDATE, &request, sizeof request, &status,
                                      4, &returned));
  // The scripted status comes back in the output buffer.
  EXPECT_EQ(status, -102);

  // The expected hash covers exactly the 4100 image bytes: 4096 'a' plus "tail", not the slack.
  std::string image = first + "tail";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(image.data()), image.size(), digest);
  // Two lowercase hex digits per digest byte plus a terminating nul; each snprintf writes two
  // digits and a nul that the next call overwrites.
  char hex[2 * SHA256_DIGEST_LENGTH + 1];
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  }
  ASSERT_EQ(back_end.updates().size(), 1u);
  const auto& record = back_end.updates()[0];
  EXPECT_EQ(record.region_mask, 1u);
  EXPECT_EQ(record.download_types, 5u);
  EXPECT_EQ(record.size, 4100u);
  EXPECT_EQ(record.sha256, hex);
  auto events = terminal_->events().ReadAll();
  ASSERT_EQ(events.size(), 1u);
  // One event line per update, with the mask as eight hex digits.
  EXPECT_EQ(events[0].text,
            std::string("update mask=0x00000001 types=5 size=4100 sha256=") + hex + " status=-102");
}

TEST_F(StreamDriverTest, AFailingStatusFailsTheCallButIsStillWritten) {
  DriverScript script;
  // Mask 4 has no status of its own, so the default -100 applies.
  script.default_status = -100;
  RecordingFlashBackEnd back_end(script, &terminal_->events());
  auto devices = MakeDevices(script, back_end);
  DeviceHandle handle = Open(devices);
  char byte = 'x';
  common::LARGE_BUFFER_ENTRY table[] = {{&byte, 1}, {nullptr, 0}};
  common::LARGE_BUFFER_INFO info{2, table};  // claims more than the buffers hold
  common::FLASH_UPDATE_REQUEST request{2, 4, 0, &info};
  // The -34 is a sentinel that either answer below must replace.
  std::int32_t status = -34;
  std::uint32_t returned = 0;
  EXPECT_FALSE(devices.DeviceIoControl(handle, IOCTL_FLASH_UPDATE, &request, sizeof request,
                                       &status, 4, &returned));
  // The size mismatch is caught before the back end: the call fails with kDriverBadRequest.
  EXPECT_EQ(status, kDriverBadRequest);
  // With the size matching the one buffered byte, the request reaches the back end, whose -100 is
  // written out while the call still fails.
  info.dwActualSize = 1;
  EXPECT_FALSE(devices.DeviceIoControl(handle, IOCTL_FLASH_UPDATE, &request, sizeof request,
                                       &status, 4, &returned));
  EXPECT_EQ(status, -100);
}

// A reboot request needs no output buffer, so null pointers and a zero size are passed.
TEST_F(StreamDriverTest, RebootRequestsAreRecorded) {
  DriverScript script;
  RecordingFlashBackEnd back_end(script, &terminal_->events());
  auto devices = MakeDevices(script, back_end);
  DeviceHandle handle = Open(devices);
  std::uint32_t warm = kRebootWarm;
  std::uint32_t cold = kRebootCold;
  std::uint32_t bogus = 3;
  EXPECT_TRUE(devices.DeviceIoControl(handle, IOCTL_FLASH_REBOOT, &warm, 4, nullptr, 0, nullptr));
  EXPECT_TRUE(devices.DeviceIoControl(handle, IOCTL_FLASH_REBOOT, &cold, 4, nullptr, 0, nullptr));
  // A value other than warm or cold is refused and leaves no record or event.
  EXPECT_FALSE(devices.DeviceIoControl(handle, IOCTL_FLASH_REBOOT, &bogus, 4, nullptr, 0, nullptr));
  ASSERT_EQ(back_end.reboots().size(), 2u);
  EXPECT_EQ(back_end.reboots()[0].how, kRebootWarm);
  EXPECT_EQ(back_end.reboots()[1].how, kRebootCold);
  auto events = terminal_->events().ReadAll();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].text, "reboot warm requested");
  EXPECT_EQ(events[1].text, "reboot cold requested");
}

// One load scenario: the script text, whether the driver library is deleted first, and whether
// activation and opening are then expected to succeed.
struct LoadCase {
  const char* name;
  const char* script;
  bool remove_library;
  bool activates;
  bool opens;
};

class StreamDriverLoadTest : public StreamDriverTest,
                             public ::testing::WithParamInterface<LoadCase> {};

TEST_P(StreamDriverLoadTest, ActivationAndOpeningFailAsScripted) {
  std::string error;
  auto script = DriverScript::Parse(GetParam().script, &error);
  ASSERT_TRUE(script) << error;
  // Without the library file, activation cannot succeed, and opening then fails too.
  if (GetParam().remove_library) {
    ASSERT_TRUE(terminal_->files().DeleteFile(L"\\Windows\\RomScribe.dll"));
  }
  // A null event log: this back end writes no events.
  RecordingFlashBackEnd back_end(*script, nullptr);
  auto devices = MakeDevices(*script, back_end);
  EXPECT_EQ(devices.ActivateDeviceEx(L"\\Drivers\\RomScribe") != 0, GetParam().activates);
  EXPECT_EQ(devices.CreateFile(L"RSX1:") != kInvalidDeviceHandle, GetParam().opens);
  // A failed open must leave a nonzero last error.
  if (!GetParam().opens) {
    EXPECT_NE(devices.LastError(), 0u);
  }
}

// "activate fail" fails both steps, because opening needs an activated driver; "open fail" shows
// that a trailing # comment and extra spaces are ignored. The lambda names each instance after its
// case.
INSTANTIATE_TEST_SUITE_P(
    Scripts, StreamDriverLoadTest,
    ::testing::Values(LoadCase{"Default", "", false, true, true},
                      LoadCase{"ActivationFails", "activate fail\n", false, false, false},
                      LoadCase{"OpenFails", "open fail  # comment\n", false, true, false},
                      LoadCase{"LibraryMissing", "", true, false, false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// "status *" sets the default for every mask and masks may be written in hex: mask 8 gets -34,
// mask 1 falls back to -101, and an action never scripted reads 0. Rejected: a status without a
// value, an unknown verb and an action value too large to fit.
TEST(DriverScriptTest, ParsesMasksAndDefaultsAndRejectsNonsense) {
  std::string error;
  auto script =
      DriverScript::Parse("status * -101\nstatus 0x8 -34\naction 16 4\nreboot fail\n", &error);
  ASSERT_TRUE(script) << error;
  EXPECT_EQ(script->StatusFor(8), -34);
  EXPECT_EQ(script->StatusFor(1), -101);
  EXPECT_EQ(script->ActionFor(16), 4);
  EXPECT_EQ(script->ActionFor(1), 0);
  EXPECT_TRUE(script->reboot_fails);
  auto again = DriverScript::Parse(script->ToText(), &error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(again->ToText(), script->ToText());
  EXPECT_FALSE(DriverScript::Parse("status 1\n", &error));
  EXPECT_FALSE(DriverScript::Parse("explode fail\n", &error));
  EXPECT_FALSE(DriverScript::Parse("action 1 99999999999\n", &error));
}

}  // namespace
}  // namespace platform::device::terminal
