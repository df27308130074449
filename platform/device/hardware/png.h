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

}  // namespace platform::device::hardware
