// The board RomScribe-b runs on: its flash chip table and regions, the flash
// write-enable register, the display settings in the registry, the power
// micro behind the reboots; and the library its exports share.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/flash_update.h"
#include "common/partition.h"
#include "flashlib/b/bluetooth.h"
#include "flashlib/b/power_link.h"
#include "flashlib/board_services.h"
#include "flashlib/download.h"
#include "flashlib/hardware_timer.h"
#include "flashlib/large_buffer.h"
#include "flashlib/nor_flash.h"
#include "flashlib/partition_table.h"
#include "flashlib/platform_library.h"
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
constexpr std::uint32_t kLedWindowPhysical = 0x10000000;
constexpr std::uint32_t kLedWindowSize = 0x400;
constexpr std::uint32_t kOsTimerSize = 0x80;
constexpr std::uint32_t kPowerLinkData = 0xBF30024C;
constexpr std::uint32_t kBootKindOffset = 2088;
constexpr std::uint32_t kPartitionTableBytes = 0x2000;
constexpr std::uint32_t kColdResetWord = 0x09020000;
constexpr std::uint32_t kWarmResetWord = 0x09010000;
constexpr int kBootTries = 5;
constexpr std::uint32_t kBootRetryMs = 1000;

// The two images of the RAM buffer this build programs.
constexpr std::uint32_t kMaskPowerMicro = common::kRegionPowerMicro;
constexpr std::uint32_t kMaskBattery = common::kRegionBattery;

// The post-update action for a region mask; never 1.
inline std::int32_t QueryPostUpdateAction(std::uint32_t region_mask) {
  return PostUpdateAction(region_mask);
}

// The library's partition table from the platform's 8 KB table (64-byte
// header, then entries 1 to 32).  `flash_base` is the kernel address of the
// flash from the driver globals.
void ConvertPartitionTable(std::span<const std::uint8_t> platform_table, std::uint32_t flash_base,
                           PartitionEntry (&entries)[kPartitionEntries]);
// One platform entry as the boot loader writes it (start given as an
// absolute kernel address), for building a terminal's table.
void PutPlatformPartition(std::span<std::uint8_t> platform_table, std::size_t index,
                          std::uint32_t start, std::uint32_t size);

using flashlib::DeviceManager;
using flashlib::RegistryReader;

// Screen size and depth from the display driver's registry key; nothing when
// the key or the width or height is missing (the reason goes to the kernel
// debug output).  A missing depth reads as 0.
std::optional<DisplayGeometry> ReadDisplayGeometry(
    RegistryReader& registry, const std::function<void(std::string_view)>& debug_output);

// Where the board puts what the library maps; a test moves one to make the
// mapping fail.
struct BoardWindows {
  std::uint32_t driver_globals = kDriverGlobalsPhysical;
  std::uint32_t led_window = kLedWindowPhysical;
  std::uint32_t os_timer = kOsTimerPhysical;
};

// RomScribe-b: the shared library over the reference board.  Its strategies
// are the power micro (reboots, and the micro's and the battery's images
// programmed from the RAM buffer) and the Bluetooth module; the rest is the
// board's profile.  One call at a time, as the exports demand; nothing here
// is locked.
const PlatformProfile& Profile();

class Library : public PlatformLibrary {
 public:
  // What the power micro does with a reset word the library sent: on a
  // terminal it resets the board and never returns; returning means the
  // request was ignored.
  using ResetHook = std::function<void(std::uint32_t word)>;

  Library(platform::device::hardware::Machine& machine, RegistryReader& registry,
          std::function<void(std::string_view)> debug_output = {});
  ~Library() override;

  // Reboots; they return (with 0) only when every try was ignored.
  std::int32_t FlashColdBoot() override { return Boot(true); }
  std::int32_t FlashWarmBoot() override { return Boot(false); }
  // The reset request over the power-micro link (kind 1 cold, 8 warm): 0
  // sent, -1 not sent or an unknown kind.
  std::int32_t PM_RequestSystemReset(std::uint32_t kind);
  // The Bluetooth module (interrupts on; the waits are sleeps).
  std::uint32_t BlueToothDnld(std::uint32_t mode) { return bluetooth_.Download(mode); }
  std::uint32_t BlueToothReset() { return bluetooth_.Reset(); }

  PowerLink& power_link() { return link_; }
  // The library owns the power-micro link since it unloaded the SPI driver.
  bool power_micro_route() const { return spi_driver_unloaded(); }

  void set_reset_hook(ResetHook hook) { reset_hook_ = std::move(hook); }
  void set_board_windows(const BoardWindows& windows) {
    set_windows(windows.driver_globals, windows.os_timer, windows.led_window);
  }
  // The system's Sleep (the Bluetooth exports); by default it gives the
  // processor away on the terminal's clock, which needs interrupts on.
  void set_sleep(BluetoothModule::Sleep sleep) { sleep_ = std::move(sleep); }

 protected:
  std::int32_t StaticBoot(bool cold) override;
  std::int32_t ProgramFromRamBuffer(std::uint32_t region_mask, std::span<std::uint8_t> ram,
                                    std::int32_t status) override;

 private:
  std::int32_t Boot(bool cold);

  ResetHook reset_hook_;
  LinkTimer link_timer_;
  PowerLink link_;
  BluetoothModule::Sleep sleep_;
  BluetoothModule bluetooth_;
};

}  // namespace flashlib::b
