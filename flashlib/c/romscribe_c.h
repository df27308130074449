// RomScribe-c: the flash library of the newer board.  Its flash regions come
// from the boot loader's list in the driver globals (16- or 32-bit buses),
// images may state verify conditions, it reboots through a GPIO line with
// the watchdog behind it, and it tells its version.
#pragma once

#include <cstdint>

#include "flashlib/platform_library.h"

namespace flashlib::c {

const PlatformProfile& Profile();

// The 64-byte record QueryVersionInfo fills.
struct VersionInfo {
  std::uint32_t version;  // 7
  char build_date[12];    // "Aug  5 2008"
  char platform[11];      // "KT6400"
  char os[11];            // "WINCE420"
  std::uint8_t major;     // 1
  std::uint8_t minor;     // 6
  std::uint8_t reserved[24];
};
static_assert(sizeof(VersionInfo) == 64);
static_assert(offsetof(VersionInfo, build_date) == 4);
static_assert(offsetof(VersionInfo, platform) == 16);
static_assert(offsetof(VersionInfo, os) == 27);
static_assert(offsetof(VersionInfo, major) == 38);
static_assert(offsetof(VersionInfo, minor) == 39);

// 1 with the record filled, 0 for a null pointer (nothing written).
std::uint32_t QueryVersionInfo(void* record);

// Boot data the boot loader reads after a reset (driver-globals offsets).
constexpr std::uint32_t kBootDataWord = 2060;  // 4 bytes, 0
constexpr std::uint32_t kBootDataCold = 2076;  // 1, then 3 bytes of 0
constexpr std::uint32_t kBootKind = 2088;      // 0 cold, 1 warm
constexpr std::uint32_t kWatchdogSeconds = 10;

class Library : public PlatformLibrary {
 public:
  Library(platform::device::hardware::Machine& machine, PlatformServices services)
      : PlatformLibrary(machine, Profile(), std::move(services)) {}

  std::int32_t FlashColdBoot() override { return Reset(true); }
  std::int32_t FlashWarmBoot() override { return Reset(false); }

 protected:
  std::int32_t StaticBoot(bool cold) override;

 private:
  std::int32_t Reset(bool cold);
  void ArmWatchdog();
};

}  // namespace flashlib::c
