// The flash library over one board, described by data (PlatformProfile) and
// a few strategies a build supplies by deriving from PlatformLibrary: how the
// board reboots, what a static boot does, and what becomes of an image read
// into the RAM buffer.  The reference (RomScribe-b), older (RomScribe-a) and
// newer (RomScribe-c) builds are this class with their profile; the image
// readers, NOR driver, private heap, buffer table and progress display they
// all share are the core's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "common/flash_update.h"
#include "flashlib/board_services.h"
#include "flashlib/download.h"
#include "flashlib/hardware_timer.h"
#include "flashlib/large_buffer.h"
#include "flashlib/nor_flash.h"
#include "flashlib/partition_table.h"
#include "flashlib/private_heap.h"
#include "flashlib/progress_display.h"
#include "platform/device/hardware/flash_record.h"
#include "platform/device/hardware/machine.h"

namespace flashlib {

// Where the boot loader's page keeps what the library reads (byte offsets).
struct DriverGlobalsLayout {
  std::uint32_t physical;
  std::uint32_t size;
  std::uint32_t flash_base;
  std::uint32_t flash_size;
  std::uint32_t partition_table;
  std::uint32_t manufacturer;
  std::uint32_t device;
};

// Block size by the maker and device of a region-list entry.
struct BlockSizeRow {
  std::uint16_t manufacturer;
  std::uint16_t device;
  std::uint32_t block_size;
};

struct PlatformProfile {
  DriverGlobalsLayout globals;
  // The multiplied 32-bit partition start form (flags & 0x2) exists.
  bool multiplied_partition_start = true;
  std::span<const ChipParameters> chips;
  // Fixed flash regions; empty: the regions come from the list in the
  // driver globals at region_list_offset.
  std::span<const FlashRegion> fixed_regions;
  // The first region is the flash the driver globals name (base and size,
  // in blocks of default_block_size); the fixed regions follow it.
  bool first_region_from_globals = false;
  std::uint32_t region_list_offset = 0;
  std::span<const BlockSizeRow> block_sizes;
  std::uint32_t default_block_size = 0x40000;
  DriverLimits limits;
  DriverRules driver_rules;
  FormatRules format_rules;
  // The register pair that lets the flash be written (kernel addresses of
  // the set and clear registers, and the bit); 0: the board has none.
  std::uint32_t write_enable_set = 0;
  std::uint32_t write_enable_clear = 0;
  std::uint32_t write_enable_bit = 0;
  // A board window mapped with the driver globals and given back at release
  // (the reference board's LEDs); size 0: none.
  std::uint32_t led_window_physical = 0;
  std::uint32_t led_window_size = 0;
  // A chip the library does not know is named on the kernel debug output.
  bool wrong_chip_on_debug_output = true;
  // The build has a trace (informative texts the device never shows).
  bool trace_built_in = true;
  // Unloading drivers traces each one it unloads, and then the count after
  // this text.
  bool trace_each_unloaded_driver = true;
  std::string_view drivers_unloaded_text = "Drivers Unloaded ";
  std::uint32_t os_timer_physical = 0x40A00000;
  std::uint32_t os_timer_size = 0x80;
  // Kernel address of the timer block when it cannot be mapped (0: none).
  std::uint32_t os_timer_fallback = 0;
  DisplayKeyTexts display;
  // 0: the display driver tells the frame buffer's address.
  std::uint32_t frame_buffer_physical = 0;
  DisplayOptions display_options;
  // FlashUpdate makes the private region itself (AllocateLargeBuffer only
  // builds the buffer table).
  bool private_region_in_flash_update = false;
  // How much AllocateLargeBuffer asks for first for the private region.
  std::uint32_t private_region_ask = PrivateHeap::kRegionSize;
  // Interrupts off only around each erase and write while the region mask
  // lacks bit 0.
  bool per_operation_interrupts = false;
  // An unknown format skips the post-update action as after a failure
  // behind an erase.
  bool unknown_format_skips_post_update = false;
  // Release unmaps the timer block too (and not the frame buffer).
  bool release_keeps_frame_buffer = false;
  // Written to the kernel debug output when FlashUpdate returns.
  std::string_view returning_message;
};

// The post-update action for a region mask: the one table every board and
// the builder read.
inline std::int32_t PostUpdateAction(std::uint32_t region_mask) {
  return common::LibraryPostUpdateAction(region_mask);
}

struct PlatformServices {
  RegistryReader* registry = nullptr;
  DeviceManager* devices = nullptr;
  DisplayDriver* display_driver = nullptr;
  std::function<void(std::string_view)> debug_output;
};

class PlatformLibrary : public VerifyMemory {
 public:
  PlatformLibrary(platform::device::hardware::Machine& machine, const PlatformProfile& profile,
                  PlatformServices services);
  ~PlatformLibrary() override;
  PlatformLibrary(const PlatformLibrary&) = delete;
  PlatformLibrary& operator=(const PlatformLibrary&) = delete;

