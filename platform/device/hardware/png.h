// A minimal PNG writer (8-bit RGB, no interlace) so screens can be looked at.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace platform::device::hardware {

// rgb holds width * height pixels of three bytes each, row after row.
std::vector<std::uint8_t> EncodePng(std::uint32_t width, std::uint32_t height,
                                    std::span<const std::uint8_t> rgb);
bool WritePng(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
              std::span<const std::uint8_t> rgb);
// The same picture from rows already in PNG's filtered form: each row is a
// filter type byte (0, none) and width * 3 bytes of RGB.
std::vector<std::uint8_t> EncodePngRows(std::uint32_t width, std::uint32_t height,
                                        std::span<const std::uint8_t> rows);
bool WritePngRows(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                  std::span<const std::uint8_t> rows);

// Makes pictures one after another with one deflate state and one set of
// buffers: setting a deflate state up anew takes a quarter megabyte of fresh
// memory each time.  The functions above keep one per thread; a thread that
// may run while a library is being unloaded keeps its own instead, since a
// per-thread object's clean-up is registered with the loader, whose lock
// the unloading holds.
class PngEncoder {
 public:
  PngEncoder();
  ~PngEncoder();
  PngEncoder(const PngEncoder&) = delete;
  PngEncoder& operator=(const PngEncoder&) = delete;

  // As EncodePngRows.
  std::vector<std::uint8_t> EncodeRows(std::uint32_t width, std::uint32_t height,
                                       std::span<const std::uint8_t> rows);
  // A buffer for the filtered rows of the next picture, kept between them.
  std::vector<std::uint8_t>& rows();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::device::hardware
