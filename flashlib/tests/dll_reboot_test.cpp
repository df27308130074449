// Each shipped RomScribe.dll on a terminal of its own, loaded and called the
// way the flash driver calls it, in a process of its own: a reset ends that
// process as it ends everything on the device, and what a person watching
// the terminal would see of it is in the terminal's event log.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/flash_update.h"
#include "flashlib/tests/image_builders.h"
#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/terminal.h"

namespace flashlib {
namespace {

namespace fs = std::filesystem;
namespace terminal = platform::device::terminal;
using namespace flashlib::testing;

using BootFn = std::int32_t (*)();
using FlashUpdateFn = std::int32_t (*)(common::FLASH_UPDATE_REQUEST*);
using AllocateFn = common::LARGE_BUFFER_ENTRY* (*)(std::uint32_t);

enum class Call { kColdBoot, kWarmBoot, kOsImage };

// How the child process ended: the export returned (with its value), or the
// board reset and the process ended inside the call.
constexpr int kReturnedZero = 10;
constexpr int kReturnedOther = 11;
constexpr int kNotLoaded = 12;

// Runs in the child: load the library, make the one call, report.
[[noreturn]] void CallInChild(const char* dll, Call call, std::uint32_t image_start) {
  void* library = dlopen(dll, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) std::_Exit(kNotLoaded);
  std::int32_t result = 0;
  if (call == Call::kOsImage) {
    auto allocate = reinterpret_cast<AllocateFn>(dlsym(library, "AllocateLargeBuffer"));
    auto flash_update = reinterpret_cast<FlashUpdateFn>(dlsym(library, "FlashUpdate"));
    if (allocate == nullptr || flash_update == nullptr) std::_Exit(kNotLoaded);
    const Bytes image = CeImage(image_start, 0x40000, {{image_start, Random(4096, 1)}});
    const auto size = static_cast<std::uint32_t>(image.size());
    common::LARGE_BUFFER_ENTRY* table = allocate(size);
    if (table == nullptr) std::_Exit(kNotLoaded);
    std::size_t done = 0;
    for (std::size_t i = 0; done < image.size() && table[i].lpvBuffer != nullptr; ++i) {
      const std::size_t n = std::min<std::size_t>(table[i].dwSize, image.size() - done);
      std::copy_n(image.data() + done, n, static_cast<std::uint8_t*>(table[i].lpvBuffer));
      done += n;
    }
    common::LARGE_BUFFER_INFO info{size, table};
    common::FLASH_UPDATE_REQUEST request{1, 0x1, 0, &info};  // the OS region: reboot now
    result = flash_update(&request);
  } else {
    auto boot = reinterpret_cast<BootFn>(
        dlsym(library, call == Call::kColdBoot ? "FlashColdBoot" : "FlashWarmBoot"));
    if (boot == nullptr) std::_Exit(kNotLoaded);
    result = boot();
  }
  std::_Exit(result == 0 ? kReturnedZero : kReturnedOther);
}

struct RebootCase {
  const char* name;
  const char* dll;
  Call call;
  bool board_reset_ignored;
  std::uint32_t image_start;  // OS image calls: inside the build's flash
  int exit;                   // 0: the board reset inside the call
  const char* event;          // the reboot the event log shows, or ""
};

class DllReboots : public ::testing::TestWithParam<RebootCase> {
 protected:
  DllReboots() {
    root_ = fs::temp_directory_path() /
            ("romscribe-reboot-" + std::to_string(getpid()) + "-" + GetParam().name);
    fs::remove_all(root_);
    auto profile = terminal::DeviceProfile::Default();
    profile.board_reset_ignored = GetParam().board_reset_ignored;
    std::string error;
    EXPECT_TRUE(terminal::Terminal::Create(root_, profile, &error)) << error;
  }
  ~DllReboots() override { fs::remove_all(root_); }

  int RunCall() {
    const RebootCase& c = GetParam();
    const pid_t pid = fork();
    if (pid == 0) {
      setenv(terminal::Terminal::kFolderVariable, root_.c_str(), 1);
      CallInChild(c.dll, c.call, c.image_start);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  std::vector<std::string> Reboots() const {
    std::vector<std::string> reboots;
    for (const auto& event : terminal::EventLog(root_ / "events.log").ReadAll())
      if (event.source == "romscribe" && event.text.starts_with("reboot"))
        reboots.push_back(event.text);
    return reboots;
  }

  fs::path root_;
};

TEST_P(DllReboots, TheEventLogShowsTheReboot) {
  EXPECT_EQ(RunCall(), GetParam().exit);
  const std::string event = GetParam().event;
  EXPECT_EQ(Reboots(),
            event.empty() ? std::vector<std::string>{} : std::vector<std::string>{event});
}

constexpr std::uint32_t kImageA = 0xA0200000;
constexpr std::uint32_t kImageBC = 0xBC200000;

INSTANTIATE_TEST_SUITE_P(
    RomScribe, DllReboots,
    ::testing::Values(
        RebootCase{"a_cold", ROMSCRIBE_A_DLL, Call::kColdBoot, false, 0, 0,
                   "reboot (board reset) by the flash library"},
        RebootCase{"a_warm", ROMSCRIBE_A_DLL, Call::kWarmBoot, false, 0, 0,
                   "reboot (board reset) by the flash library"},
        RebootCase{"a_os_image", ROMSCRIBE_A_DLL, Call::kOsImage, false, kImageA, 0,
                   "reboot (board reset) by the flash library"},
        RebootCase{"a_cold_ignored", ROMSCRIBE_A_DLL, Call::kColdBoot, true, 0, kReturnedZero, ""},
        RebootCase{"b_cold", ROMSCRIBE_B_DLL, Call::kColdBoot, false, 0, 0,
                   "reboot cold requested by the flash library"},
        RebootCase{"b_warm", ROMSCRIBE_B_DLL, Call::kWarmBoot, false, 0, 0,
                   "reboot warm requested by the flash library"},
        RebootCase{"b_os_image", ROMSCRIBE_B_DLL, Call::kOsImage, false, kImageBC, 0,
                   "reboot cold requested by the flash library"},
        RebootCase{"c_cold", ROMSCRIBE_C_DLL, Call::kColdBoot, false, 0, 0,
                   "reboot (reset line) by the flash library"},
        RebootCase{"c_warm", ROMSCRIBE_C_DLL, Call::kWarmBoot, false, 0, 0,
                   "reboot (reset line) by the flash library"},
        RebootCase{"c_os_image", ROMSCRIBE_C_DLL, Call::kOsImage, false, kImageBC, 0,
                   "reboot (reset line) by the flash library"},
        // The export alone arms no watchdog: it returns, and the caller goes on.
        RebootCase{"c_cold_ignored", ROMSCRIBE_C_DLL, Call::kColdBoot, true, 0, kReturnedZero, ""},
        // A static cold boot armed the watchdog before it dropped the line.
        RebootCase{"c_os_image_ignored", ROMSCRIBE_C_DLL, Call::kOsImage, true, kImageBC, 0,
                   "reboot (watchdog) by the flash library"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace flashlib
