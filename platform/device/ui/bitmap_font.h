// The terminal's one screen font: 5x7 glyphs in a 6x9 cell, scaled by whole
// pixels.  Lower-case letters are drawn as small capitals, which keeps the
// table short and stays readable on a 240-pixel-wide panel.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace platform::device::ui {

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
constexpr int kCellWidth = 6;
constexpr int kCellHeight = 9;

// Seven rows of five bits, the leftmost pixel in bit 4; nothing for a
// character the font does not hold (it is drawn as a box).
const std::array<std::uint8_t, kGlyphHeight>* GlyphRows(wchar_t character);

// The scale that fits a font of this pixel height: at least 1.
constexpr int ScaleForHeight(int font_height) {
  int scale = font_height / 12;
  return scale < 1 ? 1 : scale;
}

// Width of a text in pixels at a scale.
constexpr int TextWidth(std::wstring_view text, int scale) {
  return static_cast<int>(text.size()) * kCellWidth * scale;
}

}  // namespace platform::device::ui