  common::LARGE_BUFFER_ENTRY* AllocateLargeBuffer(std::uint32_t size);
  std::uint32_t FreeLargeBuffer(common::LARGE_BUFFER_ENTRY* table);
  std::int32_t FlashUpdate(common::FLASH_UPDATE_REQUEST* request);
  virtual std::int32_t FlashColdBoot() = 0;
  virtual std::int32_t FlashWarmBoot() = 0;

  // The steps of FlashUpdate, for tests and benchmarks.
  bool MapDriverGlobals();
  bool InitializeFlash();
  bool InitializeDisplay();
  bool Release();

  void set_device_manager(DeviceManager* devices) { services_.devices = devices; }
  // The build's own trace: informative texts the device never shows (a test
  // may listen).
  void set_trace(std::function<void(std::string_view)> trace) { trace_ = std::move(trace); }

  // Verify conditions read words through the board's address space; an
  // address nothing answers at reads as nothing.
  std::optional<std::uint32_t> ReadWord(std::uint32_t kernel_address) override;

  platform::device::hardware::Machine& machine() { return machine_; }
  PrivateHeap& heap() { return heap_; }
  NorFlash& flash() { return flash_; }
  ProgressDisplay& display() { return display_; }
  LargeBufferReader& reader() { return reader_; }
  const PartitionEntry* partitions() const { return partitions_; }
  const PlatformProfile& profile() const { return profile_; }
  std::span<const FlashRegion> regions() const { return flash_.regions(); }
  const DownloadContext& context() const { return context_; }
  // The flash the last FlashUpdate erased and then failed to write, or
  // could not write back (uncached kernel addresses); none when it wrote
  // everything or erased nothing.
  std::span<const LostRanges::Range> unwritten_ranges() const { return unwritten_.ranges(); }
  // The SPI driver went for an update (the library owns its link since).
  bool spi_driver_unloaded() const { return spi_driver_unloaded_; }
  std::uint32_t led_window() const { return led_page_; }
  HardwareTimer* timer() { return timer_ ? &*timer_ : nullptr; }

 protected:
  void DebugOutput(std::string_view text) const {
    if (services_.debug_output) services_.debug_output(text);
  }
  void Trace(std::string_view text) const {
    if (trace_ && profile_.trace_built_in) trace_(text);
  }
  // What becomes of an image read whole into the RAM buffer (region masks
  // of common::kRegionRamPath) once it was read with `status`: by default nothing,
  // the image is dropped.
  virtual std::int32_t ProgramFromRamBuffer(std::uint32_t region_mask, std::span<std::uint8_t> ram,
                                            std::int32_t status);
  // Moves the board windows the library maps (a test makes a mapping fail).
  void set_windows(std::uint32_t driver_globals, std::uint32_t os_timer, std::uint32_t led_window) {
    globals_physical_ = driver_globals;
    timer_physical_ = os_timer;
    led_physical_ = led_window;
  }
  std::uint32_t globals_physical() const { return globals_physical_; }
  DownloadContext& mutable_context() { return context_; }
  // A static boot of the post-update action: -102 when it returns.
  virtual std::int32_t StaticBoot(bool cold) = 0;
  // Makes the driver globals page reachable for a boot (mapped while the
  // library runs; else mapped for the call).  0 when it cannot be had.
  std::uint32_t globals_page() const { return globals_page_; }
  std::uint32_t timer_page() const { return timer_page_; }

