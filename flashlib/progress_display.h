// The progress bar the library draws straight into the frame buffer while the
// display driver is stopped: a grey band at the bottom of the screen with a
// bevelled bar that fills with blue, and a black screen with a red bar when an
// operating-system image failed after its region was erased.  No text.
// Boards with two bars draw a second, sub-progress bar above the main one in
// a band twice as high; the newer board also draws at 8 bpp.
//
// Every pixel is checked against the mapped frame buffer, so no screen size
// the registry can give makes it write outside.
#pragma once

#include <cstdint>

#include "flashlib/nor_flash.h"
#include "platform/device/hardware/address_space.h"

namespace flashlib {

struct DisplayGeometry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bpp = 0;  // 16: RGB565 rows; 8 (where the board has it): byte columns;
                          // anything else: 4-bit column-major panel
};

struct DisplayOptions {
  bool two_bars = false;
  // 8 bpp is a byte-column panel (pixel (y, x) at y + x * h).
  bool byte_columns_at_8bpp = false;
  // The frame buffer is w * h * max(1, bpp / 8) bytes (else w * h * 2).
  bool size_by_depth = false;
};

class ProgressDisplay : public ProgressSink {
 public:
  explicit ProgressDisplay(platform::device::hardware::AddressSpace& bus) : bus_(bus) {}

  // Maps the frame buffer (width * height * 2 bytes at frame_buffer_physical)
  // and draws the empty bar; false when it is not available.
  bool Initialize(const DisplayGeometry& geometry, std::uint32_t frame_buffer_physical,
                  const DisplayOptions& options = {});
  void SetProgress(std::uint32_t percent) override;
  // The second bar; nothing on a board with one bar.
  void SetSubProgress(std::uint32_t percent) override;
  void ShowErrorScreen();
  // Unmaps the frame buffer; false when that failed.
  bool Release();

  bool available() const { return frame_buffer_ != 0; }
  std::uint32_t last_percent() const { return main_.last_percent; }
  std::uint32_t bar_height() const { return bar_.height; }

 private:
  struct Surface {
    std::int64_t height;
    std::int64_t width;
    std::int64_t base;  // byte offset from the frame buffer's start; may be negative
    std::int64_t row0;  // 8 bpp: the screen row of the surface's row 0
  };
  struct Colours {
    std::uint16_t background, fill, dark, light, error_screen, error_bar, clearing;
  };
  enum class Depth { k4, k8, k16 };
  // What a bar shows, so that a new percent draws only what changes.
  struct BarState {
    std::uint32_t last_percent = 0;
    std::int64_t filled = 0;  // the fill colour reaches up to this column of the bar
    // The interior past the fill holds the clearing colour: it was cleared
    // since the bar was drawn empty (or painted for an error).
    bool cleared = false;
  };

  void DrawEmptyBar(const Surface& bar);
  // Fills the bar to `percent`.
  void Fill(const Surface& bar, std::uint32_t percent, BarState& state);

  void Put(const Surface& s, std::int64_t y, std::int64_t x, std::uint16_t colour);
  void FillInterior(const Surface& s, std::int64_t y0, std::int64_t x0, std::int64_t y1,
                    std::int64_t x1, std::uint16_t colour);
  // `count` pixels of `width` bytes side by side from byte `at` of the
  // frame buffer, every one inside it.
  void Run(std::int64_t at, unsigned width, std::int64_t count, std::uint16_t colour);
  void Frame(const Surface& s, std::int64_t y0, std::int64_t x0, std::int64_t y1, std::int64_t x1,
             std::uint16_t colour);

  platform::device::hardware::AddressSpace& bus_;
  DisplayGeometry geometry_;
  std::uint32_t frame_buffer_ = 0;
  std::uint32_t frame_buffer_size_ = 0;
  Surface screen_{};
  Surface bar_{};
  Surface sub_bar_{};
  bool two_bars_ = false;
  Depth depth_ = Depth::k4;
  Colours colours_{};
  BarState main_{};
  BarState sub_{};
};

}  // namespace flashlib
