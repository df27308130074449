// The LZX decoder's own contract: handle checks, frame limit, bad block
// types, sticky errors and resets.
#include "cabinet/lzx.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "cabinet/tests/cab_writer.h"

namespace cabinet::testing {
namespace {

// Owns one decoder for one test; creation failures are reported by EXPECT but the test goes on
// with a null handle.
class Decoder {
 public:
  explicit Decoder(std::uint32_t window = kLzxDefaultWindow) {
    // max_ receives the largest compressed frame the decoder accepts.
    EXPECT_EQ(LzxCreate(kLzxFrameSize, window, 0, DefaultLzxAllocator(), &handle_, &max_),
              kLzxCreated);
  }
  // LzxDestroy refuses a null handle without touching it, so a failed create is still torn down.
  ~Decoder() { LzxDestroy(handle_); }
  LzxDecoder* get() const { return handle_; }
  std::uint32_t max_compressed() const { return max_; }

  // Decodes frames; the bytes, or nothing on an error.
  LzxResult Run(const std::vector<CabFrame>& frames, Bytes* out) {
    // Frames decoded before an error stay in out; only the failing frame adds nothing.
    out->clear();
    for (const auto& frame : frames) {
      std::vector<std::uint8_t> buffer(kLzxFrameSize);
      // size goes in as the expected output length and comes back as the bytes written.
      std::uint32_t size = frame.uncompressed;
      LzxResult result =
          LzxDecode(handle_, frame.data.data(), static_cast<std::uint32_t>(frame.data.size()),
                    buffer.data(), &size);
      if (result != kLzxOk) {
        // On any error the decoder must report zero bytes written.
        EXPECT_EQ(size, 0u);
        return result;
      }
      EXPECT_EQ(size, frame.uncompressed);
      out->insert(out->end(), buffer.begin(), buffer.begin() + size);
    }
    return kLzxOk;
  }

