// Arbitrary bytes as the image of one FlashUpdate: format detection and the
// three readers run into the chip model, on the flash path and on the RAM
// path.  Nothing may crash, read or write out of bounds, leave interrupts off
// or the write enable on, whatever the image says.
//
// The first byte chooses the region; the rest is the image.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "flashlib/b/romscribe_b.h"
#include "flashlib/large_buffer.h"
#include "platform/device/hardware/machine.h"

namespace {

using platform::device::hardware::HardwareProfile;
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
  World() : machine({}, Profile()), library(machine, registry) {
    auto& table = machine.partition_table().bytes();
    flashlib::b::PutPlatformPartition(table, 0x1D, 0xBC100000, 0x80000);
    flashlib::b::PutPlatformPartition(table, 3, 0xBC000000, 0x40000);
    flashlib::b::PutPlatformPartition(table, 1, 0xBC040000, 0x200000);
  }
  static HardwareProfile Profile() {
    HardwareProfile profile;
    // Small chips keep the erases of wild declared ranges cheap.  The second
    // bank is the board's own: the library knows it is there whatever the
    // boot loader says, and an image may declare a range inside it.
    profile.flash_banks = {{"0", 0x9C000000, 0, 0x881A}, {"1", 0x9D300000, 0, 0x881A}};
    profile.flash_size = 0x00400000;
    profile.flash_device = 0x881A;
    profile.timing = {20'000, 5'000, 500, 1'000};
    return profile;
  }
  Registry registry;
  Machine machine;
  flashlib::b::Library library;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The simulated bus hands out a fresh window for every mapping and never
  // reuses one, so the board is rebuilt now and then before its window
  // space runs out.
  static std::unique_ptr<World> world;
  static unsigned runs = 0;
  if (runs++ % 500 == 0) {
    world.reset();
    world = std::make_unique<World>();
  }
  if (size < 1 || size > 0x40000) return 0;
  const std::uint32_t mask = kMasks[data[0] % std::size(kMasks)];
  const auto image_size = static_cast<std::uint32_t>(size - 1);
  common::LARGE_BUFFER_ENTRY* table = world->library.AllocateLargeBuffer(image_size);
  if (table == nullptr) std::abort();
  flashlib::FillLargeBuffer(table, data + 1, image_size);
  common::LARGE_BUFFER_INFO info{image_size, table};
  common::FLASH_UPDATE_REQUEST request{7, mask, 0, &info};
  const std::int32_t status = world->library.FlashUpdate(&request);
  // Only the two early exits leave the result word alone.
  if (request.dwResult != status && status != flashlib::kInitFailed && status != flashlib::kNoRamBuffer)
    std::abort();
  if (!world->machine.interrupts().Enabled() || world->machine.board().write_enable().on) std::abort();
  world->library.FreeLargeBuffer(table);
  return 0;
}
