// FlashUpdate of a whole image file as RomScribe-b runs it, for the script
// beside this file to time as a process.
//
//   flashlib_update_bench make <file> <MiB>
//       write a CE image of that size at the OS's address (64 KB records of
//       random bytes)
//   flashlib_update_bench make-records <file> <raw file> <MiB> <records> <seed> [address]
//       write a CE image of that size at the OS's address (or the one
//       given) in that many records of random bytes, in random order, and
//       the bytes it holds
//   flashlib_update_bench flash <image> <raw> <address>
//       flash an image (CE, gzip or record text) into the simulated NOR
//       flash of a terminal's board, then check the flash holds <raw> at
//       <address>; "FAILED" and exit 1 when it does not
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "converters/image/ce_image.h"
#include "flashlib/b/romscribe_b.h"
#include "flashlib/large_buffer.h"
#include "platform/device/hardware/machine.h"

namespace {

using platform::device::hardware::HardwareProfile;
using platform::device::hardware::Machine;

// Where a terminal's boot loader puts the operating system.
constexpr std::uint32_t kStart = 0x9C040000;

class NoRegistry : public flashlib::b::RegistryReader {
 public:
  bool KeyExists(std::string_view) override { return false; }
  Dword ReadDword(std::string_view, std::string_view) override { return {false, 0, 2}; }
};

// Records of 64 KB of random bytes, as an OS image is to a compressor.
int Make(const char* file, unsigned mib) {
  const std::uint32_t length = mib << 20;
  std::vector<std::uint8_t> out(converters::image::kCeHeaderSize);
  converters::image::PutCeHeader(out.data(), {kStart, length});
  std::mt19937 rng(7);
  std::vector<std::uint8_t> data(0x10000);
  for (std::uint32_t at = 0; at < length; at += 0x10000) {
    for (auto& byte : data) byte = static_cast<std::uint8_t>(rng());
    std::uint8_t head[converters::image::kCeRecordHeaderSize];
    converters::image::PutCeRecordHeader(
        head, {kStart + at, 0x10000, converters::image::CeChecksum(data.data(), data.size())});
    out.insert(out.end(), head, head + sizeof head);
    out.insert(out.end(), data.begin(), data.end());
  }
  std::uint8_t end[converters::image::kCeRecordHeaderSize];
  converters::image::PutCeRecordHeader(end, {0, kStart + length, 0});
  out.insert(out.end(), end, end + sizeof end);
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return 0;
}

// Records of random sizes around size / count that cover the range
// exactly, written in a random order.
int MakeRecords(const char* file, const char* raw_file, unsigned mib, unsigned count, unsigned seed,
                std::uint32_t start) {
  const std::uint32_t length = mib << 20;
  if (count == 0 || count > length) return 2;
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> raw(length);
  for (auto& byte : raw) byte = static_cast<std::uint8_t>(rng());
  // count - 1 distinct cut points split the range into count records.
  std::vector<std::uint32_t> cuts;
  std::uniform_int_distribution<std::uint32_t> where(1, length - 1);
  std::vector<bool> taken(length, false);
  while (cuts.size() + 1 < count) {
    const std::uint32_t at = where(rng);
    if (!taken[at]) {
      taken[at] = true;
      cuts.push_back(at);
    }
  }
  cuts.push_back(0);
  cuts.push_back(length);
  std::sort(cuts.begin(), cuts.end());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> records;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i)
    records.push_back({cuts[i], cuts[i + 1] - cuts[i]});
  std::shuffle(records.begin(), records.end(), rng);
  std::vector<std::uint8_t> out(converters::image::kCeHeaderSize);
  converters::image::PutCeHeader(out.data(), {start, length});
  out.reserve(length + 12 * (count + 1) + out.size());
  for (const auto& [offset, size] : records) {
    std::uint8_t head[converters::image::kCeRecordHeaderSize];
    converters::image::PutCeRecordHeader(
        head, {start + offset, size, converters::image::CeChecksum(raw.data() + offset, size)});
    out.insert(out.end(), head, head + sizeof head);
    out.insert(out.end(), raw.begin() + offset, raw.begin() + offset + size);
  }
  std::uint8_t end[converters::image::kCeRecordHeaderSize];
  converters::image::PutCeRecordHeader(end, {0, start + length, 0});
  out.insert(out.end(), end, end + sizeof end);
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  std::ofstream(raw_file, std::ios::binary)
      .write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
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

// The bytes of a file, mapped read-only (the page cache's own pages, so the
// check neither copies the file nor takes fresh memory); empty when it
// cannot be read.
class MappedFile {
 public:
  explicit MappedFile(const char* file) {
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0) return;
    if (fstat(fd, &info) == 0 && info.st_size > 0) {
      void* at = mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ,
                      MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (at != MAP_FAILED)
        bytes_ = {static_cast<const std::uint8_t*>(at), static_cast<std::size_t>(info.st_size)};
    }
    close(fd);
  }
  ~MappedFile() {
    if (!bytes_.empty()) munmap(const_cast<std::uint8_t*>(bytes_.data()), bytes_.size());
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::span<const std::uint8_t> bytes_;
};

// The flash holds `raw` at `address` (kernel, either alias).  Only the
// banks' bytes the image covers are looked at.
bool Holds(Machine& machine, const char* raw_file, std::uint32_t address) {
  const MappedFile mapped(raw_file);
  std::span<const std::uint8_t> raw = mapped.bytes();
  if (raw.empty()) return false;
  const std::uint32_t at = address & ~platform::device::hardware::kUncachedBit;
  for (std::size_t b = 0; b < machine.flash_banks(); ++b) {
    const auto& spec = machine.profile().flash_banks[b];
    const std::uint64_t decoded =
        spec.window_size != 0 ? spec.window_size : machine.flash(b).size();
    if (at < spec.kernel_address || at - spec.kernel_address >= decoded) continue;
    auto offset = static_cast<std::uint32_t>(at - spec.kernel_address);
    // An image that runs on into the next bank continues there.
    for (std::size_t bank = b; !raw.empty(); ++bank, offset = 0) {
      if (bank == machine.flash_banks()) return false;
      const std::size_t here = std::min<std::uint64_t>(
          raw.size(), (bank == b ? decoded : machine.flash(bank).size()) - offset);
      const auto stored = machine.flash(bank).contents(offset, static_cast<std::uint32_t>(here));
      if (stored.size() != here || std::memcmp(stored.data(), raw.data(), here) != 0) return false;
      raw = raw.subspan(here);
    }
    return true;
  }
  return false;
}

// Flashes an image as the terminal's board and RomScribe-b do (the OS
// partition placed as a terminal's boot loader places it, region mask of the
// platform partition: no reboot), then checks the flash holds `raw_file` at
// `address`.
int Flash(const char* file, const char* raw_file, std::uint32_t address) {
  std::FILE* in = std::fopen(file, "rb");
  if (in == nullptr || std::fseek(in, 0, SEEK_END) != 0) return 2;
  const long length = std::ftell(in);
  if (length <= 0 || length > 0x7FFFFFFF || std::fseek(in, 0, SEEK_SET) != 0) return 2;
  Machine machine({}, HardwareProfile{});
  flashlib::b::PutPlatformPartition(machine.partition_table().bytes(), 1, 0xBC040000, 0x01000000);
  NoRegistry registry;
  flashlib::b::Library library(machine, registry);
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
  if (!Holds(machine, raw_file, address)) {
    std::fprintf(stderr, "FAILED: the flash does not hold %s at %#x\n", raw_file, address);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 4) return Make(argv[2], static_cast<unsigned>(std::atoi(argv[3])));
  if (mode == "make-records" && (argc == 7 || argc == 8))
    return MakeRecords(
        argv[2], argv[3], static_cast<unsigned>(std::atoi(argv[4])),
        static_cast<unsigned>(std::atoi(argv[5])), static_cast<unsigned>(std::atoi(argv[6])),
        argc == 8 ? static_cast<std::uint32_t>(std::strtoul(argv[7], nullptr, 0)) : kStart);
  if (mode == "flash" && argc == 5)
    return Flash(argv[2], argv[3], static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 0)));
  std::fprintf(stderr,
               "usage: flashlib_update_bench make <file> <MiB> | make-records <file> <raw file> "
               "<MiB> <records> "
               "<seed> [address] | flash <image> <raw> <address>\n");
  return 2;
}
