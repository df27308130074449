// FlashUpdate of a whole image file as RomScribe-b runs it, for the script
// beside this file to time as a process.
//
//   flashlib_update_bench make <file> <MiB>   write a CE image of that size
//   flashlib_update_bench flash <file>        flash it (CE or gzip) into the simulated NOR flash
//   flashlib_update_bench inflate <file.gz>   the same reader, bytes dropped instead of written
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "converters/image/ce_image.h"
#include "flashlib/b/romscribe_b.h"
#include "flashlib/large_buffer.h"
#include "platform/device/hardware/machine.h"

namespace {

using platform::device::hardware::HardwareProfile;
using platform::device::hardware::Machine;

constexpr std::uint32_t kStart = 0x98100000;

class NoRegistry : public flashlib::b::RegistryReader {
 public:
  bool KeyExists(std::string_view) override { return false; }
  Dword ReadDword(std::string_view, std::string_view) override { return {false, 0, 2}; }
};

class Drop : public flashlib::DownloadTarget {
 public:
  std::int32_t Erase(std::uint32_t, std::uint32_t) override { return 0; }
  std::int32_t Write(std::uint32_t, const std::uint8_t* data, std::uint32_t length) override {
    for (std::uint32_t i = 0; i < length; i += 64) sum_ += data[i];
    return 0;
  }
  std::uint32_t sum_ = 0;
};

// Records of 64 KB whose bytes mix noise and runs, so gzip has work to do
// and something to gain, as with a real OS image.
int Make(const char* file, unsigned mib) {
  const std::uint32_t length = mib << 20;
  std::vector<std::uint8_t> out(converters::image::kCeHeaderSize);
  converters::image::PutCeHeader(out.data(), {kStart, length});
  std::mt19937 rng(7);
  std::vector<std::uint8_t> data(0x10000);
  for (std::uint32_t at = 0; at < length; at += 0x10000) {
    for (std::size_t i = 0; i < data.size(); ++i)
      data[i] = (i / 256) % 2 == 0 ? static_cast<std::uint8_t>(rng() & 0x0F) : static_cast<std::uint8_t>(i >> 8);
    std::uint8_t head[converters::image::kCeRecordHeaderSize];
    converters::image::PutCeRecordHeader(
        head, {kStart + at, 0x10000, converters::image::CeChecksum(data.data(), data.size())});
    out.insert(out.end(), head, head + sizeof head);
    out.insert(out.end(), data.begin(), data.end());
  }
  std::uint8_t end[converters::image::kCeRecordHeaderSize];
  converters::image::PutCeRecordHeader(end, {0, kStart + length, 0});
  out.insert(out.end(), end, end + sizeof end);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                              static_cast<std::streamsize>(out.size()));
  return 0;
}

// The file straight into the library's buffer, as the client fills it while
// it downloads: no second copy of the image in the process.
bool ReadInto(std::FILE* in, common::LARGE_BUFFER_ENTRY* table, std::uint32_t size) {
  for (std::size_t i = 0; size > 0 && table[i].lpvBuffer != nullptr; ++i) {
    const std::uint32_t n = std::min(size, table[i].dwSize);
    if (std::fread(table[i].lpvBuffer, 1, n, in) != n) return false;
    size -= n;
  }
  return size == 0;
}

int Flash(const char* file, bool drop) {
  std::FILE* in = std::fopen(file, "rb");
  if (in == nullptr || std::fseek(in, 0, SEEK_END) != 0) return 2;
  const long length = std::ftell(in);
  if (length <= 0 || length > 0x7FFFFFFF || std::fseek(in, 0, SEEK_SET) != 0) return 2;
  HardwareProfile profile;
  if (drop) {
    // The bytes never reach the chips: the smallest bank will do.
    profile.flash_banks = {{"0", 0x98000000, 0, 0x0016}};  // 8 MB of flash
    profile.flash_size = 0x00800000;
    profile.flash_device = 0x0016;
  } else {
    profile.flash_banks = {{"0", 0x98000000, 0, 0x891C}};  // 64 MB of flash
    profile.flash_size = 0x04000000;
    profile.flash_device = 0x891C;
  }
  profile.flash_base = 0x98000000;
  Machine machine({}, profile);
  NoRegistry registry;
  flashlib::b::Library library(machine, registry);
  Drop sink;
  if (drop) library.set_download_target(&sink);
  const auto size = static_cast<std::uint32_t>(length);
  common::LARGE_BUFFER_ENTRY* table = library.AllocateLargeBuffer(size);
  const bool read = table != nullptr && ReadInto(in, table, size);
  std::fclose(in);
  if (!read) return 2;
  common::LARGE_BUFFER_INFO info{size, table};
  common::FLASH_UPDATE_REQUEST request{7, 0x10, 0, &info};  // platform: no reboot
  const std::int32_t status = library.FlashUpdate(&request);
  library.FreeLargeBuffer(table);
  if (status != 0) {
    std::fprintf(stderr, "FlashUpdate: %d\n", status);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 4) return Make(argv[2], static_cast<unsigned>(std::atoi(argv[3])));
  if (mode == "flash" && argc == 3) return Flash(argv[2], false);
  if (mode == "inflate" && argc == 3) return Flash(argv[2], true);
  std::fprintf(stderr, "usage: flashlib_update_bench make <file> <MiB> | flash <file> | inflate <file.gz>\n");
  return 2;
}
