#include "flashlib/platform_library.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/partition.h"
#include "flashlib/status.h"
#include "platform/device/hardware/flash_chip.h"

namespace flashlib {
namespace {

using platform::device::hardware::AddressSpace;
using platform::device::hardware::BusFault;
using platform::device::hardware::flash_chip::kManufacturerId;
// Region-mask bits that decide the sequence.
using common::kRegionFileSystemDrivers;
using common::kRegionOperatingSystem;
using common::kRegionRamPath;
using common::kRegionSpiDriver;

constexpr std::uint32_t kPartitionTableBytes = 0x2000;
constexpr std::uint32_t kMaxRegions = NorFlash::kMaxRegions;

void DebugThunk(void* self, const char* text) {
  static_cast<const std::function<void(std::string_view)>*>(self)->operator()(text);
}

}  // namespace

PlatformLibrary::PlatformLibrary(platform::device::hardware::Machine& machine,
                                 const PlatformProfile& profile, PlatformServices services)
    : machine_(machine),
      profile_(profile),
      services_(std::move(services)),
      heap_(machine.memory()),
      write_enable_(machine.bus(), profile),
      display_(machine.bus()),
      flash_(machine.bus(), heap_, write_enable_, nullptr, &display_, profile.limits,
             profile.driver_rules),
      interrupt_guard_(machine.interrupts()),
      globals_physical_(profile.globals.physical),
      timer_physical_(profile.os_timer_physical),
      led_physical_(profile.led_window_physical),
      record_(machine),
      plan_(platform::device::hardware::FlashRecord::kGranule,
            [this](std::uint32_t granule, std::span<std::uint8_t> into) {
              return record_.Load(granule, into);
            }) {
  for (std::size_t i = 0; i < kPartitionEntries; ++i)
    partitions_[i].index = static_cast<std::uint8_t>(i);
}

PlatformLibrary::~PlatformLibrary() {
  Release();
  display_.Release();
}

common::LARGE_BUFFER_ENTRY* PlatformLibrary::AllocateLargeBuffer(std::uint32_t size) {
  if (profile_.private_region_in_flash_update) {
    // Only the table; the size that would wrap the table's arithmetic is
    // refused outright.
    if (size == 0xFFFFFFF8u) return nullptr;
    return AllocateLargeBufferTable(machine_.memory(), size);
  }
  if (!heap_.Create(profile_.private_region_ask)) return nullptr;
  common::LARGE_BUFFER_ENTRY* table = AllocateLargeBufferTable(machine_.memory(), size);
  if (table == nullptr) heap_.Destroy();
  return table;
}

std::uint32_t PlatformLibrary::FreeLargeBuffer(common::LARGE_BUFFER_ENTRY* table) {
  if (!profile_.private_region_in_flash_update) heap_.Destroy();
  FreeLargeBufferTable(machine_.memory(), table);
  return 1;
}

std::optional<std::uint32_t> PlatformLibrary::ReadWord(std::uint32_t kernel_address) {
  try {
    return machine_.bus().Read32(kernel_address);
  } catch (const BusFault&) {
    return std::nullopt;
  }
}

bool PlatformLibrary::MapDriverGlobals() {
  AddressSpace& bus = machine_.bus();
  const DriverGlobalsLayout& layout = profile_.globals;
  if (globals_page_ == 0) globals_page_ = bus.MmMapIoSpace(globals_physical_, layout.size, false);
  if (globals_page_ == 0) {
    Trace(
        "Could not get driver globals.  HEX based downloads and flash routines will not work "
        "correctly.\r\n");
    return false;
  }
  flash_base_ = bus.Read32(globals_page_ + layout.flash_base);
  flash_size_ = bus.Read32(globals_page_ + layout.flash_size);
  manufacturer_ = bus.Read16(globals_page_ + layout.manufacturer);
  device_ = bus.Read16(globals_page_ + layout.device);
  partition_table_address_ = bus.Read32(globals_page_ + layout.partition_table);
  partition_table_read_ = ReadPartitionTable();
  if (!partition_table_read_)
    Trace("Could not get the partition table.  HEX based downloads will not work correctly.\r\n");
  if (led_page_ == 0 && profile_.led_window_size != 0)
    led_page_ = bus.MmMapIoSpace(led_physical_, profile_.led_window_size, false);
  if (timer_page_ == 0)
    timer_page_ = bus.MmMapIoSpace(timer_physical_, profile_.os_timer_size, false);
  const std::uint32_t timer_block = timer_page_ != 0 ? timer_page_ : profile_.os_timer_fallback;
  if (timer_block != 0) timer_.emplace(bus, timer_block + 0x10);
  flash_.set_timer(timer_ ? &*timer_ : nullptr);
  return true;
}

bool PlatformLibrary::ReadPartitionTable() {
  for (std::size_t i = 0; i < kPartitionEntries; ++i)
    partitions_[i] = {static_cast<std::uint8_t>(i), 0xFFFFFFFF, 0, 0};
  try {
    std::uint8_t table[kPartitionTableBytes];
    for (std::uint32_t i = 0; i < kPartitionTableBytes; i += 4) {
      const std::uint32_t word = machine_.bus().Read32(partition_table_address_ + i);
      std::memcpy(table + i, &word, 4);
    }
    ConvertPartitionTable(table, flash_base_, profile_.multiplied_partition_start, partitions_);
    return true;
  } catch (const BusFault&) {
    return false;  // record text cannot be placed
  }
}

bool PlatformLibrary::InitializeFlash() {
  if (globals_page_ == 0 && !MapDriverGlobals()) return false;
  if (profile_.first_region_from_globals) {
    FlashRegion regions[kMaxRegions];
    if (profile_.fixed_regions.size() + 1 > kMaxRegions) return false;
    regions[0] = {flash_base_, flash_size_, profile_.default_block_size};
    std::copy(profile_.fixed_regions.begin(), profile_.fixed_regions.end(), regions + 1);
    return flash_.Initialize(manufacturer_, device_, profile_.chips,
                             std::span(regions, profile_.fixed_regions.size() + 1));
  }
  if (!profile_.fixed_regions.empty())
    return flash_.Initialize(manufacturer_, device_, profile_.chips, profile_.fixed_regions);

  // The boot loader's list: 16-byte entries up to one whose start is
  // 0xFFFFFFFF, or the end of the page.
  FlashRegion regions[kMaxRegions];
  std::size_t count = 0;
  AddressSpace& bus = machine_.bus();
  for (std::uint32_t at = profile_.region_list_offset; at + 16 <= profile_.globals.size; at += 16) {
    const std::uint32_t start = bus.Read32(globals_page_ + at);
    if (start == 0xFFFFFFFF) break;
    if (count == kMaxRegions) return false;
    const std::uint32_t length = bus.Read32(globals_page_ + at + 4);
    const std::uint32_t width = bus.Read32(globals_page_ + at + 8);
    const std::uint16_t maker = bus.Read16(globals_page_ + at + 12);
    const std::uint16_t device = bus.Read16(globals_page_ + at + 14);
    std::uint32_t block = profile_.default_block_size;
    for (const BlockSizeRow& row : profile_.block_sizes)
      if (row.manufacturer == maker && row.device == device) block = row.block_size;
    regions[count++] = {start, length, block, width};
  }
  if (count == 0) return false;
  return flash_.Initialize(manufacturer_, device_, profile_.chips, std::span(regions, count));
}

bool PlatformLibrary::InitializeDisplay() {
  if (services_.registry == nullptr) return false;
  machine_.interrupts().MayBlock("registry read");
  const auto geometry =
      ReadDisplayGeometry(*services_.registry, profile_.display, services_.debug_output);
  if (!geometry) return false;
  std::uint32_t frame_buffer = profile_.frame_buffer_physical;
  if (frame_buffer == 0) {
    const auto asked =
        services_.display_driver ? services_.display_driver->FrameBufferAddress() : std::nullopt;
    if (!asked) return false;
    frame_buffer = *asked;
  }
  return display_.Initialize(*geometry, frame_buffer, profile_.display_options);
}

bool PlatformLibrary::Release() {
  AddressSpace& bus = machine_.bus();
  bool ok = true;
  if (!profile_.release_keeps_frame_buffer) ok = display_.Release();
  if (globals_page_ != 0) ok = bus.MmUnmapIoSpace(globals_page_, profile_.globals.size) && ok;
  if (timer_page_ != 0) ok = bus.MmUnmapIoSpace(timer_page_, profile_.os_timer_size) && ok;
  if (led_page_ != 0) ok = bus.MmUnmapIoSpace(led_page_, profile_.led_window_size) && ok;
  globals_page_ = timer_page_ = led_page_ = 0;
  timer_.reset();
  flash_.set_timer(nullptr);
  return ok;
}

void PlatformLibrary::UnloadDrivers(std::string_view prefix) {
  std::vector<DeviceManager::ActiveDriver> drivers;
  if (services_.devices == nullptr || !services_.devices->ActiveDrivers(&drivers)) {
    Trace("ERROR: Opening active drivers registry key - no drivers will be unloaded.\r\n");
    return;
  }
  unsigned unloaded = 0;
  for (const auto& driver : drivers) {
    const std::size_t n = std::min(driver.name.size(), prefix.size());
    const bool match = prefix == "XXX" || driver.name.compare(0, n, prefix.substr(0, n)) == 0;
    if (!match) continue;
    const bool done = services_.devices->DeregisterDevice(driver.handle);
    if (done) ++unloaded;
    // The walk goes on: a driver that stays only matters if it touches the
    // region, and the flash driver will find out.
    if (profile_.trace_each_unloaded_driver)
      Trace("Unloading driver " + driver.name + (done ? "\r\n" : " error\r\n"));
  }
  Trace(std::string(profile_.drivers_unloaded_text) + std::to_string(unloaded) + "\r\n");
}

std::int32_t PlatformLibrary::Download(FileFormat format, DownloadContext& context) {
  switch (format) {
    case kFormatCeImage:
      return DownloadBIN(context);
    case kFormatRecordText:
      return DownloadHEX(context);
    case kFormatGzip:
      return DownloadCompressed(context);
    case kFormatNone:
      break;
  }
  return kUnknownFormat;
}

std::int32_t PlatformLibrary::CheckRequest(FileFormat format, bool ram_path) {
  // The whole request is read once before anything is unloaded, switched
  // off or erased: every image of the buffer, gzip to its trailer, every
  // line of record text, every overlap of records.  The check writes
  // nowhere, draws nothing and leaves the context and the buffer's read
  // position as they were; a request it refuses fails with the status the
  // download would have ended with, the terminal as it was.
  const DownloadContext before = context_;
  RequestCheckTarget check_target(flash_, ram_path);
  auto pass = [&] {
    ImageSource check_source = source_;
    context_ = before;
    context_.source = &check_source;
    context_.target = &check_target;
    context_.progress = nullptr;
    // The RAM path's bytes go to the check target as offsets in a buffer of
    // the RAM buffer's size.
    if (ram_path) context_.ram_size = kRamBufferSize;
    const std::int32_t status = Download(format, context_);
    context_.source = nullptr;
    return status;
  };
  // The first pass sees every erase and write as the download will make
  // them: it plans what the request leaves in the flash.
  plan_.Clear();
  if (record_.enabled() && !ram_path) check_target.set_plan(&plan_);
  std::int32_t status = pass();
  check_target.set_plan(nullptr);
  if (status == 0 && check_target.overlaps()) {
    // Records overlap: a second pass compares their bytes there.
    check_target.StartComparing();
    status = pass();
  }
  context_ = before;
  context_.request_checked = status == 0;
  if (status != 0) plan_.Clear();
  return status;
}

std::int32_t PlatformLibrary::NoteUpdate() {
  if (plan_.failed()) {
    plan_.Clear();
    DebugOutput("!!! Flash the update would change cannot be read; nothing erased !!!\r\n");
    return kInitFailed;
  }
  std::string error;
  const bool noted = record_.Open(plan_.granules(), &error);
  record_open_ = noted && !plan_.granules().empty();
  plan_.Clear();
  if (!noted) {
    DebugOutput("!!! The update record cannot be written (" + error + "); nothing erased !!!\r\n");
    return kInitFailed;
  }
  return 0;
}

std::int32_t PlatformLibrary::RunDownload(std::uint32_t download_types, std::uint32_t region_mask,
                                          bool* unknown_format) {
  if ((context_.supported_types & download_types) == 0) return kInitFailed;
  if ((region_mask & kRegionRamPath) != 0) {
    auto* ram = static_cast<std::uint8_t*>(heap_.Allocate(kRamBufferSize));
    if (ram == nullptr) return kNoRamBuffer;
    std::memset(ram, 0xFF, kRamBufferSize);
    context_.ram_buffer = ram;
    context_.ram_size = kRamBufferSize;
  }
  const FileFormat format = DetermineFileFormat(source_, profile_.format_rules.verify_conditions);
  if (format == kFormatNone) {
    Trace("No Task of that type!\r\n");
    *unknown_format = true;
  }
  std::int32_t status = Download(format, context_);
  if (context_.ram_buffer != nullptr) {
    status = ProgramFromRamBuffer(region_mask, std::span(context_.ram_buffer, context_.ram_size),
                                  status);
    heap_.Release(context_.ram_buffer);
    context_.ram_buffer = nullptr;
    context_.ram_size = 0;
  }
  return status;
}

std::int32_t PlatformLibrary::ProgramFromRamBuffer(std::uint32_t, std::span<std::uint8_t>,
                                                   std::int32_t status) {
  return status;
}

std::int32_t PlatformLibrary::InitializeUpdate(common::LARGE_BUFFER_INFO* info) {
  // Any failure returns with interrupts on and the request untouched.
  context_ = DownloadContext{};
  context_.rules = profile_.format_rules;
  unwritten_.Clear();
  plan_.Clear();
  record_open_ = false;
  if (profile_.private_region_in_flash_update) {
    if (!heap_.Create() || !heap_.Reset()) return kInitFailed;
  } else if (!heap_.Reset()) {
    Trace("Could not initialize the memory module.\r\n");
    return kInitFailed;
  }
  if (!MapDriverGlobals()) return kInitFailed;
  if (!partition_table_read_) context_.supported_types &= ~std::uint32_t{kFormatRecordText};
  if (info == nullptr) {
    Trace("Insufficient update information - NULL buffer.\r\n");
    return kInitFailed;
  }
  source_.Initialize(*info);
  if (!InitializeFlash()) {
    Trace("Could not initialize the flash module.\r\n");
    if (profile_.wrong_chip_on_debug_output) {
      if (manufacturer_ != kManufacturerId) {
        DebugOutput("!!! WRONG FLASH MfgID from Driver_Globals!!!\r\n");
      } else {
        DebugOutput("!!! WRONG FLASH DevID from Driver_Globals!!!\r\n");
      }
    }
    return kInitFailed;
  }
  flash_.SetWriteAddress(0);
  if (!InitializeDisplay()) Trace("Display status is not available.\r\n");  // not fatal
  return 0;
}

void PlatformLibrary::PrepareContext(std::uint32_t region_mask) {
  context_.source = &source_;
  context_.target = &flash_target_;
  context_.heap = &heap_;
  context_.partitions = partitions_;
  context_.globals_flash_base = flash_base_;
  context_.manufacturer = manufacturer_;
  context_.device = device_;
  context_.verify_memory = this;
  context_.empty_image_erases = (region_mask & kRegionRamPath) == 0 &&
                                PostUpdateAction(region_mask) != common::kActionColdBootNow;
  if (services_.debug_output) {
    context_.debug_output = DebugThunk;
    context_.debug_self = &services_.debug_output;
  }
}

std::int32_t PlatformLibrary::RefusalBeforeTakeOver(std::uint32_t download_types,
                                                    std::uint32_t region_mask,
                                                    bool* unknown_format) {
  // The whole request is checked while the terminal runs untouched:
  // a refusal leaves its drivers loaded and its interrupts on.
  if ((context_.supported_types & download_types) == 0) {
    Trace("download of this type is not available after utility initialization\r\n");
    return kInitFailed;
  }
  const FileFormat format = DetermineFileFormat(source_, profile_.format_rules.verify_conditions);
  if (format == kFormatNone) {
    Trace("No Task of that type!\r\n");
    *unknown_format = true;
    return kUnknownFormat;
  }
  return CheckRequest(format, (region_mask & kRegionRamPath) != 0);
}

std::int32_t PlatformLibrary::TakeOverAndDownload(std::uint32_t download_types,
                                                  std::uint32_t region_mask,
                                                  const common::LARGE_BUFFER_INFO& info,
                                                  bool* unknown_format) {
  if ((region_mask & kRegionFileSystemDrivers) != 0) {
    UnloadDrivers("DSK1");
    UnloadDrivers("DSK2");
  }
  if ((region_mask & kRegionSpiDriver) != 0) {
    UnloadDrivers("SPI");
    spi_driver_unloaded_ = true;
  }
  machine_.interrupts().Disable();
  TouchLargeBuffer(info, machine_.memory().PageSize());

  context_.progress = display_.available() ? &display_ : nullptr;
  const bool per_operation =
      profile_.per_operation_interrupts && (region_mask & kRegionOperatingSystem) == 0;
  flash_.set_operation_guard(per_operation ? &interrupt_guard_ : nullptr);
  const std::int32_t status = RunDownload(download_types, region_mask, unknown_format);
  flash_.set_operation_guard(nullptr);
  return status;
}

std::int32_t PlatformLibrary::FinishUpdate(std::uint32_t region_mask, std::int32_t status,
                                           bool unknown_format) {
  if (display_.available()) display_.SetProgress(0);
  bool skip_post_update = unknown_format && profile_.unknown_format_skips_post_update;
  if (status != 0 && context_.erased) {
    // An erase or write of the region failed once it had started: a reboot
    // now would start from a broken region, so the terminal stays up, says
    // so, and the client gets the status to retry with.
    if ((region_mask & kRegionOperatingSystem) != 0 && display_.available())
      display_.ShowErrorScreen();
    skip_post_update = true;
    unwritten_ = context_.unwritten;
  }
  // A request refused before anything was erased left every region as it
  // was: a reboot would hide the refusal behind what looks like the end of
  // a good update, so the client gets the status instead.
  if (status != 0 && !context_.erased) skip_post_update = true;
  if (status == 0 && record_open_) {
    // The last program is done: the record vouches for what the flash holds
    // before anything (a reboot above all) can end the run.
    std::string error;
    if (!record_.Complete(&error))
      DebugOutput("!!! The update record cannot be completed (" + error + ") !!!\r\n");
  }
  record_open_ = false;
  std::int32_t result = status;
  if (!skip_post_update) result = PostUpdate(region_mask, status);
  if (SystemGoesOn(region_mask, status) && !Release() && result == status) result = kReleaseFailed;
  return result;
}

bool PlatformLibrary::SystemGoesOn(std::uint32_t region_mask, std::int32_t status) const {
  // Resources are kept only for an operating system the terminal is about
  // to leave; one the request did not touch goes on running.
  return (region_mask & kRegionOperatingSystem) == 0 || (status != 0 && !context_.erased);
}

std::int32_t PlatformLibrary::PostUpdate(std::uint32_t region_mask, std::int32_t status) {
  switch (PostUpdateAction(region_mask)) {
    case common::kActionWarmBootNow:
      StaticBoot(false);
      StaticBoot(true);
      return kRebootReturned;
    case common::kActionColdBootNow:
      StaticBoot(true);
      StaticBoot(false);
      return kRebootReturned;
    default:
      return status;  // the client boots at the end of its job, or not at all
  }
}

std::int32_t PlatformLibrary::FlashUpdate(common::FLASH_UPDATE_REQUEST* request) {
  if (request == nullptr) return kInitFailed;
  const std::uint32_t download_types = request->dwDownloadTypes;
  const std::uint32_t region_mask = request->dwRegionMask;
  common::LARGE_BUFFER_INFO* info = request->lpBufferInfo;

  if (InitializeUpdate(info) != 0) return kInitFailed;
  PrepareContext(region_mask);
  bool unknown_format = false;
  std::int32_t status = RefusalBeforeTakeOver(download_types, region_mask, &unknown_format);
  if (status == 0) status = NoteUpdate();
  if (status == 0) {
    status = TakeOverAndDownload(download_types, region_mask, *info, &unknown_format);
    if (status == kNoRamBuffer) {
      machine_.interrupts().Enable();
      return status;
    }
  }
  const std::int32_t result = FinishUpdate(region_mask, status, unknown_format);
  request->dwResult = result;
  machine_.interrupts().Enable();
  // A private region made here goes back once the system may be called.
  if (profile_.private_region_in_flash_update && SystemGoesOn(region_mask, status)) heap_.Destroy();
  if (!profile_.returning_message.empty()) DebugOutput(profile_.returning_message);
  return result;
}

}  // namespace flashlib
