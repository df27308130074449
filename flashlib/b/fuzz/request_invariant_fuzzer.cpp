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
#include <vector>

#include "flashlib/b/fuzz/fuzz_board.h"
#include "flashlib/b/romscribe_b.h"
#include "flashlib/tests/request_model.h"
#include "platform/device/hardware/machine.h"

namespace {

using flashlib::b::fuzz::NoRegistry;
using flashlib::b::fuzz::TwoBankProfile;
using flashlib::testing::ModelBytes;
using flashlib::testing::ModelTarget;
using platform::device::hardware::Machine;

constexpr std::uint32_t kPartitionStart = 0xBC200000;
constexpr std::uint32_t kPartitionSize = 0x40000;
constexpr std::uint8_t kPartition = 4;

struct World {
  World() : machine({}, TwoBankProfile(0x00400000)), library(machine, registry) {
    flashlib::b::PutPlatformPartition(machine.partition_table().bytes(), kPartition,
                                      kPartitionStart, kPartitionSize);
    for (std::size_t b = 0; b < machine.flash_banks(); ++b) {
      const auto contents = machine.flash(b).contents();
      banks.emplace_back(contents.begin(), contents.end());
    }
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
  NoRegistry registry;
  Machine machine;
  flashlib::b::Library library;
  std::vector<ModelBytes> banks;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& world = flashlib::b::fuzz::RenewedWorld<World>(200);
  std::uint32_t seed = 0;
  std::memcpy(&seed, data, std::min<std::size_t>(size, sizeof seed));
  const ModelTarget target{kPartitionStart, kPartitionSize, kPartition};
  flashlib::testing::RequestMaker maker(seed, target);
  std::string kind;
  const ModelBytes request = maker.Make(&kind);
  bool elsewhere = false;
  const auto decoded =
      flashlib::testing::DecodeRequest(request, target, /*empty_allowed=*/true, &elsewhere);

  // The splash region: no reboot.
  const std::int32_t status =
      flashlib::b::fuzz::FlashUpdateOf(world.library, request.data(),
                                       static_cast<std::uint32_t>(request.size()), 0x4)
          .status;

  const char* fault = nullptr;
  if (decoded && status == 0) {
    for (const auto& op : *decoded)
      world.Put(op.address, op.erase ? ModelBytes(op.length, 0xFF) : op.data);
  } else if (decoded && !elsewhere) {
    fault = "a sound request was refused";
  } else if (!decoded && status == 0) {
    fault = "an unsound request was taken";
  }
  if (fault == nullptr && !world.BanksHold()) fault = "the banks are not as the request decodes";
  if (fault != nullptr) {
    std::fprintf(stderr, "%s, %zu bytes, status %d: %s\n", kind.c_str(), request.size(), status,
                 fault);
    std::abort();
  }
  return 0;
}
