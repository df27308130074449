#include "flashlib/progress_display.h"

#include <algorithm>

namespace flashlib {
namespace {

constexpr std::uint32_t kMaxSide = 0x7FFF;  // surfaces hold 16-bit sizes

// value / 2 rounded down, for negative values too.
constexpr std::int64_t FloorHalf(std::int64_t value) {
  return value >= 0 ? value / 2 : -((1 - value) / 2);
}

}  // namespace

bool ProgressDisplay::Initialize(const DisplayGeometry& geometry,
                                 std::uint32_t frame_buffer_physical,
                                 const DisplayOptions& options) {
  if (frame_buffer_ != 0) Release();
  geometry_ = geometry;
  main_ = sub_ = BarState{};
  two_bars_ = options.two_bars;
  depth_ = geometry.bpp == 16                                    ? Depth::k16
           : (geometry.bpp == 8 && options.byte_columns_at_8bpp) ? Depth::k8
                                                                 : Depth::k4;
  const std::uint64_t bytes_per_pixel =
      options.size_by_depth ? std::max<std::uint32_t>(1, geometry.bpp / 8) : 2;
  const std::uint64_t size = std::uint64_t{geometry.width} * geometry.height * bytes_per_pixel;
  if (geometry.width == 0 || geometry.height == 0 || geometry.width > kMaxSide ||
      geometry.height > kMaxSide || size > 0xFFFFFFFFu)
    return false;
  frame_buffer_ = bus_.MmMapIoSpace(frame_buffer_physical, static_cast<std::uint32_t>(size), false);
  if (frame_buffer_ == 0) return false;
  frame_buffer_size_ = static_cast<std::uint32_t>(size);

  const std::int64_t w = geometry.width, h = geometry.height;
  const std::int64_t bar_h = h / 20;
  // The band's top: one bar high, or two with the second bar above.
  const std::int64_t c = two_bars_ ? h - 2 * bar_h : h - bar_h;
  screen_ = {h, w, 0, 0};
  switch (depth_) {
    case Depth::k16:
      bar_ = {bar_h, w, 2 * w * (h - bar_h - 5), 0};
      sub_bar_ = {bar_h, w, 2 * w * (c - 7), 0};
      colours_ = {0xBDF7, 0x086D, 0x0000, 0xFFFF, 0x0000, 0xF800, 0xBDF7};
      break;
    case Depth::k8:
      bar_ = {bar_h, w, 0, h - bar_h - 5};
      sub_bar_ = {bar_h, w, 0, c - 7};
      colours_ = {4, 255, 2, 255, 0, 0, 15};
      break;
    case Depth::k4:
      bar_ = {bar_h, w, (bar_h - 11) / 2, 0};
      sub_bar_ = {bar_h, w, (2 * bar_h - 9) / 2, 0};
      colours_ = {10, 2, 0, 15, 0, 0, 10};
      break;
  }
  const std::uint16_t band = depth_ == Depth::k8 ? 160 : colours_.background;
  FillInterior(screen_, c - 12, 0, h, w, band);
  DrawEmptyBar(bar_);
  if (two_bars_) DrawEmptyBar(sub_bar_);
  return true;
}

void ProgressDisplay::DrawEmptyBar(const Surface& bar) {
  const std::int64_t H = bar.height, W = bar.width;
  FillInterior(bar, 0, 0, H, W, colours_.background);
  Frame(bar, 0, 0, H, W, colours_.dark);
  Frame(bar, 1, 1, H - 1, W - 1, colours_.dark);
  for (std::int64_t x = 0; x < W; ++x) {
    Put(bar, H, x, colours_.light);
    Put(bar, H - 1, x, colours_.light);
  }
  for (std::int64_t y = H; y >= 1; --y) {
    Put(bar, y, W - 2, colours_.light);
    Put(bar, y, W - 3, colours_.light);
  }
}

void ProgressDisplay::Fill(const Surface& bar, std::uint32_t percent, BarState& state) {
  percent = std::min<std::uint32_t>(percent, 100);
  const std::int64_t H = bar.height, W = bar.width;
  const std::int64_t end = std::int64_t{percent} * (W - 10) / 100;
  if (percent < state.last_percent) {
    // The bar goes back: its interior shows the clearing colour with the
    // fill up to `end`.  Once the interior has been cleared, the columns
    // past the fill hold that colour already and those before `end` hold
    // the fill, so only the fill's columns from `end` on change.
    if (state.cleared) {
      FillInterior(bar, 4, std::max<std::int64_t>(4, end - 1), H - 4, state.filled,
                   colours_.clearing);
      state.filled = std::min(state.filled, std::max<std::int64_t>(end, 0));
    } else {
      FillInterior(bar, 4, 4, H - 4, W - 4, colours_.clearing);
      state.filled = 0;
      state.cleared = true;
    }
  }
  state.last_percent = percent;
  // The columns before `filled` hold the fill colour already (nothing else
  // draws on a bar's interior), so only those beyond are drawn: a bar set
  // once a record costs the columns it grows by, not the whole bar.
  FillInterior(bar, 4, std::max<std::int64_t>(4, state.filled - 1), H - 4, end, colours_.fill);
  state.filled = std::max(state.filled, end);
}

void ProgressDisplay::SetProgress(std::uint32_t percent) {
  if (frame_buffer_ == 0) return;
  Fill(bar_, percent, main_);
}

void ProgressDisplay::SetSubProgress(std::uint32_t percent) {
  if (frame_buffer_ == 0 || !two_bars_) return;
  Fill(sub_bar_, percent, sub_);
}

void ProgressDisplay::ShowErrorScreen() {
  if (frame_buffer_ == 0) return;
  FillInterior(screen_, 0, 0, screen_.height, screen_.width, colours_.error_screen);
  // The bars' fill is painted over; the percent each was last set to stays.
  main_.filled = sub_.filled = 0;
  main_.cleared = sub_.cleared = false;
  FillInterior(bar_, 0, 0, bar_.height, bar_.width, colours_.error_bar);
  if (two_bars_) FillInterior(sub_bar_, 0, 0, sub_bar_.height, sub_bar_.width, colours_.error_bar);
}

bool ProgressDisplay::Release() {
  if (frame_buffer_ == 0) return true;
  const bool unmapped = bus_.MmUnmapIoSpace(frame_buffer_, frame_buffer_size_);
  frame_buffer_ = 0;
  frame_buffer_size_ = 0;
  return unmapped;
}

void ProgressDisplay::Put(const Surface& s, std::int64_t y, std::int64_t x, std::uint16_t colour) {
  // A column outside the surface would wrap onto the next row.
  if (x < 0 || x >= s.width) return;
  if (depth_ == Depth::k8) {
    const std::int64_t row = s.row0 + y;
    if (row < 0 || row >= geometry_.height) return;
    const std::int64_t at = row + x * geometry_.height;
    if (at < 0 || at >= frame_buffer_size_) return;
    bus_.Write8(frame_buffer_ + static_cast<std::uint32_t>(at), static_cast<std::uint8_t>(colour));
    return;
  }
  if (depth_ == Depth::k16) {
    const std::int64_t at = s.base + 2 * (y * s.width + x);
    if (at < 0 || at + 2 > frame_buffer_size_) return;
    bus_.Write16(frame_buffer_ + static_cast<std::uint32_t>(at), colour);
    return;
  }
  const std::int64_t reversed = s.height - y;
  const std::int64_t at = s.base + x * (geometry_.height / 2) + reversed / 2;
  if (at < 0 || at >= frame_buffer_size_) return;
  const std::uint32_t address = frame_buffer_ + static_cast<std::uint32_t>(at);
  const std::uint8_t old = bus_.Read8(address);
  const bool high = reversed % 2 != 0;
  const std::uint8_t nibble = colour & 0x0F;
  bus_.Write8(address, high ? static_cast<std::uint8_t>((old & 0x0F) | (nibble << 4))
                            : static_cast<std::uint8_t>((old & 0xF0) | nibble));
}

void ProgressDisplay::FillInterior(const Surface& s, std::int64_t y0, std::int64_t x0,
                                   std::int64_t y1, std::int64_t x1, std::uint16_t colour) {
  // The pixels Put would draw, run by run where they lie side by side in
  // the frame buffer: a row at 16 bpp, a column on the byte-column panel.
  const std::int64_t first_x = std::max<std::int64_t>(x0 + 1, 0);
  const std::int64_t end_x = std::min<std::int64_t>(x1, s.width);
  if (depth_ == Depth::k16) {
    for (std::int64_t y = y0 + 1; y < y1; ++y) {
      // Pixel x of this row is at row_at + 2 x, inside while that and the
      // next byte are.
      const std::int64_t row_at = s.base + 2 * y * s.width;
      const std::int64_t from = std::max(first_x, (-row_at + 1) / 2);
      const std::int64_t to =
          std::min(end_x, FloorHalf(std::int64_t{frame_buffer_size_} - 2 - row_at) + 1);
      Run(row_at + 2 * from, 2, to - from, colour);
    }
    return;
  }
  if (depth_ == Depth::k8) {
    // Pixel (y, x) is at row0 + y + x * h, for a row on the screen.
    const std::int64_t h = geometry_.height;
    const std::int64_t first_y = std::max<std::int64_t>(y0 + 1, -s.row0);
    const std::int64_t end_y = std::min<std::int64_t>(y1, h - s.row0);
    for (std::int64_t x = first_x; x < end_x; ++x) {
      const std::int64_t column_at = s.row0 + x * h;
      const std::int64_t from = std::max(first_y, -column_at);
      const std::int64_t to = std::min(end_y, std::int64_t{frame_buffer_size_} - column_at);
      Run(column_at + from, 1, to - from, colour);
    }
    return;
  }
  for (std::int64_t y = y0 + 1; y < y1; ++y)
    for (std::int64_t x = x0 + 1; x < x1; ++x) Put(s, y, x, colour);
}

void ProgressDisplay::Run(std::int64_t at, unsigned width, std::int64_t count,
                          std::uint16_t colour) {
  if (count <= 0) return;
  bus_.FillBurst(frame_buffer_ + static_cast<std::uint32_t>(at), width, colour,
                 static_cast<std::uint32_t>(count));
}

void ProgressDisplay::Frame(const Surface& s, std::int64_t y0, std::int64_t x0, std::int64_t y1,
                            std::int64_t x1, std::uint16_t colour) {
  for (std::int64_t x = x0; x <= x1; ++x) {
    Put(s, y0, x, colour);
    Put(s, y1, x, colour);
  }
  for (std::int64_t y = y0; y <= y1; ++y) {
    Put(s, y, x0, colour);
    Put(s, y, x1, colour);
  }
}

}  // namespace flashlib
