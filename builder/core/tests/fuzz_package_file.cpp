// Feeds arbitrary bytes to the package file and descriptor readers: they
// must never read past the data, and whatever the package reader accepts
// must describe bytes inside the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "builder/core/builder_state.h"
#include "builder/core/package_file.h"
#include "builder/core/package_tools.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  builder::core::BuilderState state;
  builder::core::PackageRecord record;
  builder::core::MemoryInput in(std::span<const std::uint8_t>(data, size));
  const auto status = builder::core::ReadPackage(state, record, in, "fuzz.apf");
  if (status == 0) {
    if (record.components.size() > builder::core::kMaxComponents) std::abort();
    for (const auto& component : record.components) {
      if (std::uint64_t{component.dataOffset} + component.fileSize > size) std::abort();
    }
  } else if (status != 3 && status != 4) {
    std::abort();
  }
  builder::core::MemoryInput again(std::span<const std::uint8_t>(data, size));
  const auto described = builder::core::ReadDescriptorStream(state, record, again, "fuzz.apd");
  if (described != 0 && described != 3 && described != 4) std::abort();
  return 0;
}
