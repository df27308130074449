#include "platform/device/hardware/frame_buffer.h"

#include <algorithm>

#include "platform/device/hardware/png.h"

namespace platform::device::hardware {

FrameBuffer::FrameBuffer(std::uint32_t width, std::uint32_t height, PixelLayout layout)
    : width_(width), height_(height), layout_(layout),
      bytes_(std::size_t{width} * height * 2, 0) {}

std::uint32_t FrameBuffer::Read(std::uint32_t offset, unsigned width) {
  std::uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= std::uint32_t{bytes_.at(offset + i)} << (8 * i);
  return value;
}

void FrameBuffer::Write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  for (unsigned i = 0; i < width; ++i)
    bytes_.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

void FrameBuffer::Clear() { std::fill(bytes_.begin(), bytes_.end(), 0); }

std::uint32_t FrameBuffer::RawPixel(std::uint32_t y, std::uint32_t x) const {
  switch (layout_) {
    case PixelLayout::kRgb565: {
      const std::size_t at = 2 * (std::size_t{y} * width_ + x);
      return bytes_[at] | (std::uint32_t{bytes_[at + 1]} << 8);
    }
    case PixelLayout::kNibbleColumnsReversed: {
      const std::uint32_t reversed = height_ - y;
      const std::size_t at = std::size_t{x} * (height_ / 2) + reversed / 2;
      if (at >= bytes_.size()) return 0;
      return (reversed % 2) ? (bytes_[at] >> 4) : (bytes_[at] & 0x0F);
    }
    case PixelLayout::kByteColumns:
      return bytes_[y + std::size_t{x} * height_];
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
