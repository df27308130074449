/*
 * Keeps a panel's pixels as bytes in one of three layouts, either in its own vector or in memory
 * the caller supplies, and converts between those bytes and RGB colours. Drawing goes through
 * RawFor and SetRawPixel, reading through RawPixel and Pixel, and RowToRgb feeds whole-screen RGB
 * and PNG output. As a bus device, Write and FillBurst store program writes, first calling the
 * panel's Hold and afterwards telling the screen saver, when either is attached. While
 * Concurrent() is true, byte accesses go through relaxed atomic_ref.
 */
#include "platform/device/hardware/frame_buffer.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <stdexcept>

#include "platform/device/hardware/png.h"
#include "platform/device/hardware/screen_saver.h"
#include "platform/device/hardware/shared_panel.h"

namespace platform::device::hardware {

// Two bytes per pixel are allocated whatever the layout, so the denser column layouts leave the
// tail unused.
FrameBuffer::FrameBuffer(std::uint32_t width, std::uint32_t height, PixelLayout layout)
    : width_(width),
      height_(height),
      layout_(layout),
      own_(std::size_t{width} * height * 2),
      memory_(own_) {}

// The caller owns `memory` here, and it must outlive the buffer, since a span does not own what it
// views.
FrameBuffer::FrameBuffer(std::uint32_t width, std::uint32_t height, PixelLayout layout,
                         std::span<std::uint8_t> memory)
    : width_(width), height_(height), layout_(layout), memory_(memory), shared_(true) {}

// A copy always owns its bytes: it snapshots the other buffer's memory, even shared memory, into
// own_.
FrameBuffer::FrameBuffer(const FrameBuffer& other)
    : BusDevice(other),
      width_(other.width_),
      height_(other.height_),
      layout_(other.layout_),
      own_(other.bytes()),
      memory_(own_) {}

std::vector<std::uint8_t> FrameBuffer::bytes() const {
  // Each byte is loaded through a relaxed atomic_ref, so copying a buffer that other threads write
  // to yields a byte-wise snapshot.
  std::vector<std::uint8_t> copy(memory_.size());
  for (std::size_t i = 0; i < copy.size(); ++i)
    copy[i] = std::atomic_ref<std::uint8_t>(const_cast<std::uint8_t&>(memory_[i]))
                  .load(std::memory_order_relaxed);
  return copy;
}

void FrameBuffer::Clear() { std::fill(memory_.begin(), memory_.end(), 0); }

std::uint32_t FrameBuffer::RawPixel(std::uint32_t y, std::uint32_t x) const {
  const auto memory = memory_;
  switch (layout_) {
    case PixelLayout::kRgb565: {
      // RGB565 stores rows top to bottom, two bytes per pixel, low byte first.
      const std::size_t at = 2 * (std::size_t{y} * width_ + x);
      return memory[at] | (std::uint32_t{memory[at + 1]} << 8);
    }
    case PixelLayout::kNibbleColumnsReversed: {
      // Nibble columns are stored x by x with two pixels per byte, counting rows from the bottom,
      // and an odd reversed row takes the high nibble.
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
      // The five- and six-bit fields are widened by repeating their top bits, so full scale maps
      // to 255. For example, r = 31 gives 248 | 7 = 255, and g = 32 gives 128 | 2 = 130.
      const std::uint32_t r = (raw >> 11) & 0x1F, g = (raw >> 5) & 0x3F, b = raw & 0x1F;
      return {static_cast<std::uint8_t>((r << 3) | (r >> 2)),
              static_cast<std::uint8_t>((g << 2) | (g >> 4)),
              static_cast<std::uint8_t>((b << 3) | (b >> 2))};
    }
    case PixelLayout::kNibbleColumnsReversed: {
      // The sixteen levels spread over 0 to 255: raw 15 gives 255, and raw 8 gives 136.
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
  auto memory = memory_;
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
      // Only this pixel's nibble changes; the other half of the byte, the neighbouring row, is
      // kept.
      memory[at] = (reversed % 2) ? static_cast<std::uint8_t>((memory[at] & 0x0F) | (nibble << 4))
                                  : static_cast<std::uint8_t>((memory[at] & 0xF0) | nibble);
      return;
    }
    case PixelLayout::kByteColumns:
      memory[y + std::size_t{x} * height_] = static_cast<std::uint8_t>(raw);
      return;
  }
}

std::uint32_t FrameBuffer::RawFor(Rgb colour) const {
  // Grey weighs the channels 30/59/11 out of 100. White gives (255·30 + 255·59 + 255·11)/100 =
  // 255, which becomes 15 as a nibble and 255 as a byte.
  const std::uint32_t grey = (std::uint32_t{colour.r} * 30 + colour.g * 59u + colour.b * 11u) / 100;
  switch (layout_) {
    case PixelLayout::kRgb565:
      // RGB565 drops the low bits of each channel, so 255, 128, 0 becomes 0xFC00.
      return ((colour.r >> 3u) << 11) | ((colour.g >> 2u) << 5) | (colour.b >> 3u);
    case PixelLayout::kNibbleColumnsReversed:
      return grey >> 4;
    case PixelLayout::kByteColumns:
      return grey;
  }
  return 0;
}

void FrameBuffer::SetPixel(std::uint32_t y, std::uint32_t x, Rgb colour) {
  SetRawPixel(y, x, RawFor(colour));
}

void FrameBuffer::FillRect(std::int64_t y, std::int64_t x, std::int64_t height, std::int64_t width,
                           Rgb colour) {
  // Clipping is done in signed 64-bit, so negative origins and sizes past 32 bits still clip. For
  // example, y = -5 with height = 10 fills rows 0 to 4.
  const std::int64_t y0 = std::max<std::int64_t>(0, y);
  const std::int64_t x0 = std::max<std::int64_t>(0, x);
  const std::int64_t y1 = std::min<std::int64_t>(height_, y + height);
  const std::int64_t x1 = std::min<std::int64_t>(width_, x + width);
  if (y0 >= y1 || x0 >= x1) return;
  const std::uint32_t raw = RawFor(colour);
  if (layout_ == PixelLayout::kRgb565) {
    const auto low = static_cast<std::uint8_t>(raw);
    const auto high = static_cast<std::uint8_t>(raw >> 8);
    auto memory = memory_;
    for (std::int64_t row = y0; row < y1; ++row) {
      std::uint8_t* at = memory.data() + 2 * (static_cast<std::size_t>(row) * width_ +
                                              static_cast<std::size_t>(x0));
      for (std::int64_t col = x0; col < x1; ++col, at += 2) {
        at[0] = low;
        at[1] = high;
      }
    }
    return;
  }
  for (std::int64_t row = y0; row < y1; ++row)
    for (std::int64_t col = x0; col < x1; ++col)
      SetRawPixel(static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(col), raw);
}

void FrameBuffer::CopyRect(const FrameBuffer& from, std::uint32_t y0, std::uint32_t x0,
                           std::uint32_t y1, std::uint32_t x1) {
  // Rows y0..y1-1 and columns x0..x1-1 are copied to the same positions, clipped to the smaller of
  // the two buffers.
  y1 = std::min({y1, height_, from.height_});
  x1 = std::min({x1, width_, from.width_});
  if (y0 >= y1 || x0 >= x1) return;
  // The byte copy is taken only when both buffers are RGB565 of equal width, so one offset names
  // the same pixel in each. Other pairs go through Pixel and SetPixel.
  if (layout_ == PixelLayout::kRgb565 && from.layout_ == PixelLayout::kRgb565 &&
      width_ == from.width_) {
    // An RGB565 pixel read as a colour and stored again is the same word.
    const std::size_t row_bytes = 2 * std::size_t{x1 - x0};
    for (std::uint32_t y = y0; y < y1; ++y) {
      const std::size_t at = 2 * (std::size_t{y} * width_ + x0);
      std::copy_n(from.memory_.data() + at, row_bytes, memory_.data() + at);
    }
    return;
  }
  for (std::uint32_t y = y0; y < y1; ++y)
    for (std::uint32_t x = x0; x < x1; ++x) SetPixel(y, x, from.Pixel(y, x));
}

void FrameBuffer::RowToRgb(std::uint32_t y, std::uint8_t* out) const {
  if (layout_ == PixelLayout::kRgb565) {
    // This is the same conversion as Pixel, inlined for RGB565 to avoid a call and a switch per
    // pixel.
    const std::uint8_t* at = memory_.data() + 2 * std::size_t{y} * width_;
    for (std::uint32_t x = 0; x < width_; ++x, at += 2, out += 3) {
      const std::uint32_t raw = at[0] | (std::uint32_t{at[1]} << 8);
      const std::uint32_t r = (raw >> 11) & 0x1F, g = (raw >> 5) & 0x3F, b = raw & 0x1F;
      out[0] = static_cast<std::uint8_t>((r << 3) | (r >> 2));
      out[1] = static_cast<std::uint8_t>((g << 2) | (g >> 4));
      out[2] = static_cast<std::uint8_t>((b << 3) | (b >> 2));
    }
    return;
  }
  for (std::uint32_t x = 0; x < width_; ++x, out += 3) {
    const Rgb p = Pixel(y, x);
    out[0] = p.r;
    out[1] = p.g;
    out[2] = p.b;
  }
}

std::vector<std::uint8_t> FrameBuffer::ToRgb() const {
  std::vector<std::uint8_t> rgb(std::size_t{width_} * height_ * 3);
  for (std::uint32_t y = 0; y < height_; ++y) RowToRgb(y, rgb.data() + std::size_t{y} * width_ * 3);
  return rgb;
}

std::vector<std::uint8_t> FrameBuffer::EncodePng(PngEncoder& encoder) const {
  // The rows go straight into the PNG's filtered form (a filter byte before
  // each), in the encoder's buffer: the screen is saved at every change, and
  // fresh memory for every picture cost more than drawing it.
  std::vector<std::uint8_t>& rows = encoder.rows();
  // Each PNG row is one filter byte plus three bytes per pixel, so a 320-wide screen gives
  // 961-byte rows.
  const std::size_t stride = 1 + std::size_t{width_} * 3;
  rows.resize(stride * height_);
  for (std::uint32_t y = 0; y < height_; ++y) {
    rows[y * stride] = 0;  // filter type 0 (none)
    RowToRgb(y, rows.data() + y * stride + 1);
  }
  return encoder.EncodeRows(width_, height_, rows);
}

bool FrameBuffer::DumpPng(const std::filesystem::path& path) const {
  // There is one encoder per thread, so its reused row buffer is never shared by threads dumping
  // at the same time.
  thread_local PngEncoder encoder;
  const std::vector<std::uint8_t> picture = EncodePng(encoder);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(picture.data()),
            static_cast<std::streamsize>(picture.size()));
  return static_cast<bool>(out);
}

