// FlashUpdate, the post-update action and the reboots of RomScribe-b.
#include <cstring>

#include "flashlib/b/battery.h"
#include "flashlib/b/power_micro.h"
#include "flashlib/b/romscribe_b.h"
#include "flashlib/large_buffer.h"

namespace flashlib::b {

std::int32_t QueryPostUpdateAction(std::uint32_t mask) {
  if ((mask & 0x1F04) != 0) return common::kActionNone;
  if ((mask & 0x1) != 0) return common::kActionColdBootNow;
  if ((mask & 0x80) != 0) return common::kActionWarmBootAtEnd;
  if ((mask & 0x7A) != 0) return common::kActionColdBootAtEnd;
  return common::kActionColdBootNow;
}

void Library::UnloadDrivers(std::string_view prefix) {
  std::vector<DeviceManager::ActiveDriver> drivers;
  if (devices_ == nullptr || !devices_->ActiveDrivers(&drivers)) {
    Trace("ERROR: Opening active drivers registry key - no drivers will be unloaded.\r\n");
    return;
  }
  for (const auto& driver : drivers) {
    const std::size_t n = std::min(driver.name.size(), prefix.size());
    const bool match = prefix == "XXX" || driver.name.compare(0, n, prefix.substr(0, n)) == 0;
    if (!match) continue;
    if (!devices_->DeregisterDevice(driver.handle)) {
      // The walk goes on: a driver that stays only matters if it touches the
      // region, and the flash driver will find out.
      Trace("Unloading driver " + driver.name + " error\r\n");
    }
  }
}

std::int32_t Library::RunDownload(std::uint32_t download_types, std::uint32_t region_mask) {
  if ((context_.supported_types & download_types) == 0) return kInitFailed;
  if ((region_mask & kMaskRamPath) != 0) {
    auto* ram = static_cast<std::uint8_t*>(heap_.Allocate(kRamBufferSize));
    if (ram == nullptr) return kNoRamBuffer;
    std::memset(ram, 0xFF, kRamBufferSize);
    context_.ram_buffer = ram;
    context_.ram_size = kRamBufferSize;
  }
  std::int32_t status = kUnknownFormat;
  switch (DetermineFileFormat(source_)) {
    case kFormatCeImage:
      status = DownloadBIN(context_);
      break;
    case kFormatRecordText:
      status = DownloadHEX(context_);
      break;
    case kFormatGzip:
      status = DownloadCompressed(context_);
      break;
    case kFormatNone:
      Trace("No Task of that type!\r\n");
      break;
  }
  if (context_.ram_buffer != nullptr) {
    if (status == 0 && (region_mask == kMaskPowerMicro || region_mask == kMaskBattery))
      status = ProgramFromRamBuffer(region_mask);
    heap_.Release(context_.ram_buffer);
    context_.ram_buffer = nullptr;
    context_.ram_size = 0;
  }
  return status;
}

std::int32_t Library::ProgramFromRamBuffer(std::uint32_t region_mask) {
  const std::span<std::uint8_t> ram(context_.ram_buffer, context_.ram_size);
  const PowerLink::Trace trace = [this](std::string_view text) { Trace(text); };
  if (region_mask == kMaskBattery) return ProgramBatteryData(link_, heap_, ram, context_.progress, trace);
  PowerMicroProgrammer programmer(link_, trace, context_.progress);
  const std::int32_t status = programmer.Update(ram);
  // An erase that could not be followed by a good programming leaves the
  // micro unusable, as an erased flash region does.
  if (programmer.erase_attempts() > 0 && status != 0) context_.erased = true;
  return status;
}

std::int32_t Library::FlashUpdate(common::FLASH_UPDATE_REQUEST* request) {
  if (request == nullptr) return kInitFailed;
  const std::uint32_t download_types = request->dwDownloadTypes;
  const std::uint32_t region_mask = request->dwRegionMask;
  common::LARGE_BUFFER_INFO* info = request->lpBufferInfo;

  // Initialisation: any failure returns with interrupts on and the request
  // untouched.
  context_ = DownloadContext{};
  if (!CommonInitialize()) return kInitFailed;
  if (!partition_table_read_) context_.supported_types &= ~std::uint32_t{kFormatRecordText};
  if (!heap_.Reset()) {
    Trace("Could not initialize the memory module.\r\n");
    return kInitFailed;
  }
  if (info == nullptr) {
    Trace("Insufficient update information - NULL buffer.\r\n");
    return kInitFailed;
  }
  source_.Initialize(*info);
  if (!InitializeFlash()) {
    Trace("Could not initialize the flash module.\r\n");
    return kInitFailed;
  }
  flash_.SetWriteAddress(0);
  if (!InitializeDisplay()) Trace("Display status is not available.\r\n");
  if ((region_mask & kMaskFileSystemDrivers) != 0) {
    UnloadDrivers("DSK1");
    UnloadDrivers("DSK2");
  }
  if ((region_mask & kMaskPowerMicroLink) != 0) {
    UnloadDrivers("SPI");
    power_micro_route_ = true;
  }
  machine_.interrupts().Disable();
  TouchLargeBuffer(*info, machine_.memory().PageSize());

  context_.source = &source_;
  context_.target = target_override_ != nullptr ? target_override_ : &flash_target_;
  context_.heap = &heap_;
  context_.progress = display_.available() ? &display_ : nullptr;
  context_.partitions = partitions_;
  context_.globals_flash_base = globals_.flash_base;
  context_.manufacturer = globals_.manufacturer;
  context_.device = globals_.device;

  const std::int32_t status = RunDownload(download_types, region_mask);
  if (status == kNoRamBuffer) {
    machine_.interrupts().Enable();
    return status;
  }

  if (display_.available()) display_.SetProgress(0);
  bool skip_post_update = false;
  if (status != 0 && context_.erased) {
    // An erase or write of the region failed once it had started: a reboot
    // now would start from a broken region, so the terminal stays up, says
    // so, and the client gets the status to retry with.
    if ((region_mask & kMaskOperatingSystem) != 0 && display_.available()) display_.ShowErrorScreen();
    skip_post_update = true;
  }
  std::int32_t result = status;
  if (!skip_post_update) DoPostUpdateAction(region_mask, result);
  if ((region_mask & kMaskOperatingSystem) == 0) {
    if (!Release() && result == status) result = kReleaseFailed;
  }
  request->dwResult = result;
  machine_.interrupts().Enable();
  return result;
}

void Library::DoPostUpdateAction(std::uint32_t region_mask, std::int32_t& result) {
  switch (QueryPostUpdateAction(region_mask)) {
    case common::kActionWarmBootNow:
      StaticBoot(false);
      StaticBoot(true);
      result = kRebootReturned;
      break;
    case common::kActionColdBootNow:
      StaticBoot(true);
      StaticBoot(false);
      result = kRebootReturned;
      break;
    default:
      break;  // the client boots at the end of its job, or not at all
  }
}

std::int32_t Library::StaticBoot(bool cold) {
  Boot(cold);
  return kRebootReturned;
}

std::int32_t Library::FlashColdBoot() { return Boot(true); }
std::int32_t Library::FlashWarmBoot() { return Boot(false); }

std::int32_t Library::PM_RequestSystemReset(std::uint32_t kind) {
  if (kind != 1 && kind != 8) return -1;
  const bool cold = kind == 1;
  // The boot loader reads the kind of boot from the driver globals; a boot
  // asked for by the client after an update finds the page unmapped.
  std::uint32_t page = globals_page_;
  const bool own_mapping = page == 0;
  if (own_mapping) page = machine_.bus().MmMapIoSpace(windows_.driver_globals, kDriverGlobalsSize, false);
  if (page != 0) machine_.bus().Write8(page + kBootKindOffset, cold ? 0 : 1);
  if (own_mapping && page != 0) machine_.bus().MmUnmapIoSpace(page, kDriverGlobalsSize);
  const std::uint32_t word = cold ? kColdResetWord : kWarmResetWord;
  if (link_.Send(word) != 0) return -1;
  if (reset_hook_) reset_hook_(word);
  return 0;
}

std::int32_t Library::Boot(bool cold) {
  const std::uint32_t word = cold ? kColdResetWord : kWarmResetWord;
  const PowerLink::Trace trace = [this](std::string_view text) { Trace(text); };
  for (int attempt = 0; attempt < kBootTries; ++attempt) {
    if (power_micro_route_) {
      // The library owns the power-micro link since it unloaded the SPI
      // driver.
      Trace(cold ? " StaticColdBoot: PM_RequestSystemReset\r\n" : " StaticWarmBoot: PM_RequestSystemReset\r\n");
      link_.Query(trace);
      PM_RequestSystemReset(cold ? 1 : 8);
    } else {
      machine_.interrupts().Enable();
      Trace(cold ? " StaticColdBoot: SPI_ID_RESET_SYSTEM\r\n" : " StaticWarmBoot: SPI_ID_RESET_SYSTEM\r\n");
      machine_.bus().Write32(kPowerLinkData, word);
      if (reset_hook_) reset_hook_(word);
    }
    link_timer_.Delay(kBootRetryMs);
  }
  Trace(cold ? "Coldboot failed\r\n" : "-StaticWarmBoot failed\r\n");
  return 0;
}

}  // namespace flashlib::b
