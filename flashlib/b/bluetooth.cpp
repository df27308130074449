/*
 * Drives the module through read-modify-write of three control bits with sleeps between steps.
 * Mode 0 only raises all three. Mode 1 raises them, drops the boot bit, then pulses the run bit
 * low. Reset does that pulse with the boot bit left up.
 */
#include "flashlib/b/bluetooth.h"

namespace flashlib::b {

std::uint32_t BluetoothModule::Download(std::uint32_t mode) {
  Say("+BlueToothDnld\r\n");
  const std::uint32_t all = kBluetoothRunBit | kBluetoothNormalBoot | kBluetoothEnableBit;
  if (mode == 0) {
    Set(all);
    sleep_(500);
    Say("-BlueToothDnldDisable\r\n");
    return 1;
  }
  if (mode == 1) {
    Set(all);
    sleep_(200);
    Clear(kBluetoothNormalBoot);
    sleep_(300);
    Clear(kBluetoothRunBit);
    sleep_(500);
    Set(kBluetoothRunBit);
    Say("-BlueToothDnldEnable\r\n");
    return 1;
  }
  Say("Wrong mode\r\n");
  return 0;
}

std::uint32_t BluetoothModule::Reset() {
  Say("+BlueToothReset\r\n");
  Set(kBluetoothRunBit | kBluetoothNormalBoot | kBluetoothEnableBit);
  sleep_(200);
  Clear(kBluetoothRunBit);
  sleep_(500);
  Set(kBluetoothRunBit);
  Say("-BlueToothReset\r\n");
  return 1;
}

}  // namespace flashlib::b
