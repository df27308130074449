// One terminal's hardware: the address space and the device models on it,
// the interrupt state, the timer and the memory manager.  The flash contents
// and the frame buffer live in the terminal folder's hardware/ subfolder, so a
// new Machine on the same folder is the same terminal after a reboot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/device/hardware/address_space.h"
#include "platform/device/hardware/board_leds.h"
#include "platform/device/hardware/frame_buffer.h"
#include "platform/device/hardware/interrupts.h"
#include "platform/device/hardware/nor_flash.h"
#include "platform/device/hardware/power_micro.h"
#include "platform/device/hardware/system_memory.h"
#include "platform/device/hardware/virtual_clock.h"

namespace platform::device::hardware {

// Where the boot loader and board put things.
constexpr std::uint32_t kDriverGlobalsPhysical = 0xA0138000;
constexpr std::uint32_t kDriverGlobalsSize = 0x1000;
constexpr std::uint32_t kFrameBufferPhysical = 0xA0007280;
constexpr std::uint32_t kLedWindowPhysical = 0x10000000;
constexpr std::uint32_t kOsTimerPhysical = 0x40A00000;
constexpr std::uint32_t kBoardRegisters = 0xBF300000;
constexpr std::uint32_t kFlashWriteEnableSet = 0xBF300180;
constexpr std::uint32_t kFlashWriteEnableClear = 0xBF300184;
constexpr std::uint32_t kFlashWriteEnableBit = 0x400;
constexpr std::uint32_t kPowerLinkData = 0xBF30024C;
constexpr std::uint32_t kPartitionTableAddress = 0x8C1F0000;  // the boot loader's copy
constexpr std::uint32_t kPartitionTableSize = 0x2000;

// Byte offsets in the driver globals page.
namespace driver_globals {
constexpr std::uint32_t kFlashBase = 2068;
constexpr std::uint32_t kFlashSize = 2072;
constexpr std::uint32_t kManufacturer = 2084;
constexpr std::uint32_t kDevice = 2086;
constexpr std::uint32_t kBootKind = 2088;
constexpr std::uint32_t kPartitionTable = 2128;
}  // namespace driver_globals

// The board's set/clear register pair for the flash write enable, and the
// power micro's link registers (handed on to the micro); the words written to
// the link data register are also kept for tests.
class BoardRegisters : public BusDevice {
 public:
  void set_power_link(BusDevice* link) { power_link_ = link; }
  std::uint32_t Read(std::uint32_t offset, unsigned width) override;
  void Write(std::uint32_t offset, unsigned width, std::uint32_t value) override;
  const WriteEnableLine& write_enable() const { return write_enable_; }
  const std::vector<std::uint32_t>& power_link_writes() const { return power_link_writes_; }

 private:
  std::uint32_t control_ = 0;
  WriteEnableLine write_enable_;
  std::vector<std::uint32_t> power_link_writes_;
  BusDevice* power_link_ = nullptr;
};

// The processor's OS timer block: match register 3 at +0x0C, the counter at
// +0x10 (3.25 MHz, driven by virtual time), watchdog enable at +0x18.
class OsTimer : public BusDevice {
 public:
  explicit OsTimer(VirtualClock& clock) : clock_(clock) {}
  std::uint32_t Read(std::uint32_t offset, unsigned width) override;
  void Write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