std::uint32_t FrameBuffer::Read(std::uint32_t offset, unsigned width) {
  // An access that ends past the buffer throws. The sum is widened to 64 bits so that an offset
  // near the top of the range cannot wrap.
  if (std::uint64_t{offset} + width > memory_.size()) throw std::out_of_range("frame buffer read");
  std::uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    const std::uint8_t byte =
        Concurrent()
            ? std::atomic_ref<std::uint8_t>(memory_[offset + i]).load(std::memory_order_relaxed)
            : memory_[offset + i];
    value |= std::uint32_t{byte} << (8 * i);
  }
  return value;
}

void FrameBuffer::TakeDisplay() {
  if (panel_ != nullptr) panel_->Hold();
}

void FrameBuffer::Write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  if (std::uint64_t{offset} + width > memory_.size()) throw std::out_of_range("frame buffer write");
  // The panel is held before the bytes change, and the saver hears of the change afterwards.
  TakeDisplay();
  Store(offset, width, value);
  if (saver_ != nullptr) saver_->Changed();
}

void FrameBuffer::Store(std::uint32_t offset, unsigned width, std::uint32_t value) {
  for (unsigned i = 0; i < width; ++i) {
    const auto byte = static_cast<std::uint8_t>(value >> (8 * i));
    if (!Concurrent()) {
      memory_[offset + i] = byte;
    } else {
      std::atomic_ref<std::uint8_t>(memory_[offset + i]).store(byte, std::memory_order_relaxed);
    }
  }
}

