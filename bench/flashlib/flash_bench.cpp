// Writes and verifies an image through the RomScribe-b driver into the
// simulated NOR flash, or, for the baseline, copies and compares the same
// bytes with memcpy.  The script beside this file times both as processes.
//
//   flashlib_bench driver|memcpy [MiB]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "flashlib/b/romscribe_b.h"
#include "flashlib/status.h"
#include "platform/device/hardware/machine.h"

namespace {

using platform::device::hardware::HardwareProfile;
using platform::device::hardware::InterruptsOff;
using platform::device::hardware::Machine;

class NoRegistry : public flashlib::b::RegistryReader {
 public:
  bool KeyExists(std::string_view) override { return false; }
  Dword ReadDword(std::string_view, std::string_view) override { return {false, 0, 2}; }
};

std::vector<std::uint8_t> Image(std::size_t bytes) {
  std::vector<std::uint8_t> image(bytes);
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
    const std::uint64_t word = rng();
    std::memcpy(&image[i], &word, 8);
  }
  return image;
}

int Memcpy(const std::vector<std::uint8_t>& image) {
  std::vector<std::uint8_t> flash(image.size(), 0xFF);
  std::memcpy(flash.data(), image.data(), image.size());
  return std::memcmp(flash.data(), image.data(), image.size()) == 0 ? 0 : 1;
}

int Driver(const std::vector<std::uint8_t>& image) {
  const auto size = static_cast<std::uint32_t>(image.size());
  HardwareProfile profile;
  profile.flash_banks = {{"0", 0x98000000, 0, 0x891C}};  // 64 MB of flash
  profile.flash_base = 0x98000000;
  profile.flash_size = 0x04000000;
  profile.flash_device = 0x891C;
  Machine machine({}, profile);
  NoRegistry registry;
  flashlib::b::Library library(machine, registry);
  common::LARGE_BUFFER_ENTRY* table = library.AllocateLargeBuffer(size);
  if (table == nullptr || !flashlib::FillLargeBuffer(table, image.data(), size) ||
      !library.InitializeFlash()) {
    std::fprintf(stderr, "set-up failed\n");
    return 2;
  }
  const common::LARGE_BUFFER_INFO info{size, table};
  library.reader().Initialize(info);

  const std::uint32_t flash = 0xB8000000;
  std::int32_t status = flashlib::kOk;
  std::vector<std::uint8_t> piece(4096);
  {
    // As a download does it: interrupts off, erase, then pieces from the
    // buffer table through the driver, each verified by it.
    InterruptsOff off(machine.interrupts());
    status = library.flash().EraseRange(flash, size);
    library.flash().SetWriteAddress(flash);
    for (std::uint32_t done = 0; status == flashlib::kOk && done < size;) {
      const std::uint32_t n = std::min<std::uint32_t>(4096, size - done);
      library.reader().Read(piece.data(), n);
      status = library.flash().FlashWrite(library.flash().write_address(), piece.data(), n);
      done += n;
    }
  }
  const bool same = std::memcmp(machine.flash(0).contents().data(), image.data(), size) == 0;
  std::printf("status %d, flash %s, device time %.3f s\n", status, same ? "matches" : "DIFFERS",
              static_cast<double>(machine.clock().NowNs()) / 1e9);
  library.FreeLargeBuffer(table);
  return status == flashlib::kOk && same ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "driver";
  const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 32;
  if ((mode != "driver" && mode != "memcpy") || mib == 0 || mib > 64) {
    std::fprintf(stderr, "usage: flashlib_bench driver|memcpy [MiB, 1 to 64]\n");
    return 2;
  }
  const auto image = Image(mib * 1024 * 1024);
  const auto start = std::chrono::steady_clock::now();
  const int result = mode == "driver" ? Driver(image) : Memcpy(image);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: %zu MiB in %.3f s, %.1f MiB/s\n", mode.c_str(), mib, seconds,
              static_cast<double>(mib) / seconds);
  return result;
}
