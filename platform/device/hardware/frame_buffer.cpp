#include "platform/device/hardware/frame_buffer.h"

#include <algorithm>

#include "platform/device/hardware/png.h"

namespace platform::device::hardware {

FrameBuffer::FrameBuffer(std::uint32_t width, std::uint32_t height, PixelLayout layout)
    : RamDevice(width * height * 2), width_(width), height_(height), layout_(layout) {}

void FrameBuffer::Clear() { std::fill(bytes().begin(), bytes().end(), 0); }

std::uint32_t FrameBuffer::RawPixel(std::uint32_t y, std::uint32_t x) const {
  const auto& memory = bytes();
  switch (layout_) {
    case PixelLayout::kRgb565: {
      const std::size_t at = 2 * (std::size_t{y} * width_ + x);
      return memory[at] | (std::uint32_t{memory[at + 1]} << 8);
    }
    case PixelLayout::kNibbleColumnsReversed: {
      const std::uint32_t reversed = height_ - y;
      const std::size_t at = std::size_t{x} * (height_ / 2) + reversed / 2;
      if (at >= memory.size()) return 0;
      return (reversed % 2) ? (memory[at] >> 4) : (memory[at] & 0x0F);
    }
    case PixelLayout::kByteColumns:
      return memory[y + std::size_t{x} * height_];
  }
  return 0;
}

Rgb FrameBuffer::Pixel(std::uint32_t y, std::uint32_t x) const {
  const std::uint32_t raw = RawPixel(y, x);
  switch (layout_) {
    case PixelLayout::kRgb565: {
      const std::uint32_t r = (raw >> 11) & 0x1F, g = (raw >> 5) & 0x3F, b = raw & 0x1F;
      return {static_cast<std::uint8_t>((r << 3) | (r >> 2)),
              static_cast<std::uint8_t>((g << 2) | (g >> 4)),
              static_cast<std::uint8_t>((b << 3) | (b >> 2))};
    }
    case PixelLayout::kNibbleColumnsReversed: {
      const auto level = static_cast<std::uint8_t>(raw * 17);
      return {level, level, level};
    }
    case PixelLayout::kByteColumns: {
      const auto level = static_cast<std::uint8_t>(raw);
      return {level, level, level};
    }
  }
  return {0, 0, 0};
}

void FrameBuffer::SetRawPixel(std::uint32_t y, std::uint32_t x, std::uint32_t raw) {
  if (y >= height_ || x >= width_) return;
  auto& memory = bytes();
  switch (layout_) {
    case PixelLayout::kRgb565: {
      const std::size_t at = 2 * (std::size_t{y} * width_ + x);
      memory[at] = static_cast<std::uint8_t>(raw);
      memory[at + 1] = static_cast<std::uint8_t>(raw >> 8);
      return;
    }
    case PixelLayout::kNibbleColumnsReversed: {
      const std::uint32_t reversed = height_ - y;
      const std::size_t at = std::size_t{x} * (height_ / 2) + reversed / 2;
      if (at >= memory.size()) return;
      const auto nibble = static_cast<std::uint8_t>(raw & 0x0F);
      memory[at] = (reversed % 2) ? static_cast<std::uint8_t>((memory[at] & 0x0F) | (nibble << 4))
                                  : static_cast<std::uint8_t>((memory[at] & 0xF0) | nibble);
      return;
    }
    case PixelLayout::kByteColumns:
      memory[y + std::size_t{x} * height_] = static_cast<std::uint8_t>(raw);
      return;
  }
}

void FrameBuffer::SetPixel(std::uint32_t y, std::uint32_t x, Rgb colour) {
  const std::uint32_t grey = (std::uint32_t{colour.r} * 30 + colour.g * 59u + colour.b * 11u) / 100;
  switch (layout_) {
    case PixelLayout::kRgb565:
      return SetRawPixel(y, x, ((colour.r >> 3u) << 11) | ((colour.g >> 2u) << 5) | (colour.b >> 3u));
    case PixelLayout::kNibbleColumnsReversed:
      return SetRawPixel(y, x, grey >> 4);
    case PixelLayout::kByteColumns:
      return SetRawPixel(y, x, grey);
  }
}

std::vector<std::uint8_t> FrameBuffer::ToRgb() const {
  std::vector<std::uint8_t> rgb;
  rgb.reserve(std::size_t{width_} * height_ * 3);
  for (std::uint32_t y = 0; y < height_; ++y)
    for (std::uint32_t x = 0; x < width_; ++x) {
      const Rgb p = Pixel(y, x);
      rgb.insert(rgb.end(), {p.r, p.g, p.b});
    }
  return rgb;
}

bool FrameBuffer::DumpPng(const std::filesystem::path& path) const {
  return WritePng(path, width_, height_, ToRgb());
}

}  // namespace platform::device::hardware
