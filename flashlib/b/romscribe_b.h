// The board RomScribe-b runs on: its flash chip table and regions, the flash
// write-enable register, the display settings in the registry, and the
// library-wide state its exports share (private heap, buffer table, driver,
// display).  FlashUpdate and the format readers build on this.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/flash_update.h"
#include "flashlib/hardware_timer.h"
#include "flashlib/large_buffer.h"
#include "flashlib/nor_flash.h"
#include "flashlib/private_heap.h"
#include "flashlib/progress_display.h"
#include "platform/device/hardware/machine.h"

namespace flashlib::b {

// The chips this board was built with (write buffer per chip; parameter
// sizes in bus bytes).
std::span<const ChipParameters> ChipTable();

// Fixed by the board: the second flash region and the register pair.
constexpr FlashRegion kSecondRegion = {0xBD300000, 0x1000000, 0x40000};
constexpr std::uint32_t kBlockSize = 0x40000;
constexpr std::uint32_t kWriteEnableSet = 0xBF300180;
constexpr std::uint32_t kWriteEnableClear = 0xBF300184;
constexpr std::uint32_t kWriteEnableBit = 0x400;
constexpr std::uint32_t kDriverGlobalsPhysical = 0xA0138000;
constexpr std::uint32_t kDriverGlobalsSize = 0x1000;
constexpr std::uint32_t kOsTimerPhysical = 0x40A00000;
constexpr std::uint32_t kOsTimerCounter = 0x10;
constexpr std::uint32_t kFrameBufferPhysical = 0xA0007280;
constexpr std::string_view kDisplayKey = "Drivers\\Display\\Intel";

// What the boot loader left in the driver globals page.
struct DriverGlobals {
  std::uint32_t flash_base = 0;
  std::uint32_t flash_size = 0;
  std::uint16_t manufacturer = 0;
  std::uint16_t device = 0;
  std::uint32_t partition_table = 0;
};
DriverGlobals ReadDriverGlobals(platform::device::hardware::AddressSpace& bus,
                                std::uint32_t mapped_page);

// The registry as the display set-up reads it (local-machine root).
class RegistryReader {
 public:
  struct Dword {
    bool found;
    std::uint32_t value;
    std::uint32_t error;  // the system error when not found
  };
  virtual ~RegistryReader() = default;
  virtual bool KeyExists(std::string_view key) = 0;
  virtual Dword ReadDword(std::string_view key, std::string_view name) = 0;
};

// Screen size and depth from the display driver's registry key; nothing when
// the key or the width or height is missing (the reason goes to the kernel
// debug output).  A missing depth reads as 0.
std::optional<DisplayGeometry> ReadDisplayGeometry(
    RegistryReader& registry, const std::function<void(std::string_view)>& debug_output);

class BoardWriteEnable : public FlashWriteEnable {
 public:
  explicit BoardWriteEnable(platform::device::hardware::AddressSpace& bus) : bus_(bus) {}
  void On() override { bus_.Write32(kWriteEnableSet, kWriteEnableBit); }
  void Off() override { bus_.Write32(kWriteEnableClear, kWriteEnableBit); }

 private:
  platform::device::hardware::AddressSpace& bus_;
};

// The library's state between calls.  One call at a time, as the exports
// demand; nothing here is locked.
class Library {
 public:
  Library(platform::device::hardware::Machine& machine, RegistryReader& registry,
          std::function<void(std::string_view)> debug_output = {});
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // AllocateLargeBuffer: a fresh private heap and a buffer table for `size`
  // image bytes; nullptr on failure.
  common::LARGE_BUFFER_ENTRY* AllocateLargeBuffer(std::uint32_t size);
  // FreeLargeBuffer: frees the heap and every chunk of the table; always 1.
  std::uint32_t FreeLargeBuffer(common::LARGE_BUFFER_ENTRY* table);

  // The flash driver against the driver globals: maps the page, checks the
  // chip and sets the two regions.  False when the chip is not known.
  bool InitializeFlash();
  // The progress display from the registry; false when not available.
  bool InitializeDisplay();
  // Unmaps what the initialisations mapped; false when an unmapping failed.
  bool Release();

  platform::device::hardware::Machine& machine() { return machine_; }
  PrivateHeap& heap() { return heap_; }
  NorFlash& flash() { return flash_; }
  ProgressDisplay& display() { return display_; }
  HardwareTimer* timer() { return timer_ ? &*timer_ : nullptr; }
  LargeBufferReader& reader() { return reader_; }
  const DriverGlobals& driver_globals() const { return globals_; }

 private:
  platform::device::hardware::Machine& machine_;
  RegistryReader& registry_;
  std::function<void(std::string_view)> debug_output_;
  PrivateHeap heap_;
  BoardWriteEnable write_enable_;
  std::optional<HardwareTimer> timer_;
  ProgressDisplay display_;
  NorFlash flash_;
  LargeBufferReader reader_;
  DriverGlobals globals_;
  std::uint32_t globals_page_ = 0;
  std::uint32_t timer_page_ = 0;
};

}  // namespace flashlib::b