 private:
  VirtualClock& clock_;
  std::uint32_t match3_ = 0;
  std::uint32_t watchdog_ = 0;
};

struct HardwareProfile {
  struct FlashBankSpec {
    std::string name;
    std::uint32_t kernel_address;
    std::uint32_t window_size;  // 0: the whole bank is decoded
    std::uint16_t device_id;
  };
  // The boot flash (of which the board decodes 19 MB) and a second bank.
  std::vector<FlashBankSpec> flash_banks = {{"0", 0x9C000000, 0x01300000, 0x881B},
                                            {"1", 0x9D300000, 0, 0x881A}};
  // What the boot loader tells the library in the driver globals.
  std::uint32_t flash_base = 0x9C000000;
  std::uint32_t flash_size = 0x01300000;
  std::uint16_t flash_manufacturer = 0x89;
  std::uint16_t flash_device = 0x881B;
  std::uint32_t screen_width = 240;
  std::uint32_t screen_height = 320;
  PixelLayout pixel_layout = PixelLayout::kRgb565;
  SystemMemory::Options memory;
  ChipTiming timing;
  PowerMicroProfile power_micro;
  PowerMicroTiming power_micro_timing;
};

// The screen a terminal saved in its hardware folder, as a PNG a person can
// open; false when there is none.
bool DumpSavedScreen(const std::filesystem::path& hardware_folder, const std::filesystem::path& png);

class Machine {
 public:
  // hardware_folder empty: nothing persists.
  explicit Machine(std::filesystem::path hardware_folder, HardwareProfile profile = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // <terminal folder>/hardware.
  static std::filesystem::path HardwareFolder(const std::filesystem::path& terminal_folder);
  // The hardware folder of the terminal named by ROMLIFT_TERMINAL; empty when
  // the variable is not set.
  static std::filesystem::path HardwareFolderFromEnvironment();

  AddressSpace& bus() { return bus_; }
  VirtualClock& clock() { return clock_; }
  InterruptState& interrupts() { return interrupts_; }
  SystemMemory& memory() { return *memory_; }
  FrameBuffer& frame_buffer() { return *frame_buffer_; }
  BoardRegisters& board() { return board_; }
  RamDevice& driver_globals() { return driver_globals_; }
  RamDevice& partition_table() { return partition_table_; }
  NorFlashBank& flash(std::size_t index) { return *banks_.at(index); }
  PowerMicro& power_micro() { return *power_micro_; }
  FreeRunningCounter& link_counter() { return link_counter_; }
  BluetoothControl& bluetooth() { return bluetooth_; }
  // The LED and indicator registers (board_leds.h), stamped with this
  // hardware's time.
  RecordingRegisters& led_window() { return led_window_; }
  RecordingRegisters& led_window_a() { return led_window_a_; }
  RecordingRegisters& led_window_c() { return led_window_c_; }
  std::size_t flash_banks() const { return banks_.size(); }
  const HardwareProfile& profile() const { return profile_; }

  // Writes the frame buffer (framebuffer.bin, with its size and layout in
  // framebuffer.txt) and flushes the flash files.
  void Save();

  // Chip faults for every machine made on a hardware folder, so that a test
  // reaches the flash of another process (a library loaded by a client):
  // <folder>/faults.txt, one fault a line,
  //   erase-error|program-error|never-ready BANK OFFSET(hex) [LENGTH(hex) [TIMES]]
  // with the fields of FlashFault.
  static constexpr const char* kChipFaultsFile = "faults.txt";

 private:
  void LoadChipFaults(const std::filesystem::path& file);

  std::filesystem::path folder_;
  HardwareProfile profile_;
  VirtualClock clock_;
  AddressSpace bus_{clock_};
  InterruptState interrupts_;
  std::unique_ptr<SystemMemory> memory_;
  BoardRegisters board_;
  OsTimer os_timer_{clock_};
  RamDevice driver_globals_{kDriverGlobalsSize};
  RamDevice partition_table_{kPartitionTableSize, 0xFF};
  RecordingRegisters led_window_{kLedWindowPhysical, kLedWindowSize};
  RecordingRegisters led_window_a_{kLedWindowA, kLedWindowSize};
  RecordingRegisters led_window_c_{kLedWindowC, kLedWindowSize};
  std::unique_ptr<FrameBuffer> frame_buffer_;
  std::vector<std::unique_ptr<NorFlashBank>> banks_;
  std::unique_ptr<PowerMicro> power_micro_;
  FreeRunningCounter link_counter_{clock_, kLinkCounterHz, 0x10};
  BluetoothControl bluetooth_{clock_};
};

}  // namespace platform::device::hardware
