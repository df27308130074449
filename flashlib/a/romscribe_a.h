// RomScribe-a: the flash library of the older board.  Fixed flash regions
// (64 KB blocks in the first 256 KB), record text read the older way, board
// control register 1 shared with the platform's drivers under a named mutex,
// and a reset through the board's reset registers.  No power micro, battery
// or Bluetooth module.
#pragma once

#include <cstdint>

#include "flashlib/platform_library.h"

namespace flashlib::a {

const PlatformProfile& Profile();

constexpr std::uint32_t kControlRegister1 = 0xBA700000;
constexpr std::uint32_t kControlShadow = 0xA8000300;
constexpr const char* kControlMutex = "K27_BcR1";
constexpr std::uint32_t kControlMutexWaitMs = 1000;

class Library : public PlatformLibrary {
 public:
  Library(platform::device::hardware::Machine& machine, PlatformServices services,
          NamedMutexes* mutexes)
      : PlatformLibrary(machine, Profile(), std::move(services)), mutexes_(mutexes) {}

  std::int32_t FlashColdBoot() override;
  std::int32_t FlashWarmBoot() override;
  // Updates board control register 1: 1 done, 0 refused (the low 16 bits
  // of set | clear must be exactly 1) or not done (the mutex could not be
  // had within a second: the platform's drivers hold the register, and
  // changing it under them would race them).
  std::uint32_t set_BCRVal1(std::uint32_t set, std::uint32_t clear, bool skip_mutex);
  std::uint32_t BlueToothDnld(std::uint32_t) { return 1; }
  std::uint32_t BlueToothReset() { return 1; }

 protected:
  std::int32_t StaticBoot(bool cold) override;

 private:
  void HardwareReset();
  void Modify(std::uint32_t address, std::uint32_t clear, std::uint32_t set);

  NamedMutexes* mutexes_;
};

}  // namespace flashlib::a
