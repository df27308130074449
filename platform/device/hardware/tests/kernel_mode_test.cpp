// Kernel space from an application's threads: refused in user mode, reached
// after the thread switches, and a switch holds for that thread only.  Its
// own program, since becoming an application cannot be undone.
#include "platform/device/hardware/kernel_mode.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/device/hardware/machine.h"

namespace platform::device::hardware {
namespace {

HardwareProfile SmallProfile() {
  HardwareProfile profile;
  profile.flash_banks = {{"0", 0x9C000000, 0, 0x0016}};
  profile.flash_base = 0x9C000000;
  profile.flash_size = 0x00800000;
  profile.flash_device = 0x0016;
  return profile;
}

// A thread of a system process may give up kernel mode too; the bus must
// refuse it at once, even for a window it has just used.  The switch is made
// on a thread of its own, which leaves the test's main thread as it was.
TEST(KernelMode, SystemThreadThatLeavesKernelModeIsRefusedAtOnce) {
  Machine machine({}, SmallProfile());
  auto& bus = machine.bus();
  ASSERT_FALSE(IsApplicationProcess());
  std::thread leaving([&] {
    EXPECT_EQ(bus.Read32(0xBC000000), 0xFFFFFFFFu);
    EXPECT_TRUE(SetThreadKernelMode(false));
    EXPECT_FALSE(InKernelMode());
    EXPECT_THROW(bus.Read32(0xBC000000), BusFault);
    EXPECT_THROW(bus.Write32(0x9C000000, 0), BusFault);
    EXPECT_FALSE(SetThreadKernelMode(true));
    EXPECT_EQ(bus.Read32(0xBC000000), 0xFFFFFFFFu);
    EXPECT_TRUE(SetThreadKernelMode(false));
  });
  leaving.join();
  EXPECT_TRUE(InKernelMode()) << "the other threads of a system process stay in kernel mode";
  EXPECT_EQ(bus.Read32(0xBC000000), 0xFFFFFFFFu);
}

TEST(KernelMode, ApplicationThreadsReachKernelSpaceOnlyAfterSwitching) {
  Machine machine({}, SmallProfile());
  auto& bus = machine.bus();
  ASSERT_FALSE(IsApplicationProcess());
  EXPECT_EQ(bus.Read32(0xBC000000), 0xFFFFFFFFu) << "a system process runs in kernel mode";

  BecomeApplicationProcess();
  ASSERT_FALSE(InKernelMode());
  struct Access {
    const char* name;
    std::uint32_t address;
  };
  const Access kernel_space[] = {
      {"flash, cached alias", 0x9C000000},
      {"flash, uncached alias", 0xBC000000},
      {"partition table", kPartitionTableAddress},
      {"board registers", kBoardRegisters},
  };
  for (const auto& access : kernel_space) {
    SCOPED_TRACE(access.name);
    EXPECT_THROW(bus.Read32(access.address), BusFault);
    EXPECT_THROW(bus.Write32(access.address, 0), BusFault);
  }
  // A window MmMapIoSpace made is the caller's own and stays reachable.
  const std::uint32_t window = bus.MmMapIoSpace(kLedWindowPhysical, 0x400, false);
  ASSERT_NE(window, 0u);
  bus.Write32(window + 0x108, 0x22);
  EXPECT_EQ(bus.Read32(window + 0x108), 0x22u);

  EXPECT_FALSE(SetThreadKernelMode(true));
  EXPECT_EQ(bus.Read32(0xBC000000), 0xFFFFFFFFu);
  bool other_thread_kernel = true;
  bool other_thread_refused = false;
  std::thread other([&] {
    other_thread_kernel = InKernelMode();
    try {
      bus.Read32(0xBC000000);
    } catch (const BusFault&) {
      other_thread_refused = true;
    }
  });
  other.join();
  EXPECT_FALSE(other_thread_kernel) << "the switch is the calling thread's only";
  EXPECT_TRUE(other_thread_refused);
  EXPECT_TRUE(SetThreadKernelMode(false));
  EXPECT_THROW(bus.Read32(0xBC000000), BusFault);
}

}  // namespace
}  // namespace platform::device::hardware
