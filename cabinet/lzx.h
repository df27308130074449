// LZX decompressor for cabinet folders: one call decodes one data block (one
// frame of at most 32768 output bytes); window, trees, repeated offsets and
// the E8 translation state carry over from call to call until a reset.
//
// The handle is an opaque pointer checked by signature on every call, so a
// stale or foreign pointer gives kLzxBadHandle instead of a wild access.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cabinet {

enum LzxResult : int {
  kLzxOk = 0,
  kLzxBadHandle = 2,
  kLzxOutputTooLarge = 3,  // more output requested than one frame holds
  kLzxDataError = 4,       // the stream is damaged; only a reset recovers
};

enum LzxCreateResult : int {
  kLzxCreated = 0,
  kLzxNoMemory = 1,
  kLzxBadWindow = 2,  // not a power of two, or more than 50 position slots
};

// Memory comes from the creator: the window alone is up to 2 MB, and a
// device caller wants it from its own heap.  `allocate` returns zeroed
// memory or null.
struct LzxAllocator {
  void* (*allocate)(std::size_t bytes);
  void (*release)(void* block);
};
LzxAllocator DefaultLzxAllocator();

inline constexpr std::uint32_t kLzxFrameSize = 32768;
inline constexpr std::uint32_t kLzxDefaultWindow = 1u << 21;

struct LzxDecoder;  // opaque

// Creates a decoder.  `max_compressed` (may be null) receives the largest
// compressed block a decode call accepts: frame size + 6144.
LzxCreateResult LzxCreate(std::uint32_t frame_size, std::uint32_t window_size,
                          std::uint32_t processor_type, const LzxAllocator& allocator,
                          LzxDecoder** decoder, std::uint32_t* max_compressed);

// Decodes one frame.  `*output_size` is the number of bytes wanted (the
// block's uncompressed size) and on kLzxOk exactly that many were produced;
// on any error it is set to 0 and the stream stays failed until LzxReset.
LzxResult LzxDecode(LzxDecoder* decoder, const std::uint8_t* input, std::uint32_t input_size,
                    std::uint8_t* output, std::uint32_t* output_size);

// Starts a new stream, as if the decoder had just been created.
LzxResult LzxReset(LzxDecoder* decoder);

// Releases window, state and handle.
LzxResult LzxDestroy(LzxDecoder* decoder);

}  // namespace cabinet
