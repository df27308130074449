// The power micro's model: what a driver must do to reach programming mode
// and the battery, what a busy micro does with instructions, and what
// survives a reboot.  The library's own tests drive it through the link
// driver; these pin the model's rules down with raw register writes.
#include "platform/device/hardware/power_micro.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/device/hardware/machine.h"
#include "platform/device/hardware/tests/temp_folder.h"

namespace platform::device::hardware {
namespace {

namespace hardware = platform::device::hardware;

// The clock advances in nanoseconds: in the LinkCounter test, advancing 1'000'000'000 gives about
// one second's worth (3,686,400) of counts.
constexpr std::uint64_t kMs = 1'000'000;

// Empties flash_banks, so each Machine here has no flash banks, only the power micro and the small
// parts.
HardwareProfile Profile() {
  HardwareProfile profile;
  profile.flash_banks.clear();
  return profile;
}

// One word in, its reply (0 when none).
std::uint32_t Exchange(Machine& machine, std::uint32_t word) {
  // Advancing the clock before and after the write lets the link finish shifting. Without the
  // wait, a write during shifting is lost, as AWordWrittenWhileTheLinkShiftsIsLost shows.
  machine.clock().Advance(100'000);
  machine.bus().Write32(kPowerLinkTransmit, word);
  machine.clock().Advance(100'000);
  std::uint32_t reply = 0;
  // Drains every waiting word and keeps the last one, so any earlier replies are discarded.
  while ((machine.bus().Read32(kPowerLinkStatus) & kLinkReceiveWaiting) != 0)
    reply = machine.bus().Read32(kPowerLinkReceive);
  return reply;
}

// Each flag lets one step of the sequence be skipped, so the table test can show that leaving it
// out blocks programming mode; the last two writes always happen.
void ResetLow(Machine& machine, bool pin_as_gpio, bool clock_bit_clear) {
  auto& bus = machine.bus();
  if (pin_as_gpio) bus.Write32(kGpioAlternateFunction, bus.Read32(kGpioAlternateFunction) & ~0xCu);
  if (clock_bit_clear) bus.Write32(kLinkClockRegister, bus.Read32(kLinkClockRegister) & ~0x200u);
  bus.Write32(kPowerLinkControl, 8);
  bus.Write32(kGpioClear, 8);
}

class PowerMicroModel : public ::testing::Test {
 protected:
  std::uint32_t Exchange(std::uint32_t word) { return hardware::Exchange(machine_, word); }
  AddressSpace& bus() { return machine_.bus(); }
  PowerMicro& micro() { return machine_.power_micro(); }

  // Passes an empty folder as the first argument; the persistence test passes a real one there.
  Machine machine_{{}, Profile()};
};

TEST(PowerMicroProgrammingMode, EnableEchoesOnlyAfterTheWholeResetSequence) {
  struct Case {
    bool gpio, clock;
    std::uint64_t wait_ms;
    bool echo;
  } cases[] = {{true, true, 25, true},
               {false, true, 25, false},
               {true, false, 25, false},
               {true, true, 5, false}};
  // A fresh Machine per case, so no case inherits programming mode from an earlier one. Only the
  // full sequence followed by 25 ms gets the echo; 5 ms is too short.
  for (const auto& c : cases) {
    Machine machine({}, Profile());
    ResetLow(machine, c.gpio, c.clock);
    machine.clock().Advance(c.wait_ms * kMs);
    const std::uint32_t reply = Exchange(machine, 0xAC530000);
    // The echo is the reply's second byte (bits 15..8) equal to 0x53. The streamed flags and wait
    // identify the failing case.
    EXPECT_EQ(((reply >> 8) & 0xFF) == 0x53, c.echo) << c.gpio << c.clock << c.wait_ms;
    EXPECT_EQ(machine.power_micro().in_programming_mode(), c.echo);
  }
}

TEST_F(PowerMicroModel, BusyMicroSwallowsInstructionsAndProgrammingOnlyClearsBits) {
  ResetLow(machine_, true, true);
  machine_.clock().Advance(25 * kMs);
  ASSERT_EQ((Exchange(0xAC530000) >> 8) & 0xFF, 0x53u);
  Exchange(0xAC800000);  // chip erase: busy for a while
  // Sent right after the erase while the micro is still busy, so swallowed() counts it as 1.
  Exchange(0x40000012);  // too early: lost
  EXPECT_EQ(micro().swallowed(), 1);
  machine_.clock().Advance(40 * kMs);
  Exchange(0x40000012);
  Exchange(0x48000034);
  Exchange(0x4C000000);
  machine_.clock().Advance(10 * kMs);
  // Reads back the two bytes loaded before the commit, 0x12 and 0x34, once the 10 ms have let the
  // write finish.
  EXPECT_EQ(Exchange(0x20000000) & 0xFF, 0x12u);
  EXPECT_EQ(Exchange(0x28000000) & 0xFF, 0x34u);
  // A second write of the page can only clear more bits.
  Exchange(0x40000021);
  Exchange(0x4C000000);
  machine_.clock().Advance(10 * kMs);
  // Writing only clears bits: 0x12 & 0x21 is 0x00.
  EXPECT_EQ(Exchange(0x20000000) & 0xFF, 0x00u);
  // The second byte was not reloaded this time, so its 0xFF leaves 0x34 & 0xFF = 0x34.
  EXPECT_EQ(Exchange(0x28000000) & 0xFF, 0x34u) << "an unloaded byte of the page buffer is 0xFF";
}

TEST_F(PowerMicroModel, BatteryAnswersOnlyWithMonitoringStoppedAndTheBusOpen) {
  // With monitoring running, a read gets no reply.
  EXPECT_EQ(Exchange(0x14010000), 0u);
  Exchange(0x12010000);  // open before stop: refused
  EXPECT_EQ(Exchange(0x14010000), 0u);
  // Stop first, then open; only in this order does the read answer.
  Exchange(0x12000000);
  Exchange(0x12010000);
  const std::uint32_t reply = Exchange(0x14010000);
  // The upper six bits of the reply echo the read instruction, 0x14.
  EXPECT_EQ(reply >> 24 & 0x3F, 0x14u);
  EXPECT_EQ(reply >> 8 & 0xFF, 4u) << "format revision";
  Exchange(0x13200700);
  Exchange(0x13210800);  // while the first write is still going on: lost
  // 20 ms let the first write complete; byte 0x21 never received its 8.
  machine_.clock().Advance(20 * kMs);
  EXPECT_EQ(micro().battery()[0x20], 7);
  EXPECT_NE(micro().battery()[0x21], 8);
  // After this word the read answers 0 again and monitoring() is true.
  Exchange(0x12020000);
  EXPECT_EQ(Exchange(0x14200000), 0u);
  EXPECT_TRUE(micro().monitoring());
}

TEST_F(PowerMicroModel, AWordWrittenWhileTheLinkShiftsIsLost) {
  // No clock advance separates the two writes, so the second arrives while the link is still
  // shifting.
  bus().Write32(kPowerLinkTransmit, 0x12000000);
  EXPECT_EQ(bus().Read32(kPowerLinkStatus) & (kLinkBusy | kLinkTransmitReady), kLinkBusy);
  bus().Write32(kPowerLinkTransmit, 0x12010000);
  EXPECT_EQ(micro().lost_words(), 1);
  // The lost second word never reached the micro, so the bus stays closed.
  EXPECT_FALSE(micro().bus_open());
}

// The inner scope destroys the first Machine before a second one is built on the same folder, so
// the values must come back from its files.
TEST(PowerMicroPersistence, FlashFusesAndBatteryAreKeptAcrossAReboot) {
  const auto folder = testing_support::MakeTempFolder("power-micro");
  HardwareProfile profile;
  profile.flash_banks.clear();
  {
    Machine machine(folder, profile);
    machine.power_micro().flash()[10] = 0x42;
    machine.power_micro().battery()[50] = 0x43;
  }
  Machine again(folder, profile);
  EXPECT_EQ(again.power_micro().flash()[10], 0x42);
  EXPECT_EQ(again.power_micro().battery()[50], 0x43);
  std::filesystem::remove_all(folder);
}

// Presets 16 below the wrap: 0xFFFFFFF0 + 3,686,400 wraps to 3,686,384 (0x383FF0), under
// 0x00400000. Unsigned subtraction still gives the count across the wrap.
TEST(LinkCounter, CountsAt3686400HzAndWraps) {
  Machine machine({}, Profile());
  machine.link_counter().Preset(0xFFFFFFF0u);
  const std::uint32_t before = machine.bus().Read32(kLinkCounter);
  machine.clock().Advance(1'000'000'000);
  EXPECT_NEAR(static_cast<double>(machine.bus().Read32(kLinkCounter) - before), 3'686'400.0, 2.0);
  EXPECT_LT(machine.bus().Read32(kLinkCounter), 0x00400000u);
}

}  // namespace
}  // namespace platform::device::hardware
