// Writes and verifies an image through one build's driver into its board's
// simulated NOR flash (driver-a, driver-b, driver-c on 32-bit regions,
// driver-c16 on the newer board's 16-bit region), or, for the baseline,
// copies and compares the same bytes with memcpy.  The script beside this
// file times them as processes.
//
//   flashlib_bench driver|driver-a|driver-b|driver-c|driver-c16|memcpy [MiB]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "flashlib/a/romscribe_a.h"
#include "flashlib/b/romscribe_b.h"
#include "flashlib/c/romscribe_c.h"
#include "flashlib/status.h"
#include "platform/device/hardware/flash_chip.h"
#include "platform/device/hardware/machine.h"

namespace {

using platform::device::hardware::BoardKind;
using platform::device::hardware::HardwareProfile;
using platform::device::hardware::InterruptsOff;
using platform::device::hardware::Machine;
using platform::device::hardware::flash_chip::kManufacturerId;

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

// The erase, write and verify alone, apart from setting up the board and
// its banks (on a virtual machine, first touching that memory can cost as
// much as the flashing).
class PhaseTimer {
 public:
  PhaseTimer() : start_(std::chrono::steady_clock::now()) {}
  ~PhaseTimer() {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::printf("erase, write and verify: %.3f s\n", seconds);
  }
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;

 private:
  std::chrono::steady_clock::time_point start_;
};

int Memcpy(const std::vector<std::uint8_t>& image) {
  std::vector<std::uint8_t> flash(image.size(), 0xFF);
  const PhaseTimer timer;
  std::memcpy(flash.data(), image.data(), image.size());
  return std::memcmp(flash.data(), image.data(), image.size()) == 0 ? 0 : 1;
}

// As a download does it: interrupts off, erase, then pieces from the buffer
// table through the driver, each verified by it.
std::int32_t EraseAndWrite(Machine& machine, flashlib::NorFlash& flash,
                           flashlib::LargeBufferReader& reader, std::uint32_t at,
                           std::uint32_t size) {
  const PhaseTimer timer;
  InterruptsOff off(machine.interrupts());
  std::int32_t status = flash.EraseRange(at, size);
  std::vector<std::uint8_t> piece(4096);
  flash.SetWriteAddress(at);
  for (std::uint32_t done = 0; status == flashlib::kOk && done < size;) {
    const std::uint32_t n = std::min<std::uint32_t>(4096, size - done);
    reader.Read(piece.data(), n);
    status = flash.FlashWrite(flash.write_address(), piece.data(), n);
    done += n;
  }
  return status;
}

int Report(Machine& machine, std::size_t bank, std::uint32_t bank_offset, std::int32_t status,
           const std::vector<std::uint8_t>& image) {
  const bool same = std::memcmp(machine.flash(bank).contents().data() + bank_offset, image.data(),
                                image.size()) == 0;
  std::printf("status %d, flash %s, device time %.3f s\n", status, same ? "matches" : "DIFFERS",
              static_cast<double>(machine.clock().NowNs()) / 1e9);
  return status == flashlib::kOk && same ? 0 : 1;
}

// The older or newer board through its build's library.  `narrow`: the
// newer board's 16-bit region.
int PlatformDriver(const std::vector<std::uint8_t>& image, BoardKind kind, bool narrow) {
  const auto size = static_cast<std::uint32_t>(image.size());
  HardwareProfile profile = HardwareProfile::ForBoard(kind);
  std::uint32_t at = 0;
  std::uint32_t bank_offset = 0;
  if (kind == BoardKind::kA) {
    at = 0xA0400000;  // 256 KB blocks, past the 64 KB ones
    bank_offset = 0x400000;
  } else if (!narrow) {
    // The same chips on the reference and newer boards, so the builds are
    // compared and not the silicon.
    profile.flash_banks = {{"0", 0x98000000, 0, 0x8803, 32}};  // 64 MB of flash
    profile.flash_base = 0x98000000;
    profile.flash_size = 0x04000000;
    profile.flash_device = 0x8803;
    profile.region_list = {{0xB8000000, 0x04000000, 32, kManufacturerId, 0x8803}};
    at = 0xB8000000;
  } else {
    // One 32 MB chip alone; its region starts above the parameter blocks.
    profile.flash_banks = {{"0", 0x98000000, 0, 0x891C, 16}};
    profile.flash_base = 0x98000000;
    profile.flash_size = 0x02000000;
    profile.flash_device = 0x891C;
    profile.region_list = {{0xB8020000, 0x01FE0000, 16, kManufacturerId, 0x891C}};
    at = 0xB8020000;
    bank_offset = 0x20000;
  }
  Machine machine({}, profile);
  std::unique_ptr<flashlib::PlatformLibrary> library;
  NoRegistry registry;
  if (kind == BoardKind::kA) {
    library =
        std::make_unique<flashlib::a::Library>(machine, flashlib::PlatformServices{}, nullptr);
  } else if (kind == BoardKind::kB) {
    library = std::make_unique<flashlib::b::Library>(machine, registry);
  } else {
    library = std::make_unique<flashlib::c::Library>(machine, flashlib::PlatformServices{});
  }
  common::LARGE_BUFFER_ENTRY* table = library->AllocateLargeBuffer(size);
  if (table == nullptr || !flashlib::FillLargeBuffer(table, image.data(), size) ||
      !library->heap().Create() || !library->MapDriverGlobals() || !library->InitializeFlash()) {
    std::fprintf(stderr, "set-up failed\n");
    return 2;
  }
  const common::LARGE_BUFFER_INFO info{size, table};
  library->reader().Initialize(info);
  const std::int32_t status = EraseAndWrite(machine, library->flash(), library->reader(), at, size);
  const int result = Report(machine, 0, bank_offset, status, image);
  library->FreeLargeBuffer(table);
  return result;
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
    const PhaseTimer timer;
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
  const bool known = mode == "driver" || mode == "driver-a" || mode == "driver-b" ||
                     mode == "driver-c" || mode == "driver-c16" || mode == "memcpy";
  // The 16-bit region is one 32 MB chip less its parameter blocks.
  const std::size_t most = mode == "driver-c16" ? 31 : 64;
  if (!known || mib == 0 || mib > most) {
    std::fprintf(stderr,
                 "usage: flashlib_bench driver|driver-a|driver-b|driver-c|driver-c16|memcpy "
                 "[MiB, 1 to 64; 31 on the 16-bit region]\n");
    return 2;
  }
  const auto image = Image(mib * 1024 * 1024);
  const auto start = std::chrono::steady_clock::now();
  int result = 0;
  if (mode == "driver")
    result = Driver(image);
  else if (mode == "driver-b")
    result = PlatformDriver(image, BoardKind::kB, false);
  else if (mode == "driver-a")
    result = PlatformDriver(image, BoardKind::kA, false);
  else if (mode == "driver-c")
    result = PlatformDriver(image, BoardKind::kC, false);
  else if (mode == "driver-c16")
    result = PlatformDriver(image, BoardKind::kC, true);
  else
    result = Memcpy(image);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: %zu MiB in %.3f s, %.1f MiB/s\n", mode.c_str(), mib, seconds,
              static_cast<double>(mib) / seconds);
  return result;
}
