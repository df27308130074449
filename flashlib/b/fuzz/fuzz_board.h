// What the fuzz targets of RomScribe-b share: the reference board's two
// flash banks, a registry without keys, a board made anew now and then, and
// one FlashUpdate call as a client makes it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "common/flash_update.h"
#include "flashlib/b/romscribe_b.h"
#include "flashlib/large_buffer.h"
#include "platform/device/hardware/machine.h"

namespace flashlib::b::fuzz {

// A registry with no keys: the library runs on its defaults.
class NoRegistry : public RegistryReader {
 public:
  bool KeyExists(std::string_view) override { return false; }
  Dword ReadDword(std::string_view, std::string_view) override { return {false, 0, 2}; }
};

// The reference board with two banks of the 0x881A chip, of which the boot
// loader tells the library `flash_size` bytes, and short chip timings.  The
// second bank is the board's own: the library knows it is there whatever
// the boot loader says.
inline platform::device::hardware::HardwareProfile TwoBankProfile(std::uint32_t flash_size) {
  platform::device::hardware::HardwareProfile profile;
  profile.flash_banks = {{"0", 0x9C000000, 0, 0x881A}, {"1", 0x9D300000, 0, 0x881A}};
  profile.flash_size = flash_size;
  profile.flash_device = 0x881A;
  profile.timing = {20'000, 5'000, 500, 1'000};
  return profile;
}

// The fuzz target's board, made anew on the first run and then every
// `every` runs: the simulated bus hands out a fresh window for every mapping
// and never reuses one, so a board kept for good would run out of window
// space.
template <typename World>
World& RenewedWorld(unsigned every) {
  static std::unique_ptr<World> world;
  static unsigned runs = 0;
  if (runs++ % every == 0) {
    world.reset();
    world = std::make_unique<World>();
  }
  return *world;
}

// What one FlashUpdate gave: its status and the result word it left in the
// request.
struct UpdateOutcome {
  std::int32_t status;
  std::int32_t result;
};

// Hands `size` bytes of `image` to the library as one FlashUpdate of the
// regions in `mask` (any format), in a large buffer the library allocates,
// as a client does; the buffer is freed again.  Aborts when the library has
// no buffer for the image.
inline UpdateOutcome FlashUpdateOf(Library& library, const std::uint8_t* image, std::uint32_t size,
                                   std::uint32_t mask) {
  common::LARGE_BUFFER_ENTRY* table = library.AllocateLargeBuffer(size);
  if (table == nullptr) std::abort();
  flashlib::FillLargeBuffer(table, image, size);
  common::LARGE_BUFFER_INFO info{size, table};
  common::FLASH_UPDATE_REQUEST request{7, mask, 0, &info};
  const std::int32_t status = library.FlashUpdate(&request);
  library.FreeLargeBuffer(table);
  return {status, request.dwResult};
}

}  // namespace flashlib::b::fuzz
