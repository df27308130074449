// Random erases and writes through the driver against a plain model of NOR
// flash: erasing sets exactly the asked bytes to 0xFF, programming only
// clears bits, and a write succeeds exactly when no bit had to be set.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "flashlib/b/fuzz/fuzz_board.h"
#include "flashlib/b/romscribe_b.h"
#include "flashlib/status.h"
#include "platform/device/hardware/machine.h"

namespace {

using flashlib::b::fuzz::NoRegistry;
using flashlib::b::fuzz::TwoBankProfile;
using platform::device::hardware::InterruptsOff;
using platform::device::hardware::Machine;

// The driver is given kFlash plus an offset. The model holds bank 0 from its offset 0, and the
// check after each operation compares the two byte for byte.
constexpr std::uint32_t kFlash = 0xBC000000;
constexpr std::uint32_t kArea = 0x00100000;  // the first MB: parameter and main blocks

struct World {
  // Built once and kept across runs. Every run depends on a driver that found its chip, so a
  // failed InitializeFlash stops the fuzzer at once.
  World() : machine({}, TwoBankProfile(0x01000000)), library(machine, registry) {
    table = library.AllocateLargeBuffer(0);
    if (table == nullptr || !library.InitializeFlash()) std::abort();
  }
  Machine machine;
  NoRegistry registry;
  flashlib::b::Library library;
  common::LARGE_BUFFER_ENTRY* table = nullptr;
};

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  // Little-endian, and it stops early when the input runs out, so missing bytes read as zero:
  // bytes 34 12 with Take(3) give 0x1234 and leave size at 0.
  std::uint32_t Take(unsigned bytes) {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < bytes && size > 0; ++i, ++data, --size)
      value |= std::uint32_t{*data} << (8 * i);
    return value;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World;
  auto& bank = world->machine.flash(0);
  auto& flash = world->library.flash();
  // Each run starts with the whole area erased in both the bank and the model, so runs do not
  // depend on one another.
  std::vector<std::uint8_t> model(kArea, 0xFF);
  bank.Fill(0, model);
  std::vector<std::uint8_t> bytes;

  Input in{data, size};
  for (int op = 0; op < 8 && in.size > 0; ++op) {
    const std::uint32_t kind = in.Take(1);
    const std::uint32_t at = in.Take(3) % kArea;
    // One kind value in four is an erase; the rest are writes.
    if (kind % 4 == 0) {
      // Clipped so the range ends inside the area: at 0xFFF00, any length becomes at most 0x100.
      const std::uint32_t length = std::min<std::uint32_t>(in.Take(3) % 0x50000, kArea - at);
      InterruptsOff off(world->machine.interrupts());
      if (flash.EraseRange(kFlash + at, length) != flashlib::kOk) std::abort();
      std::memset(model.data() + at, 0xFF, length);
    } else {
      const std::uint32_t length = std::min<std::uint32_t>(in.Take(2) % 600, kArea - at);
      // The skew shifts the source by 0 to 3 bytes, so the driver gets source pointers that are
      // not aligned.
      const std::uint32_t skew = in.Take(1) % 4;
      bytes.assign(length + skew + 1, 0);  // never an empty vector: its data() may be null
      for (std::uint32_t i = 0; i < length; ++i)
        bytes[skew + i] = static_cast<std::uint8_t>(in.Take(1));
      bool settable = true;
      for (std::uint32_t i = 0; i < length; ++i) {
        // settable turns false when a byte needs a bit that is 0 in the model to become 1. The
        // model still ANDs in every byte, so the later compare expects the whole range programmed
        // even when the write reports failure.
        settable &= (model[at + i] & bytes[skew + i]) == bytes[skew + i];
        model[at + i] &= bytes[skew + i];
      }
      InterruptsOff off(world->machine.interrupts());
      const std::int32_t status = flash.FlashWrite(kFlash + at, bytes.data() + skew, length);
      // A zero-length write must always succeed.
      if ((status == flashlib::kOk) != (settable || length == 0)) {
        std::fprintf(stderr, "write at %u of %u: status %d\n", at, length, status);
        std::abort();
      }
    }
    if (std::memcmp(bank.contents().data(), model.data(), kArea) != 0) {
      std::fprintf(stderr, "flash differs from the model after op %d\n", op);
      std::abort();
    }
    // The driver must leave the write enable off after each operation.
    if (world->machine.board().write_enable().on) std::abort();
  }
  return 0;
}
