// Reads a screen picture back for a test: 8-bit RGB PNG, every row filter,
// no interlace (what a person's viewer would accept from a screen saver).
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace platform::device::hardware::testing {

// Decodes an 8-bit RGB, non-interlaced PNG file into a Picture of packed RGB rows, and lets tests
// count non-white pixels or compare bands of rows. ReadPng walks the chunks, takes the size from
// IHDR, joins every IDAT payload and stops at IEND. It then inflates the joined data with zlib and
// undoes each row's filter into rgb. Picture's helpers index rgb as (y*width+x)*3, so they rely on
// rgb holding width*height*3 bytes, as ReadPng produces.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;  // row after row, three bytes a pixel

  // Pixels in rows [y0, y1) that are not white.
  std::size_t InkInRows(std::uint32_t y0, std::uint32_t y1) const {
    std::size_t ink = 0;
    for (std::uint32_t y = y0; y < y1 && y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x) {
        // For width 4, pixel x=1, y=2 starts at (2*4+1)*3 = 27.
        const std::size_t at = (std::size_t{y} * width + x) * 3;
        ink += rgb[at] != 255 || rgb[at + 1] != 255 || rgb[at + 2] != 255 ? 1 : 0;
      }
    return ink;
  }
  // True when rows [y0, y1) of both pictures are alike.
  bool RowsEqual(const Picture& other, std::uint32_t y0, std::uint32_t y1) const {
    const std::size_t row = std::size_t{width} * 3;
    // Short-circuiting rejects a size mismatch or y1 past the last row before any byte is read; y0
    // must not exceed y1.
    return width == other.width && height == other.height && y1 <= height &&
           std::equal(rgb.begin() + static_cast<std::ptrdiff_t>(y0 * row),
                      rgb.begin() + static_cast<std::ptrdiff_t>(y1 * row),
                      other.rgb.begin() + static_cast<std::ptrdiff_t>(y0 * row));
  }
  bool operator==(const Picture&) const = default;
};

inline std::uint32_t BigEndian32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Nothing when the file is missing or not such a picture.
inline std::optional<Picture> ReadPng(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file yields an empty buffer, which the size check below turns into nullopt.
  const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  static const std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (file.size() < 8 || !std::equal(std::begin(kSignature), std::end(kSignature), file.begin()))
    return std::nullopt;
  Picture picture;
  std::vector<std::uint8_t> packed;
  bool ended = false;
  // Each chunk is a 4-byte big-endian length, a 4-byte type, the data and a 4-byte trailing
  // checksum, hence 12 bytes beyond length.
  for (std::size_t at = 8; at + 12 <= file.size() && !ended;) {
    const std::uint32_t length = BigEndian32(&file[at]);
    if (at + 12 + length > file.size()) return std::nullopt;
    const std::string type(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                           file.begin() + static_cast<std::ptrdiff_t>(at + 8));
    const std::uint8_t* data = &file[at + 8];
    if (type == "IHDR") {
      // Data bytes 8, 9 and 12 are bit depth, colour type and interlace; only depth 8, RGB and no
      // interlace pass.
      if (length != 13 || data[8] != 8 || data[9] != 2 || data[12] != 0) return std::nullopt;
      picture.width = BigEndian32(data);
      picture.height = BigEndian32(data + 4);
    } else if (type == "IDAT") {
      // Image data may be split over several IDAT chunks; zlib needs them joined in order.
      packed.insert(packed.end(), data, data + length);
    } else if (type == "IEND") {
      ended = true;
    }
    at += 12 + length;
  }
  if (!ended || picture.width == 0 || picture.height == 0) return std::nullopt;
  // Each decompressed row starts with one filter-type byte before its width*3 pixel bytes.
  const std::size_t stride = 1 + std::size_t{picture.width} * 3;
  std::vector<std::uint8_t> rows(stride * picture.height);
  // The inflated data must fill rows exactly; a shorter result is rejected.
  uLongf size = static_cast<uLongf>(rows.size());
  if (uncompress(rows.data(), &size, packed.data(), static_cast<uLong>(packed.size())) != Z_OK ||
      size != rows.size())
    return std::nullopt;
  const std::size_t row_bytes = stride - 1;
  picture.rgb.resize(row_bytes * picture.height);
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    const std::uint8_t filter = rows[y * stride];
    const std::uint8_t* raw = &rows[y * stride + 1];
    std::uint8_t* out = &picture.rgb[y * row_bytes];
    // Filters predict from the already decoded row above, so rows must be rebuilt top to bottom.
    const std::uint8_t* up = y > 0 ? out - row_bytes : nullptr;
    for (std::size_t i = 0; i < row_bytes; ++i) {
      const int a = i >= 3 ? out[i - 3] : 0;
      const int b = up != nullptr ? up[i] : 0;
      const int c = up != nullptr && i >= 3 ? up[i - 3] : 0;
      int predicted = 0;
      switch (filter) {
        case 0:
          break;
        case 1:
          predicted = a;
          break;
        case 2:
          predicted = b;
          break;
        case 3:
          predicted = (a + b) / 2;
          break;
        case 4: {
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          // Ties prefer a, then b, then c.
          predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default:
          return std::nullopt;
      }
      // The sum wraps modulo 256, e.g. raw 200 plus predicted 100 gives 44.
      out[i] = static_cast<std::uint8_t>(raw[i] + predicted);
    }
  }
  return picture;
}

}  // namespace platform::device::hardware::testing
