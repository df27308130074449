// The progress bar the library draws straight into the frame buffer while the
// display driver is stopped: a grey band at the bottom of the screen with a
// bevelled bar that fills with blue, and a black screen with a red bar when an
// operating-system image failed after its region was erased.  No text.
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
  std::uint32_t bpp = 0;  // 16: RGB565 rows; anything else: 4-bit column-major panel
};

class ProgressDisplay : public ProgressSink {
 public:
  explicit ProgressDisplay(platform::device::hardware::AddressSpace& bus) : bus_(bus) {}

  // Maps the frame buffer (width * height * 2 bytes at frame_buffer_physical)
  // and draws the empty bar; false when it is not available.
  bool Initialize(const DisplayGeometry& geometry, std::uint32_t frame_buffer_physical);
  void SetProgress(std::uint32_t percent) override;
  void ShowErrorScreen();
  // Unmaps the frame buffer; false when that failed.
  bool Release();

  bool available() const { return frame_buffer_ != 0; }
  std::uint32_t last_percent() const { return last_percent_; }
  std::uint32_t bar_height() const { return bar_.height; }

 private:
  struct Surface {
    std::int64_t height;
    std::int64_t width;
    std::int64_t base;  // byte offset from the frame buffer's start; may be negative
  };
  struct Colours {
    std::uint16_t background, fill, dark, light, error_screen, error_bar;
  };

  void Put(const Surface& s, std::int64_t y, std::int64_t x, std::uint16_t colour);
  void FillInterior(const Surface& s, std::int64_t y0, std::int64_t x0, std::int64_t y1,
                    std::int64_t x1, std::uint16_t colour);
  void Frame(const Surface& s, std::int64_t y0, std::int64_t x0, std::int64_t y1, std::int64_t x1,
             std::uint16_t colour);

  platform::device::hardware::AddressSpace& bus_;
  DisplayGeometry geometry_;
  std::uint32_t frame_buffer_ = 0;
  std::uint32_t frame_buffer_size_ = 0;
  Surface screen_{};
  Surface bar_{};
  Colours colours_{};
  std::uint32_t last_percent_ = 0;
};

}  // namespace flashlib
