// Feeds arbitrary bytes through the CE image reader in pieces.
#include <cstddef>
#include <cstdint>

#include "converters/image/ce_image.h"

using namespace converters::image;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte only picks the slice size, 1 to 32; feeding starts at the second byte.
  const std::size_t piece = 1 + data[0] % 32;
  CeImageReader reader(true);
  std::uint64_t data_bytes = 0;
  bool done = false;
  for (std::size_t at = 1; at < size && !done; at += piece) {
    const std::uint8_t* cursor = data + at;
    // The last slice is clipped at the end of the input.
    const std::uint8_t* end = data + (size - at < piece ? size : at + piece);
    for (bool more = true; more;) {
      switch (reader.Next(&cursor, end)) {
        case CeImageReader::Event::kData:
          // Data must point into the caller's bytes, whatever the cut.
          if (reader.data() < data || reader.data() + reader.data_size() > data + size) {
            __builtin_trap();
          }
          data_bytes += reader.data_size();
          break;
        case CeImageReader::Event::kNeedInput:
          more = false;
          break;
        case CeImageReader::Event::kEnd:
        case CeImageReader::Event::kError:
          more = false;
          done = true;
          break;
        // Header, record and record-done events carry nothing to check here.
        default:
          break;
      }
    }
  }
  reader.Finish();
  // The data reported in total can never exceed the bytes fed in.
  if (data_bytes > size) __builtin_trap();
  return 0;
}