 private:
  LzxDecoder* handle_ = nullptr;
  std::uint32_t max_ = 0;
};

// Each byte is (i*7) % 13 plus i/1000, e.g. i = 2000 gives 12 + 2 = 14; at 70000 bytes the largest
// value is 12 + 69 = 81, so it fits a byte.
Bytes Sample(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<std::uint8_t>((i * 7) % 13 + (i / 1000));
  }
  return out;
}

// One uncompressed block of 256 bytes with its type field set to `type`
// (the three bits after the E8 header bit).
CabFrame BlockOfType(int type) {
  LzxOptions options;
  options.blocks = {{kUncompressed, 256}};
  auto frames = LzxEncode(Sample(256), options);
  EXPECT_EQ(frames.size(), 1u);
  CabFrame frame = frames[0];
  // Bits 4 to 6 of byte 1 are cleared and replaced: type 5 puts 0x50 there, and type 3 leaves an
  // uncompressed block unchanged.
  frame.data[1] = static_cast<std::uint8_t>((frame.data[1] & ~0x70) | (type << 4));
  return frame;
}

TEST(LzxTest, CreateChecksTheWindow) {
  LzxDecoder* decoder = nullptr;
  std::uint32_t max = 0;
  // 3u << 19 is not a power of two and 1u << 22 is above the largest accepted window; neither
  // writes a decoder.
  EXPECT_EQ(LzxCreate(kLzxFrameSize, 3u << 19, 0, DefaultLzxAllocator(), &decoder, &max),
            kLzxBadWindow);
  EXPECT_EQ(LzxCreate(kLzxFrameSize, 1u << 22, 0, DefaultLzxAllocator(), &decoder, &max),
            kLzxBadWindow);
  EXPECT_EQ(decoder, nullptr);
  // An allocator that always returns null makes create report no memory.
  LzxAllocator no_memory{[](std::size_t) -> void* { return nullptr; }, &std::free};
  EXPECT_EQ(LzxCreate(kLzxFrameSize, 1u << 21, 0, no_memory, &decoder, &max), kLzxNoMemory);
  Decoder ok;
  // The limit is one frame plus 6144 bytes of slack.
  EXPECT_EQ(ok.max_compressed(), kLzxFrameSize + 6144);
}

TEST(LzxTest, BadHandlesAndOversizedFramesAreRefused) {
  std::uint8_t out[8];
  std::uint32_t size = 8;
  const std::uint8_t in[4] = {};
  EXPECT_EQ(LzxDecode(nullptr, in, 4, out, &size), kLzxBadHandle);
  EXPECT_EQ(LzxReset(nullptr), kLzxBadHandle);
  EXPECT_EQ(LzxDestroy(nullptr), kLzxBadHandle);
  std::uint32_t junk[16] = {};
  // A zeroed buffer that was never returned by LzxCreate is refused.
  EXPECT_EQ(LzxReset(reinterpret_cast<LzxDecoder*>(junk)), kLzxBadHandle);

  Decoder decoder;
  std::vector<std::uint8_t> big(kLzxFrameSize + 1);
  size = kLzxFrameSize + 1;
  // Asking for one byte more than a frame is refused before any input is read.
  EXPECT_EQ(LzxDecode(decoder.get(), in, 4, big.data(), &size), kLzxOutputTooLarge);
}

TEST(LzxTest, UnknownBlockTypesAreDataErrors) {
  Decoder valid;
  Bytes out;
  // Type 3 must decode, proving the patch alone causes the errors; each bad type gets a fresh
  // decoder so no earlier error carries over.
  ASSERT_EQ(valid.Run({BlockOfType(3)}, &out), kLzxOk);
  EXPECT_EQ(out, Sample(256));
  for (int type : {0, 4, 5, 6, 7}) {
    SCOPED_TRACE(type);
    Decoder decoder;
    EXPECT_EQ(decoder.Run({BlockOfType(type)}, &out), kLzxDataError);
  }
}

TEST(LzxTest, AnErrorSticksUntilAResetAfterWhichTheStreamDecodesAsNew) {
  LzxOptions options;
  options.blocks = {{kVerbatim, 20000}, {kUncompressed, 3001}, {kAligned, 1}};
  options.e8_size = 1000000;
  const Bytes original = Sample(70000);
  const auto frames = LzxEncode(original, options);
  // 70000 bytes are two full 32768-byte frames plus a third.
  ASSERT_EQ(frames.size(), 3u);

  Decoder fresh;
  Bytes expected;
  ASSERT_EQ(fresh.Run(frames, &expected), kLzxOk);
  ASSERT_EQ(expected, original);

  Decoder decoder;
  Bytes out;
  // The second frame without its first: the stream is damaged from there on.
  EXPECT_EQ(
      decoder.Run(
          {frames[0], CabFrame{Bytes(frames[2].data.begin(), frames[2].data.begin() + 6), 32768}},
          &out),
      kLzxDataError);
  // Even a frame that decoded correctly fails now.
  EXPECT_EQ(decoder.Run({frames[0]}, &out), kLzxDataError);  // sticky
  EXPECT_EQ(LzxReset(decoder.get()), kLzxOk);
  EXPECT_EQ(decoder.Run(frames, &out), kLzxOk);
  EXPECT_EQ(out, original);
}

TEST(LzxTest, CutInputIsADataErrorNotAnOverRead) {
  const Bytes original = Sample(30000);
  auto frames = LzxEncode(original, LzxOptions{});
  ASSERT_EQ(frames.size(), 1u);
  // Cuts to 0, 1 and 2 bytes, to half, and to two bytes short of the whole frame.
  for (std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{2},
                           frames[0].data.size() / 2, frames[0].data.size() - 2}) {
    SCOPED_TRACE(keep);
    // The cut input in a buffer of exactly its size, so the sanitizer
    // build catches any read past it.
    Bytes cut(frames[0].data.begin(), frames[0].data.begin() + static_cast<std::ptrdiff_t>(keep));
    Decoder decoder;
    Bytes out;
    EXPECT_EQ(decoder.Run({CabFrame{cut, frames[0].uncompressed}}, &out), kLzxDataError);
  }
}

}  // namespace
}  // namespace cabinet::testing
