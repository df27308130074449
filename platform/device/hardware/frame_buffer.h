// The terminal's display memory.  The flash library draws into it straight
// through the bus while the display driver is stopped; the client's screens
// draw into the same memory.  Whatever is in it can be dumped as a PNG.  The
// memory is the frame buffer's own, or the terminal's shared panel
// (shared_panel.h), which other threads and processes draw into meanwhile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "platform/device/hardware/address_space.h"

namespace platform::device::hardware {

class PngEncoder;
class ScreenSaver;
class SharedPanel;

enum class PixelLayout {
  kRgb565,                 // 16 bpp, row-major: pixel (y, x) at 2 * (y * w + x)
  kNibbleColumnsReversed,  // 4 bpp grey levels, column-major with rows reversed:
                           // pixel (y, x) in byte x * (h / 2) + (h - y) / 2, the
                           // high nibble when (h - y) is odd
  kByteColumns,            // 8 bpp grey levels, column-major: pixel (y, x) at y + x * h
};

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

class FrameBuffer : public BusDevice {
 public:
  // The memory is sized for the panel: width * height * 2 bytes whatever the
  // layout, as the display driver sets it aside.
  FrameBuffer(std::uint32_t width, std::uint32_t height, PixelLayout layout);
  // A frame buffer in `memory` (that size), which others may write at the
  // same time: every access through the bus, SnapshotInto and StoreFrom is
  // one they may race with.
  FrameBuffer(std::uint32_t width, std::uint32_t height, PixelLayout layout,
              std::span<std::uint8_t> memory);
  // A copy is a frame buffer of its own, with the pixels `other` has now.
  FrameBuffer(const FrameBuffer& other);
  FrameBuffer& operator=(const FrameBuffer&) = delete;

  // The memory itself, and a copy of it.
  std::span<std::uint8_t> memory() { return memory_; }
  std::span<const std::uint8_t> memory() const { return memory_; }
  std::vector<std::uint8_t> bytes() const;

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  PixelLayout layout() const { return layout_; }
  std::uint32_t size_bytes() const { return static_cast<std::uint32_t>(memory_.size()); }

  // The raw pixel value (RGB565 word, 4-bit or 8-bit level) and its colour.
  std::uint32_t RawPixel(std::uint32_t y, std::uint32_t x) const;
  Rgb Pixel(std::uint32_t y, std::uint32_t x) const;
  // For screens drawn by the terminal's own software: the colour is stored
  // as this panel stores it (RGB565, or a grey level of 4 or 8 bits).
  void SetRawPixel(std::uint32_t y, std::uint32_t x, std::uint32_t raw);
  void SetPixel(std::uint32_t y, std::uint32_t x, Rgb colour);
  void Clear();
  // The same as SetPixel over every pixel of the rectangle that lies on the
  // panel, done a row at a time.
  void FillRect(std::int64_t y, std::int64_t x, std::int64_t height, std::int64_t width,
                Rgb colour);
  // Pixel [y0, y1) x [x0, x1) of `from` (a panel of the same size) copied as
  // SetPixel(from.Pixel()) would; rows are copied whole when both panels
  // store pixels alike.
  void CopyRect(const FrameBuffer& from, std::uint32_t y0, std::uint32_t x0, std::uint32_t y1,
                std::uint32_t x1);

  std::vector<std::uint8_t> ToRgb() const;
  std::vector<std::uint8_t> EncodePng(PngEncoder& encoder) const;
  bool DumpPng(const std::filesystem::path& path) const;

  // The panel as a person sees it: every write through the bus is told to
  // `saver` (none: nullptr), whose own thread copies the panel with
  // SnapshotInto meanwhile.  Set it before anything draws.
  void SetSaver(ScreenSaver* saver) { saver_ = saver; }
  // The panel whose display a write through the bus takes (the flash
  // library draws past the window system); none: nullptr.
  void SetPanel(SharedPanel* panel) { panel_ = panel; }
  std::uint32_t Read(std::uint32_t offset, unsigned width) override;
  void Write(std::uint32_t offset, unsigned width, std::uint32_t value) override;
  bool FillBurst(std::uint32_t offset, unsigned width, std::uint32_t value,
                 std::uint32_t count) override;
  // Copies the memory into `to` (a panel of the same size and layout) while
  // another thread may be writing through the bus.
  void SnapshotInto(FrameBuffer& to) const;
  // Stores all of `from` (a panel of the same size and layout) while other
  // threads may be drawing or copying.
  void StoreFrom(const FrameBuffer& from);

 private:
  // Stores `width` bytes of `value` at `offset`, inside the panel; while a
  // saver's thread may be copying the panel, as byte stores it may race
  // with, which cost what plain ones do.
  void Store(std::uint32_t offset, unsigned width, std::uint32_t value);
  // True when another thread may touch the memory meanwhile.
  bool Concurrent() const { return shared_ || saver_ != nullptr; }
  // A write through the bus: the display is the library's from now on.
  void TakeDisplay();
  // The raw value SetPixel stores for a colour.
  std::uint32_t RawFor(Rgb colour) const;
  // Appends the row's pixels as RGB triples.
  void RowToRgb(std::uint32_t y, std::uint8_t* out) const;

  std::uint32_t width_;
  std::uint32_t height_;
  PixelLayout layout_;
  std::vector<std::uint8_t> own_;
  std::span<std::uint8_t> memory_;
  bool shared_ = false;
  ScreenSaver* saver_ = nullptr;
  SharedPanel* panel_ = nullptr;
};

}  // namespace platform::device::hardware
