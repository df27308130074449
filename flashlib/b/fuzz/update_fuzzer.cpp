// Arbitrary bytes as the image of one FlashUpdate: format detection and the
// three readers run into the chip model, on the flash path and on the RAM
// path.  Nothing may crash, read or write out of bounds, leave interrupts off
// or the write enable on, whatever the image says.
//
// The first byte chooses the region; the rest is the image.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "flashlib/b/fuzz/fuzz_board.h"
#include "flashlib/b/romscribe_b.h"
#include "platform/device/hardware/machine.h"

namespace {

using flashlib::b::fuzz::TwoBankProfile;
using platform::device::hardware::Machine;

class Registry : public flashlib::b::RegistryReader {
 public:
  bool KeyExists(std::string_view) override { return true; }
  Dword ReadDword(std::string_view, std::string_view name) override {
    return {true, name == "CxScreen" ? 240u : name == "CyScreen" ? 320u : 16u, 0};
  }
};

// Regions that return without rebooting: splash, platform, application,
// partition table, power micro and battery (RAM path), config block.
constexpr std::uint32_t kMasks[] = {0x4, 0x10, 0x20, 0x80, 0x8, 0x1000, 0x100};

struct World {
  // Small chips keep the erases of wild declared ranges cheap; an image may
  // declare a range inside the second bank.
  World() : machine({}, TwoBankProfile(0x00400000)), library(machine, registry) {
    auto& table = machine.partition_table().bytes();
    flashlib::b::PutPlatformPartition(table, 0x1D, 0xBC100000, 0x80000);
    flashlib::b::PutPlatformPartition(table, 3, 0xBC000000, 0x40000);
    flashlib::b::PutPlatformPartition(table, 1, 0xBC040000, 0x200000);
  }
  Registry registry;
  Machine machine;
  flashlib::b::Library library;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& world = flashlib::b::fuzz::RenewedWorld<World>(500);
  if (size < 1 || size > 0x40000) return 0;
  const std::uint32_t mask = kMasks[data[0] % std::size(kMasks)];
  const auto [status, result] = flashlib::b::fuzz::FlashUpdateOf(
      world.library, data + 1, static_cast<std::uint32_t>(size - 1), mask);
  // Only the two early exits leave the result word alone.
  if (result != status && status != flashlib::kInitFailed && status != flashlib::kNoRamBuffer)
    std::abort();
  if (!world.machine.interrupts().Enabled() || world.machine.board().write_enable().on)
    std::abort();
  return 0;
}
