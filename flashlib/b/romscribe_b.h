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
#include <vector>

#include "common/flash_update.h"
#include "flashlib/board_services.h"
#include "flashlib/partition_table.h"
#include "flashlib/b/bluetooth.h"
#include "flashlib/download.h"
#include "flashlib/b/power_link.h"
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

// Region-mask bits that decide the sequence.
constexpr std::uint32_t kMaskOperatingSystem = 0x1;
constexpr std::uint32_t kMaskFileSystemDrivers = 0x70;  // DSK1 and DSK2 go first
constexpr std::uint32_t kMaskPowerMicroLink = 0x9;      // the SPI driver goes first
constexpr std::uint32_t kMaskRamPath = 0x1008;
constexpr std::uint32_t kMaskPowerMicro = 0x8;
constexpr std::uint32_t kMaskBattery = 0x1000;

// The post-update action for a region mask; never 1.
std::int32_t QueryPostUpdateAction(std::uint32_t region_mask);

// The library's partition table from the platform's 8 KB table (64-byte
// header, then entries 1 to 32).  `flash_base` is the kernel address of the
// flash from the driver globals.
void ConvertPartitionTable(std::span<const std::uint8_t> platform_table, std::uint32_t flash_base,
                           PartitionEntry (&entries)[kPartitionEntries]);
// One platform entry as the boot loader writes it (start given as an
// absolute kernel address), for building a terminal's table.
void PutPlatformPartition(std::span<std::uint8_t> platform_table, std::size_t index,
                          std::uint32_t start, std::uint32_t size);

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

using flashlib::DeviceManager;
using flashlib::RegistryReader;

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

// Where the board puts what the library maps; a test moves one to make the
// mapping fail.
struct BoardWindows {
  std::uint32_t driver_globals = kDriverGlobalsPhysical;
  std::uint32_t led_window = kLedWindowPhysical;
  std::uint32_t os_timer = kOsTimerPhysical;
};

// The library's state between calls.  One call at a time, as the exports
// demand; nothing here is locked.
class Library {
 public:
  // What the power micro does with a reset word the library sent: on a
  // terminal it resets the board and never returns; returning means the
  // request was ignored.
  using ResetHook = std::function<void(std::uint32_t word)>;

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

  // The whole update of one region; the status is also stored in the
  // request's dwResult (but on the -34 exit of a failed initialisation and
  // the -20 exit).  May not return when the region asks for a reboot now.
  std::int32_t FlashUpdate(common::FLASH_UPDATE_REQUEST* request);
  // Reboots; they return (with 0) only when every try was ignored.
  std::int32_t FlashColdBoot();
  std::int32_t FlashWarmBoot();
  // The reset request over the power-micro link (kind 1 cold, 8 warm): 0
  // sent, -1 not sent or an unknown kind.
  std::int32_t PM_RequestSystemReset(std::uint32_t kind);
  // The Bluetooth module (interrupts on; the waits are sleeps).
  std::uint32_t BlueToothDnld(std::uint32_t mode) { return bluetooth_.Download(mode); }
  std::uint32_t BlueToothReset() { return bluetooth_.Reset(); }

  // Maps the driver globals, reads them and the partition table, and maps
  // the LED and timer windows.  False when the driver globals cannot be had.
  bool CommonInitialize();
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
  PowerLink& power_link() { return link_; }
  const DriverGlobals& driver_globals() const { return globals_; }
  const PartitionEntry* partitions() const { return partitions_; }
  const DownloadContext& context() const { return context_; }
  bool power_micro_route() const { return power_micro_route_; }
  std::uint32_t led_window() const { return led_page_; }

  void set_trace(std::function<void(std::string_view)> trace) { trace_ = std::move(trace); }
  void set_device_manager(DeviceManager* devices) { devices_ = devices; }
  void set_reset_hook(ResetHook hook) { reset_hook_ = std::move(hook); }
  void set_board_windows(const BoardWindows& windows) { windows_ = windows; }
  // Where the bytes of a download go; the flash unless a test or benchmark
  // says otherwise.
  void set_download_target(DownloadTarget* target) { target_override_ = target; }
  // The system's Sleep (the Bluetooth exports); by default it gives the
  // processor away on the terminal's clock, which needs interrupts on.
  void set_sleep(BluetoothModule::Sleep sleep) { sleep_ = std::move(sleep); }

 private:
  // The build's own trace: informative texts that the device never shows
  // (a test may listen).
  void Trace(std::string_view text) const {
    if (trace_) trace_(text);
  }
  void UnloadDrivers(std::string_view prefix);
  std::int32_t RunDownload(std::uint32_t download_types, std::uint32_t region_mask);
  std::int32_t ProgramFromRamBuffer(std::uint32_t region_mask);
  void DoPostUpdateAction(std::uint32_t region_mask, std::int32_t& result);
  std::int32_t StaticBoot(bool cold);
  std::int32_t Boot(bool cold);
  bool EnsureTimer();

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
  std::uint32_t led_page_ = 0;
  BoardWindows windows_;
  PartitionEntry partitions_[kPartitionEntries];
  bool partition_table_read_ = false;
  DownloadContext context_;
  ImageSource source_;
  FlashTarget flash_target_{flash_};
  DownloadTarget* target_override_ = nullptr;
  DeviceManager* devices_ = nullptr;
  ResetHook reset_hook_;
  std::function<void(std::string_view)> trace_;
  bool power_micro_route_ = false;
  LinkTimer link_timer_;
  PowerLink link_;
  BluetoothModule::Sleep sleep_;
  BluetoothModule bluetooth_;
};

}  // namespace flashlib::b