namespace {

// `count` units of `width` (1 or 2) bytes of `value` from `at`, each byte
// stored by `store`: a bar's row or column, the usual burst, in one loop
// without a call per unit.
template <typename StoreByte>
void FillUnits(std::uint8_t* at, unsigned width, std::uint32_t value, std::uint32_t count,
               const StoreByte& store) {
  const auto low = static_cast<std::uint8_t>(value);
  if (width == 1) {
    for (std::uint32_t unit = 0; unit < count; ++unit) store(at[unit], low);
    return;
  }
  const auto high = static_cast<std::uint8_t>(value >> 8);
  for (std::uint32_t unit = 0; unit < count; ++unit) {
    store(at[2 * std::size_t{unit}], low);
    store(at[2 * std::size_t{unit} + 1], high);
  }
}

}  // namespace

bool FrameBuffer::FillBurst(std::uint32_t offset, unsigned width, std::uint32_t value,
                            std::uint32_t count) {
  // A burst that runs past the panel goes write by write, to fail where a
  // single write would.
  if (std::uint64_t{offset} + std::uint64_t{width} * count > memory_.size()) return false;
  TakeDisplay();
  // Widths other than 1 and 2 fall back to one Store per unit, each `width` bytes further on.
  if (width != 1 && width != 2) {
    for (std::uint32_t unit = 0; unit < count; ++unit) Store(offset + width * unit, width, value);
  } else if (!Concurrent()) {
    FillUnits(memory_.data() + offset, width, value, count,
              [](std::uint8_t& at, std::uint8_t byte) { at = byte; });
  } else {
    // Byte stores other threads may race with, as Store makes them.
    FillUnits(memory_.data() + offset, width, value, count,
              [](std::uint8_t& at, std::uint8_t byte) {
                std::atomic_ref<std::uint8_t>(at).store(byte, std::memory_order_relaxed);
              });
  }
  if (saver_ != nullptr) saver_->Changed();
  return true;
}

void FrameBuffer::SnapshotInto(FrameBuffer& to) const {
  // Loads from this buffer are relaxed atomic and stores into `to` are plain, over the smaller of
  // the two sizes.
  const std::span<std::uint8_t> from = memory_;
  const std::span<std::uint8_t> into = to.memory_;
  const std::size_t size = std::min(from.size(), into.size());
  for (std::size_t i = 0; i < size; ++i) {
    into[i] = std::atomic_ref<std::uint8_t>(from[i]).load(std::memory_order_relaxed);
  }
}

void FrameBuffer::StoreFrom(const FrameBuffer& from) {
  // This mirrors SnapshotInto: plain loads from `from` and relaxed atomic stores here, over the
  // shorter of the two buffers.
  const std::size_t size = std::min(from.memory_.size(), memory_.size());
  for (std::size_t i = 0; i < size; ++i) {
    std::atomic_ref<std::uint8_t>(memory_[i]).store(from.memory_[i], std::memory_order_relaxed);
  }
}

}  // namespace platform::device::hardware
