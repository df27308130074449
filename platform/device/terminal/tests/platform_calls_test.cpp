// The platform calls the target builds make, as their stand-ins on the
// simulated terminal answer and record them.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/device/terminal/cabinet_installer.h"
#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/kernel_io.h"
#include "platform/device/terminal/os_update_library.h"
#include "platform/device/terminal/processes.h"
#include "platform/device/terminal/shell_library.h"
#include "platform/device/terminal/storage.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/tests/temp_folder.h"

namespace platform::device::terminal {
namespace {

// Each test gets a fresh temp folder holding the simulated file system under "fs" and the event
// log; the tests below query the three folders made here.
class PlatformCallsTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, not list order, so temp_ exists before files_ and
  // events_ use its path.
  PlatformCallsTest() : files_(temp_.path() / "fs"), events_(temp_.path() / "events.log") {
    for (const wchar_t* folder : {L"\\Windows", L"\\Temp", L"\\Storage Card\\pkg"}) {
      files_.CreateDirectory(folder);
    }
  }
  // Returns the texts of one source's events, such as "kernel", "shell", "mira" or "process", in
  // log order.
  std::vector<std::string> Texts(std::string_view source) const {
    std::vector<std::string> texts;
    for (const auto& event : events_.ReadAll()) {
      if (event.source == source) texts.push_back(event.text);
    }
    return texts;
  }
  testing::TempFolder temp_;
  FileSystem files_;
  EventLog events_;
};

TEST_F(PlatformCallsTest, KernelControlsAreRecordedWithTheirInputBytesInOrder) {
  KernelIoStandIn kernel(events_);
  const std::uint32_t one = 1;
  std::uint32_t returned = 99;
  ASSERT_TRUE(kernel.KernelIoControl(0x01010134, &one, sizeof one, nullptr, 0, &returned));
  EXPECT_EQ(returned, 0u);
  ASSERT_TRUE(
      kernel.KernelIoControl(KernelIoStandIn::kIoctlHalReboot, nullptr, 0, nullptr, 0, nullptr));

  auto calls = KernelIoStandIn::Calls(events_);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].code, 0x01010134u);
  EXPECT_EQ(calls[0].input, (std::vector<std::uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(calls[1].code, 0x0101003Cu);
  EXPECT_TRUE(calls[1].input.empty());
  // position gives each call's place in the log, so it proves the order in which the calls were
  // made.
  EXPECT_LT(calls[0].position, calls[1].position);
  EXPECT_EQ(Texts("kernel").back(), "reboot warm requested by IOCTL_HAL_REBOOT");
}

// present and with_export say what Install puts on the terminal, scripted is what ExitWindowsEx is
// set to return, result is the expected answer (nullopt when the call cannot be made), and
// reboot_recorded says whether the last shell event is a reboot.
struct ShellCase {
  const char* name;
  bool present;
  bool with_export;
  std::int32_t scripted;
  std::optional<std::int32_t> result;
  bool reboot_recorded;
};

class ShellLibraryTest : public PlatformCallsTest,
                         public ::testing::WithParamInterface<ShellCase> {};

TEST_P(ShellLibraryTest, ExitWindowsExAnswersAsTheLibraryOnTheTerminalIs) {
  const ShellCase& c = GetParam();
  ASSERT_TRUE(ShellLibraryStandIn::Install(files_, c.present, c.with_export, c.scripted));
  ShellLibraryStandIn shell(files_, events_);
  EXPECT_EQ(shell.ExitWindowsEx(ShellLibraryStandIn::kEwxReboot, 0), c.result);
  auto texts = Texts("shell");
  const bool rebooted = !texts.empty() && texts.back() == "reboot warm requested by ExitWindowsEx";
  EXPECT_EQ(rebooted, c.reboot_recorded);
}

// A scripted 0 comes back as 0 and logs no reboot; with the export or the whole library missing
// the answer is nullopt, whatever is scripted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShellLibraryTest,
    ::testing::Values(ShellCase{"Reboots", true, true, 1, 1, true},
                      ShellCase{"CallReturnsZero", true, true, 0, 0, false},
                      ShellCase{"ExportMissing", true, false, 1, std::nullopt, false},
                      ShellCase{"LibraryMissing", false, false, 1, std::nullopt, false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(PlatformCallsTest, OsUpdateRequestIsKeptByteForByteAndTheResultIsScripted) {
  ASSERT_TRUE(OsUpdateLibraryStandIn::Install(files_, true, -17));
  OsUpdateLibraryStandIn library(files_, events_);
  // Bytes 0, 1, 4 and 5 carry set values; the UTF-16 path starts at byte 8 and the zeroed array
  // gives it its terminator, since memcpy copies only size*2 bytes.
  std::array<std::uint8_t, OsUpdateLibraryStandIn::kRequestBytes> request{};
  request[0] = 0x2C;
  request[1] = 0x08;
  request[4] = 0x2C;
  request[5] = 0x08;
  const std::u16string path = u"\\Temp\\nk.bin";
  std::memcpy(request.data() + 8, path.data(), path.size() * 2);
  // Setting the last byte shows that all kRequestBytes are kept, not only the bytes up to the
  // path.
  request.back() = 0xEE;  // the last byte travels too
  EXPECT_EQ(library.MIRA_UpdateOS(request.data()), -17);
  const std::string kept = testing::ReadHostFile(library.RequestFile());
  ASSERT_EQ(kept.size(), request.size());
  EXPECT_EQ(0, std::memcmp(kept.data(), request.data(), request.size()));
  EXPECT_EQ(Texts("mira"), (std::vector<std::string>{"MIRA_UpdateOS \\Temp\\nk.bin returns -17"}));

  // The same library object now answers nullopt, so whether the library is present is decided at
  // each call.
  ASSERT_TRUE(OsUpdateLibraryStandIn::Install(files_, false));
  EXPECT_EQ(library.MIRA_UpdateOS(request.data()), std::nullopt);
}

// Worked cases: "\TEMP\" matches "\Temp" despite case and the trailing backslash; "\Windows" and
// "" fall back to "\" and get 5,000,000; "\Storage Card\pkg" takes the longer "\storage card"
// entry and so gets nullopt; "\Missing" is nullopt even though "\" covers it, because no such
// folder exists.
TEST_F(PlatformCallsTest, FreeSpaceIsPerStoreAndTheLongestFolderWins) {
  ASSERT_TRUE(StorageStandIn::Write(
      temp_.path(),
      {{L"\\", 5'000'000}, {L"\\Temp", 1'048'576}, {L"\\storage card", std::nullopt}}));
  StorageStandIn storage(temp_.path(), files_);
  struct Query {
    const wchar_t* folder;
    std::optional<std::uint64_t> free;
  };
  for (const Query& q :
       {Query{L"\\Temp", 1'048'576}, Query{L"\\TEMP\\", 1'048'576}, Query{L"\\Windows", 5'000'000},
        Query{L"", 5'000'000}, Query{L"\\Storage Card\\pkg", std::nullopt},
        Query{L"\\Missing", std::nullopt}}) {
    EXPECT_EQ(storage.FreeBytesAvailable(q.folder), q.free)
        << std::filesystem::path(q.folder).string();
  }
}

// Without a saved script the answer is the host's real free space, so only its range is checked:
// above zero and no more than the temp folder's capacity.
TEST_F(PlatformCallsTest, FreeSpaceWithoutAScriptIsTheHostFileSystems) {
  StorageStandIn storage(temp_.path(), files_);
  auto free = storage.FreeBytesAvailable(L"\\Temp");
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0u);
  EXPECT_LE(*free, std::filesystem::space(temp_.path()).capacity);
  EXPECT_EQ(storage.FreeBytesAvailable(L"\\NoSuchFolder"), std::nullopt);
}

TEST_F(PlatformCallsTest, PowerStatusNotReportedReadsAs255) {
  std::string error;
  auto profile =
      DeviceProfile::Parse("ac_line = 255\nbattery_flag = 255\nbattery_percent = 255\n", &error);
  ASSERT_TRUE(profile) << error;
  EXPECT_EQ(profile->ac_line_status, 255u);
  EXPECT_EQ(profile->battery_flag, 255u);
  EXPECT_EQ(profile->battery_percent, 255u);
  // Writing the profile back with ToText and parsing it again must keep 255.
  auto again = DeviceProfile::Parse(profile->ToText(), &error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(again->ac_line_status, 255u);
}

class CabinetInstallerTest : public PlatformCallsTest {
 protected:
  CabinetInstallerTest() : processes_(temp_.path(), files_, events_) {
    EXPECT_TRUE(CabinetInstallerStandIn::Install(files_, WCELOAD_STANDIN_PATH));
  }
  TerminalProcesses processes_;
};

TEST_F(CabinetInstallerTest, RecordsItsCommandLineAndEndsWithTheScriptedCode) {
  // A script is saved before each start and read by that start; its first field is the exit code,
  // including 255, and a second field of 0 lets the run end at once.
  for (std::uint32_t code : {0u, 3u, 255u}) {
    ASSERT_TRUE((CabinetInstallerScript{code, 0}.Save(temp_.path())));
    auto process = processes_.Start(CabinetInstallerStandIn::kProgramPath,
                                    {L"/delete 1 /noui /nouninstall \"\\Temp\\my app.cab\""});
    ASSERT_TRUE(process);
    EXPECT_EQ(process->Wait(), code);
  }
  // The command line is logged as given, quotes and all, once per run.
  EXPECT_EQ(CabinetInstallerStandIn::CommandLines(events_),
            std::vector<std::string>(3, "/delete 1 /noui /nouninstall \"\\Temp\\my app.cab\""));
}

TEST_F(CabinetInstallerTest, AHeldInstallerOutlastsAShortWaitAndCanBeEnded) {
  ASSERT_TRUE((CabinetInstallerScript{0, 60000}.Save(temp_.path())));
  auto process = processes_.Start(CabinetInstallerStandIn::kProgramPath, {L"/noui"});
  ASSERT_TRUE(process);
  // A hold of 60000 outlasts the 100 ms wait, so WaitFor returns false; after Terminate, Wait has
  // no exit code to give, and the log names the program by its lowercase path.
  EXPECT_FALSE(process->WaitFor(std::chrono::milliseconds(100)));
  process->Terminate();
  EXPECT_EQ(process->Wait(), std::nullopt);
  EXPECT_EQ(Texts("process").back(), "killed \\windows\\wceload.exe");

  // A new script saved after the kill governs the next start.
  ASSERT_TRUE((CabinetInstallerScript{4, 0}.Save(temp_.path())));
  auto quick = processes_.Start(CabinetInstallerStandIn::kProgramPath, {L"/noui"});
  ASSERT_TRUE(quick);
  EXPECT_TRUE(quick->WaitFor(std::chrono::seconds(30)));
  EXPECT_EQ(quick->Wait(), 4u);
}

}  // namespace
}  // namespace platform::device::terminal
