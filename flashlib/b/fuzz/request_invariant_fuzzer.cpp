// The whole-request guarantee, open-ended: the fuzzer's bytes seed the
// random request maker of the default suite's invariant test (every format,
// overlaps, several images, cuts and bit flips), and each request is checked
// on the board's whole banks against the test's own decoder: a request the
// decoder finds unsound is refused with the banks as they were; a sound one
// succeeds and leaves the banks as it decodes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "flashlib/b/romscribe_b.h"
#include "flashlib/large_buffer.h"
#include "flashlib/tests/request_model.h"
#include "platform/device/hardware/machine.h"

namespace {

using flashlib::testing::ModelBytes;
using flashlib::testing::ModelTarget;
using platform::device::hardware::HardwareProfile;
using platform::device::hardware::Machine;

constexpr std::uint32_t kPartitionStart = 0xBC200000;
constexpr std::uint32_t kPartitionSize = 0x40000;
constexpr std::uint8_t kPartition = 4;

class Registry : public flashlib::b::RegistryReader {
 public:
  bool KeyExists(std::string_view) override { return false; }
  Dword ReadDword(std::string_view, std::string_view) override { return {false, 0, 2}; }
};

struct World {
  World() : machine({}, Profile()), library(machine, registry) {
    flashlib::b::PutPlatformPartition(machine.partition_table().bytes(), kPartition,
                                      kPartitionStart, kPartitionSize);
    for (std::size_t b = 0; b < machine.flash_banks(); ++b) {
      const auto contents = machine.flash(b).contents();
      banks.emplace_back(contents.begin(), contents.end());
    }
  }
  static HardwareProfile Profile() {
    HardwareProfile profile;
    profile.flash_banks = {{"0", 0x9C000000, 0, 0x881A}, {"1", 0x9D300000, 0, 0x881A}};
    profile.flash_size = 0x00400000;
    profile.flash_device = 0x881A;
    profile.timing = {20'000, 5'000, 500, 1'000};
    return profile;
  }
  // What the banks must hold: kept up to date with every request.
  void Put(std::uint32_t address, const ModelBytes& data) {
    // A range the library took may run from one bank into the next.
    const std::uint64_t from = address & ~0x20000000u, to = from + data.size();
    std::uint64_t placed = 0;
    for (std::size_t b = 0; b < banks.size(); ++b) {
      const std::uint64_t base = machine.profile().flash_banks[b].kernel_address;
      const std::uint64_t a = std::max(from, base), z = std::min(to, base + banks[b].size());
      if (a >= z) continue;
      std::memcpy(banks[b].data() + (a - base), data.data() + (a - from), z - a);
      placed += z - a;
    }
    if (placed != data.size()) std::abort();  // taken, so in the flash
  }
  bool BanksHold() {
    for (std::size_t b = 0; b < banks.size(); ++b) {
      const auto contents = machine.flash(b).contents();
      if (contents.size() != banks[b].size() ||
          std::memcmp(contents.data(), banks[b].data(), contents.size()) != 0)
        return false;
    }
    return true;
  }
  Registry registry;
  Machine machine;
  flashlib::b::Library library;
  std::vector<ModelBytes> banks;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::unique_ptr<World> world;
  static unsigned runs = 0;
  if (runs++ % 200 == 0) {
    world.reset();
    world = std::make_unique<World>();
  }
  std::uint32_t seed = 0;
  std::memcpy(&seed, data, std::min<std::size_t>(size, sizeof seed));
  const ModelTarget target{kPartitionStart, kPartitionSize, kPartition};
  flashlib::testing::RequestMaker maker(seed, target);
  std::string kind;
  const ModelBytes request = maker.Make(&kind);
  bool elsewhere = false;
  const auto decoded =
      flashlib::testing::DecodeRequest(request, target, /*empty_allowed=*/true, &elsewhere);

  const auto image_size = static_cast<std::uint32_t>(request.size());
  common::LARGE_BUFFER_ENTRY* table = world->library.AllocateLargeBuffer(image_size);
  if (table == nullptr) std::abort();
  flashlib::FillLargeBuffer(table, request.data(), image_size);
  common::LARGE_BUFFER_INFO info{image_size, table};
  common::FLASH_UPDATE_REQUEST flash_request{7, 0x4, 0, &info};  // splash: no reboot
  const std::int32_t status = world->library.FlashUpdate(&flash_request);
  world->library.FreeLargeBuffer(table);

  const char* fault = nullptr;
  if (decoded && status == 0) {
    for (const auto& op : *decoded)
      world->Put(op.address, op.erase ? ModelBytes(op.length, 0xFF) : op.data);
  } else if (decoded && !elsewhere) {
    fault = "a sound request was refused";
  } else if (!decoded && status == 0) {
    fault = "an unsound request was taken";
  }
  if (fault == nullptr && !world->BanksHold()) fault = "the banks are not as the request decodes";
  if (fault != nullptr) {
    std::fprintf(stderr, "%s, %zu bytes, status %d: %s\n", kind.c_str(), request.size(), status,
                 fault);
    std::abort();
  }
  return 0;
}
