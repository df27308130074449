// A minimal PNG writer (8-bit RGB, no interlace) so screens can be looked at.
#pragma once

#include <cstdint>
#include <filesystem>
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

}  // namespace platform::device::hardware
