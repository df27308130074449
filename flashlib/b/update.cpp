// RomScribe-b's strategies: images for the power micro and the battery
// programmed from the RAM buffer, and the reboots through the power micro.
#include <cstring>

#include "flashlib/b/battery.h"
#include "flashlib/b/power_micro.h"
#include "flashlib/b/romscribe_b.h"
#include "flashlib/large_buffer.h"

namespace flashlib::b {

std::int32_t Library::ProgramFromRamBuffer(std::uint32_t region_mask, std::span<std::uint8_t> ram,
                                           std::int32_t status) {
  // Only the micro's own and the battery's images are programmed from here;
  // anything else read into the RAM buffer is dropped.
  if (status != 0 || (region_mask != kMaskPowerMicro && region_mask != kMaskBattery)) return status;
  const PowerLink::Trace trace = [this](std::string_view text) { Trace(text); };
  DownloadContext& context = mutable_context();
  if (region_mask == kMaskBattery)
    return ProgramBatteryData(link_, heap(), ram, context.progress, trace);
  PowerMicroProgrammer programmer(link_, trace, context.progress);
  status = programmer.Update(ram);
  // An erase that could not be followed by a good programming leaves the
  // micro unusable, as an erased flash region does.
  if (programmer.erase_attempts() > 0 && status != 0) context.erased = true;
  return status;
}

std::int32_t Library::StaticBoot(bool cold) {
  Boot(cold);
  return kRebootReturned;
}

std::int32_t Library::PM_RequestSystemReset(std::uint32_t kind) {
  if (kind != 1 && kind != 8) return -1;
  const bool cold = kind == 1;
  // The boot loader reads the kind of boot from the driver globals; a boot
  // asked for by the client after an update finds the page unmapped.
  auto& bus = machine().bus();
  std::uint32_t page = globals_page();
  const bool own_mapping = page == 0;
  if (own_mapping) page = bus.MmMapIoSpace(globals_physical(), kDriverGlobalsSize, false);
  if (page != 0) bus.Write8(page + kBootKindOffset, cold ? 0 : 1);
  if (own_mapping && page != 0) bus.MmUnmapIoSpace(page, kDriverGlobalsSize);
  const std::uint32_t word = cold ? kColdResetWord : kWarmResetWord;
  if (link_.Send(word) != 0) return -1;
  if (reset_hook_) reset_hook_(word);
  return 0;
}

std::int32_t Library::Boot(bool cold) {
  const std::uint32_t word = cold ? kColdResetWord : kWarmResetWord;
  const PowerLink::Trace trace = [this](std::string_view text) { Trace(text); };
  for (int attempt = 0; attempt < kBootTries; ++attempt) {
    if (power_micro_route()) {
      // The library owns the power-micro link since it unloaded the SPI
      // driver.
      Trace(cold ? " StaticColdBoot: PM_RequestSystemReset\r\n"
                 : " StaticWarmBoot: PM_RequestSystemReset\r\n");
      link_.Query(trace);
      PM_RequestSystemReset(cold ? 1 : 8);
    } else {
      machine().interrupts().Enable();
      Trace(cold ? " StaticColdBoot: SPI_ID_RESET_SYSTEM\r\n"
                 : " StaticWarmBoot: SPI_ID_RESET_SYSTEM\r\n");
      machine().bus().Write32(kPowerLinkData, word);
      if (reset_hook_) reset_hook_(word);
    }
    link_timer_.Delay(kBootRetryMs);
  }
  Trace(cold ? "Coldboot failed\r\n" : "-StaticWarmBoot failed\r\n");
  return 0;
}

}  // namespace flashlib::b
