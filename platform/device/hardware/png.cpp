/*
 * Builds a PNG byte stream from 8-bit RGB pixels: the signature, IHDR, one IDAT holding a single
 * zlib stream of the filtered rows, and IEND. EncodePng puts filter byte 0 before each row and
 * passes the result to EncodePngRows, whose per-thread PngEncoder keeps a Deflater and the packed
 * buffer from one picture to the next. The Write functions encode before opening the file, so a
 * size mismatch throws and leaves the file untouched.
 */
#include "platform/device/hardware/png.h"

#include <zlib.h>

#include <fstream>
#include <stdexcept>
#include <string_view>

namespace platform::device::hardware {
namespace {

// Most significant byte first: 13 becomes 00 00 00 0D.
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The length counts only the data, while the CRC covers type and data, hence crc_from marks the
// spot after the length; an empty IEND gets length 0 and a CRC over its four type bytes.
void Chunk(std::vector<std::uint8_t>& out, std::string_view type,
           std::span<const std::uint8_t> data) {
  PutU32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t crc_from = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  const uLong crc = crc32(0, out.data() + crc_from, static_cast<uInt>(out.size() - crc_from));
  PutU32(out, static_cast<std::uint32_t>(crc));
}

// A deflate state, reset for every picture.
class Deflater {
 public:
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (ready_) deflateEnd(&stream_);
  }

  // Packs `raw` into `packed` as one zlib stream; false on failure.
  bool Pack(std::span<const std::uint8_t> raw, std::vector<std::uint8_t>& packed) {
    // The stream is set up on the first call and only reset after that, so later pictures reuse
    // its memory.
    if (!ready_) {
      // The fastest level: the client saves the screen at every new step,
      // and a screen of flat colours packs into a kilobyte or two at any level.
      if (deflateInit(&stream_, Z_BEST_SPEED) != Z_OK) return false;
      ready_ = true;
    } else if (deflateReset(&stream_) != Z_OK) {
      return false;
    }
    // deflateBound is the worst-case size, so a single Z_FINISH call must reach Z_STREAM_END; the
    // unused tail counted by avail_out is then trimmed.
    packed.resize(deflateBound(&stream_, static_cast<uLong>(raw.size())));
    stream_.next_in = const_cast<Bytef*>(raw.data());
    stream_.avail_in = static_cast<uInt>(raw.size());
    stream_.next_out = packed.data();
    stream_.avail_out = static_cast<uInt>(packed.size());
    if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) return false;
    packed.resize(packed.size() - stream_.avail_out);
    return true;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

}  // namespace

struct PngEncoder::State {
  Deflater deflater;
  std::vector<std::uint8_t> packed;
  std::vector<std::uint8_t> rows;
};

PngEncoder::PngEncoder() : state_(std::make_unique<State>()) {}
PngEncoder::~PngEncoder() = default;

std::vector<std::uint8_t>& PngEncoder::rows() { return state_->rows; }

std::vector<std::uint8_t> PngEncoder::EncodeRows(std::uint32_t width, std::uint32_t height,
                                                 std::span<const std::uint8_t> rows) {
  // Each row is one filter byte plus three per pixel, computed in 64 bits so it cannot wrap: width
  // 2, height 3 needs (2*3+1)*3 = 21 bytes.
  if (width == 0 || height == 0 || (std::uint64_t{width} * 3 + 1) * height != rows.size())
    throw std::invalid_argument("PNG size does not match the pixels");
  std::vector<std::uint8_t>& packed = state_->packed;
  if (!state_->deflater.Pack(rows, packed)) throw std::runtime_error("PNG deflate failed");

  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // 64 covers the fixed overhead: 8 signature bytes, 25 for IHDR and 12 each for IDAT and IEND, 57
  // in all.
  out.reserve(packed.size() + 64);
  std::vector<std::uint8_t> header;
  PutU32(header, width);
  PutU32(header, height);
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, deflate, no filter, no interlace
  Chunk(out, "IHDR", header);
  Chunk(out, "IDAT", packed);
  Chunk(out, "IEND", {});
  return out;
}

std::vector<std::uint8_t> EncodePngRows(std::uint32_t width, std::uint32_t height,
                                        std::span<const std::uint8_t> rows) {
  thread_local PngEncoder encoder;
  return encoder.EncodeRows(width, height, rows);
}

std::vector<std::uint8_t> EncodePng(std::uint32_t width, std::uint32_t height,
                                    std::span<const std::uint8_t> rgb) {
  if (std::uint64_t{width} * height * 3 != rgb.size() || width == 0 || height == 0)
    throw std::invalid_argument("PNG size does not match the pixels");
  // Each row starts with filter type 0 (none).
  std::vector<std::uint8_t> raw;
  // Example: width 2, height 1 turns 6 pixel bytes into 0, r, g, b, r, g, b.
  raw.reserve(rgb.size() + height);
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    const auto row = rgb.subspan(std::size_t{y} * width * 3, std::size_t{width} * 3);
    raw.insert(raw.end(), row.begin(), row.end());
  }
  return EncodePngRows(width, height, raw);
}

namespace {

bool WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  // Truncates an existing file; the stream tests false if opening or writing failed.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

bool WritePng(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
              std::span<const std::uint8_t> rgb) {
  return WriteFile(path, EncodePng(width, height, rgb));
}

bool WritePngRows(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                  std::span<const std::uint8_t> rows) {
  return WriteFile(path, EncodePngRows(width, height, rows));
}

}  // namespace platform::device::hardware
