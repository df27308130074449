// Any descriptor: the reader ends with one of its codes, never fills a text
// past its slot, and reads entries only inside the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/job/fuzz/fuzz_scratch.h"
#include "client/job/housekeeping.h"

// Writes each input as "\x.apd" in a scratch folder of this process and reads its header; any
// result other than 0 or kErrDescriptorFormat traps.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path& root = client::core::fuzz::Scratch("romlift-apd-fuzz");
  std::filesystem::create_directories(root);
  platform::device::terminal::FileSystem files(root);
  files.WriteFile(L"\\x.apd", std::string_view(reinterpret_cast<const char*>(data), size));
  client::core::PackageHeader header;
  int result = client::core::ReadPackageHeader(files, L"\\x.apd", &header);
  if (result != 0 && result != client::core::kErrDescriptorFormat) {
    __builtin_trap();
  }
  // The text limits are checked even after a format error, so a partly filled header must stay
  // within its slots too.
  if (header.version.size() > client::core::kMaxVersionText ||
      header.uninstallCommand.size() > client::core::kMaxCommandText ||
      header.altStorageFolder.size() > client::core::kMaxCommandText) {
    __builtin_trap();
  }
  if (result != 0) {
    return 0;
  }
  auto file = client::core::OpenDescriptor(files, L"\\x.apd");
  // Entries are read only after a good header, at most 64 per input so that a huge count cannot
  // stall a run; the first format error ends the loop.
  for (std::size_t index = 0; file && index < header.componentCount && index < 64; ++index) {
    client::core::PackageEntry entry;
    int entry_result = client::core::ReadPackageEntry(*file, index, header, &entry);
    if (entry_result != 0) {
      if (entry_result != client::core::kErrDescriptorFormat) {
        __builtin_trap();
      }
      break;
    }
    // Both entry paths must fit within kMaxEntryPath.
    if (entry.serverPath.size() > client::core::kMaxEntryPath ||
        entry.devicePath.size() > client::core::kMaxEntryPath) {
      __builtin_trap();
    }
  }
  return 0;
}
