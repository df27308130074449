// Fuzzes the LZX decoder on its own, frame by frame.  Input: one byte for
// the window (15 + value % 7 bits), then frames, each a 2-byte compressed
// length, a 2-byte output size and the compressed bytes.  A frame that
// fails is followed by a reset, as the cabinet reader does.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cabinet/lzx.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::uint32_t window = 1u << (15 + data[0] % 7);
  cabinet::LzxDecoder* decoder = nullptr;
  if (cabinet::LzxCreate(cabinet::kLzxFrameSize, window, 0, cabinet::DefaultLzxAllocator(),
                         &decoder, nullptr) != cabinet::kLzxCreated) {
    return 0;
  }
  std::vector<std::uint8_t> output(cabinet::kLzxFrameSize);
  std::size_t at = 1;
  while (at + 4 <= size) {
    std::size_t length = data[at] | (data[at + 1] << 8);
    std::uint32_t wanted = static_cast<std::uint32_t>(data[at + 2] | (data[at + 3] << 8)) + 1;
    at += 4;
    length = length < size - at ? length : size - at;
    // The frame in a buffer of its own size, so a read past it is caught.
    std::vector<std::uint8_t> frame(data + at, data + at + length);
    at += length;
    std::uint32_t produced = wanted;
    if (cabinet::LzxDecode(decoder, frame.data(), static_cast<std::uint32_t>(frame.size()),
                           output.data(), &produced) != cabinet::kLzxOk) {
      cabinet::LzxReset(decoder);
    }
  }
  cabinet::LzxDestroy(decoder);
  return 0;
}