 private:
  class InterruptGuard : public NorFlash::OperationGuard {
   public:
    explicit InterruptGuard(platform::device::hardware::InterruptState& state) : state_(state) {}
    void Begin() override { state_.Disable(); }
    void End() override { state_.Enable(); }

   private:
    platform::device::hardware::InterruptState& state_;
  };
  // The profile's register pair, or nothing where the board has none.
  class WriteEnable : public FlashWriteEnable {
   public:
    WriteEnable(platform::device::hardware::AddressSpace& bus, const PlatformProfile& profile)
        : bus_(bus), profile_(profile) {}
    void On() override {
      if (profile_.write_enable_bit != 0)
        bus_.Write32(profile_.write_enable_set, profile_.write_enable_bit);
    }
    void Off() override {
      if (profile_.write_enable_bit != 0)
        bus_.Write32(profile_.write_enable_clear, profile_.write_enable_bit);
    }

   private:
    platform::device::hardware::AddressSpace& bus_;
    const PlatformProfile& profile_;
  };

  bool ReadPartitionTable();
  void UnloadDrivers(std::string_view prefix);
  static std::int32_t Download(FileFormat format, DownloadContext& context);
  // Reads the whole request against a RequestCheckTarget before anything is
  // touched; `ram_path`: its bytes are meant for the RAM buffer.
  std::int32_t CheckRequest(FileFormat format, bool ram_path);
  // Notes in the update record what the checked request will leave in the
  // flash, before its first erase: -34 when that cannot be noted, else 0.
  std::int32_t NoteUpdate();
  // The steps of FlashUpdate, in order.  Initialisation: -34 when anything
  // fails (interrupts on, the request untouched), else 0.
  std::int32_t InitializeUpdate(common::LARGE_BUFFER_INFO* info);
  // The download context for this request.
  void PrepareContext(std::uint32_t region_mask);
  // What refuses the request before the terminal is touched: types not
  // supported, no known format, or the request check; 0 to go on.
  std::int32_t RefusalBeforeTakeOver(std::uint32_t download_types, std::uint32_t region_mask,
                                     bool* unknown_format);
  // Unloads the region's drivers, switches interrupts off and downloads.
  std::int32_t TakeOverAndDownload(std::uint32_t download_types, std::uint32_t region_mask,
                                   const common::LARGE_BUFFER_INFO& info, bool* unknown_format);
  // The final screen, the post-update action and the release: the result.
  std::int32_t FinishUpdate(std::uint32_t region_mask, std::int32_t status, bool unknown_format);
  std::int32_t PostUpdate(std::uint32_t region_mask, std::int32_t status);
  // The terminal's system keeps running after this request (its resources
  // are released).
  bool SystemGoesOn(std::uint32_t region_mask, std::int32_t status) const;
  std::int32_t RunDownload(std::uint32_t download_types, std::uint32_t region_mask,
                           bool* unknown_format);

  platform::device::hardware::Machine& machine_;
  const PlatformProfile& profile_;
  PlatformServices services_;
  PrivateHeap heap_;
  WriteEnable write_enable_;
  std::optional<HardwareTimer> timer_;
  ProgressDisplay display_;
  NorFlash flash_;
  LargeBufferReader reader_;
  InterruptGuard interrupt_guard_;
  std::uint32_t globals_page_ = 0;
  std::uint32_t timer_page_ = 0;
  std::uint32_t led_page_ = 0;
  std::uint32_t globals_physical_;
  std::uint32_t timer_physical_;
  std::uint32_t led_physical_;
  std::uint32_t flash_base_ = 0;
  std::uint32_t flash_size_ = 0;
  std::uint16_t manufacturer_ = 0;
  std::uint16_t device_ = 0;
  std::uint32_t partition_table_address_ = 0;
  PartitionEntry partitions_[kPartitionEntries];
  bool partition_table_read_ = false;
  DownloadContext context_;
  ImageSource source_;
  FlashTarget flash_target_{flash_};
  std::function<void(std::string_view)> trace_;
  bool spi_driver_unloaded_ = false;
  LostRanges unwritten_;
  // What an update will leave in the flash, noted before it erases and
  // marked done after its last program (flash_record.h).
  platform::device::hardware::UpdateRecord record_;
  WritePlan plan_;
  bool record_open_ = false;
};

}  // namespace flashlib
