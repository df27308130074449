// One terminal's hardware: the address space and the device models on it,
// the interrupt state, the timer and the memory manager.  The flash contents
// and the frame buffer live in the terminal folder's hardware/ subfolder, so a
// new Machine on the same folder is the same terminal after a reboot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/boot_partitions.h"
#include "platform/device/hardware/address_space.h"
#include "platform/device/hardware/board_leds.h"
#include "platform/device/hardware/flash_chip.h"
#include "platform/device/hardware/frame_buffer.h"
#include "platform/device/hardware/interrupts.h"
#include "platform/device/hardware/nor_flash.h"
#include "platform/device/hardware/power_micro.h"
#include "platform/device/hardware/shared_panel.h"
#include "platform/device/hardware/state_file.h"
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
  // A board without the write-enable register: its flash always programs.
  void WireWriteEnableOn() {
    control_ |= kFlashWriteEnableBit;
    write_enable_.on = true;
  }
  const std::vector<std::uint32_t>& power_link_writes() const { return power_link_writes_; }

 private:
  std::uint32_t control_ = 0;
  WriteEnableLine write_enable_;
  std::vector<std::uint32_t> power_link_writes_;
  BusDevice* power_link_ = nullptr;
};

// Something that resets the board: on a terminal the run ends there.
using ResetLine = std::function<void(std::string_view cause)>;

// The processor's OS timer block: match register 3 at +0x0C, the counter at
// +0x10 (3.25 MHz, driven by virtual time), watchdog enable at +0x18.  With
// the watchdog enabled the processor resets when the counter reaches match
// register 3; the check runs at every access to the block and whenever the
// machine lets time pass (Machine::RunFor).
class OsTimer : public BusDevice {
 public:
  explicit OsTimer(VirtualClock& clock) : clock_(clock) {}
  std::uint32_t Read(std::uint32_t offset, unsigned width) override;
  void Write(std::uint32_t offset, unsigned width, std::uint32_t value) override;
  void set_reset(ResetLine reset) { reset_ = std::move(reset); }
  bool watchdog_armed() const { return (watchdog_ & 1) != 0; }
  std::uint32_t match3() const { return match3_; }
  // Fires the watchdog when it is due.
  void Check();

 private:
  VirtualClock& clock_;
  std::uint32_t match3_ = 0;
  std::uint32_t watchdog_ = 0;
  std::uint32_t armed_at_ = 0;
  ResetLine reset_;
};

// The partitions the boot loader of every board lays out in its first flash
// bank (flash-0.bin), at these offsets into it.  The boot loader starts the
// OS; the rest are read once it runs.
using common::BootPartition;
using common::kBootPartitions;

// Board kinds: the board the reference library runs on (b), the older one
// (a) and the newer one (c).  Each puts the driver globals, the board
// registers and the reset path elsewhere.
enum class BoardKind { kB, kA, kC };

// The older board: its driver globals page (2560 bytes at physical
// 0xA0000000), board control register 1 (write-only) and the RAM word that
// shadows it, the cold-boot marker bytes and the reset-sequence registers.
namespace board_a {
constexpr std::uint32_t kDriverGlobalsPhysical = 0xA0000000;
constexpr std::uint32_t kDriverGlobalsSize = 2560;
constexpr std::uint32_t kFlashBase = 792;
constexpr std::uint32_t kFlashSize = 796;
constexpr std::uint32_t kPartitionTable = 800;
constexpr std::uint32_t kManufacturer = 808;
constexpr std::uint32_t kDevice = 810;
constexpr std::uint32_t kControlRegister1 = 0xBA700000;
constexpr std::uint32_t kBoardRam = 0xA8000000;  // shadow word and marker bytes
constexpr std::uint32_t kShadow = 0xA8000300;
constexpr std::uint32_t kMarkers = 0xA800080C;
constexpr std::uint32_t kResetBlockE = 0xB0E00000;
constexpr std::uint32_t kResetBlockF = 0xB0F00000;
constexpr std::uint32_t kFrameBufferPhysical = 0x5C0004E0;
}  // namespace board_a

// The newer board: the flash region list in the driver globals, the boot
// data bytes, and the GPIO block whose line 24 resets the board.
namespace board_c {
constexpr std::uint32_t kRegionList = 1792;
constexpr std::uint32_t kGpioPhysical = 0x40E00000;
constexpr std::uint32_t kGpioSize = 332;
constexpr std::uint32_t kGpioDirection = 0x10;
constexpr std::uint32_t kGpioClear = 0x28;
constexpr std::uint32_t kResetLineBit = 1u << 24;
}  // namespace board_c

// One register write of the older board's reset path, in order.
struct BoardRegisterWrite {
  std::uint32_t address;
  std::uint32_t value;
  bool operator==(const BoardRegisterWrite&) const = default;
};

// Registers that only record what is written to them (the older board's
// control register 1 and reset-sequence blocks); reads give the last value
// written at that offset.  `on_write` sees every write.
class LoggedRegisters : public BusDevice {
 public:
  LoggedRegisters(std::uint32_t base, std::vector<BoardRegisterWrite>& log)
      : base_(base), log_(log) {}
  std::uint32_t Read(std::uint32_t offset, unsigned width) override;
  void Write(std::uint32_t offset, unsigned width, std::uint32_t value) override;
  std::function<void(std::uint32_t address, std::uint32_t value)> on_write;

 private:
  std::uint32_t base_;
  std::vector<BoardRegisterWrite>& log_;
  std::uint32_t values_[64] = {};
};

// The newer board's GPIO block: a reset line that drops when its direction
// bit is set and the bit is written to the clear register.
class GpioBlock : public BusDevice {
 public:
  std::uint32_t Read(std::uint32_t offset, unsigned width) override;
  void Write(std::uint32_t offset, unsigned width, std::uint32_t value) override;
  void set_reset(ResetLine reset) { reset_ = std::move(reset); }

 private:
  std::uint32_t direction_ = 0;
  ResetLine reset_;
};

struct HardwareProfile {
  struct FlashBankSpec {
    std::string name;
    std::uint32_t kernel_address;
    std::uint32_t window_size;  // 0: the whole bank is decoded
    std::uint16_t device_id;
    unsigned bus_width = 32;  // 16: one chip alone on a 16-bit bus
  };
  // The newer board's flash region list as its boot loader writes it.
  struct RegionListEntry {
    std::uint32_t start;
    std::uint32_t length;
    std::uint32_t bus_width;
    std::uint16_t manufacturer;
    std::uint16_t device;
  };
  BoardKind board = BoardKind::kB;
  std::vector<RegionListEntry> region_list;
  // A board whose reset path does nothing (a test of what follows).
  bool reset_ignored = false;
  // The boot flash (of which the board decodes 19 MB) and a second bank.
  std::vector<FlashBankSpec> flash_banks = {{"0", 0x9C000000, 0x01300000, 0x881B},
                                            {"1", 0x9D300000, 0, 0x881A}};
  // What the boot loader tells the library in the driver globals.
  std::uint32_t flash_base = 0x9C000000;
  std::uint32_t flash_size = 0x01300000;
  std::uint16_t flash_manufacturer = flash_chip::kManufacturerId;
  std::uint16_t flash_device = 0x881B;
  std::uint32_t screen_width = 240;
  std::uint32_t screen_height = 320;
  PixelLayout pixel_layout = PixelLayout::kRgb565;
  SystemMemory::Options memory;
  ChipTiming timing;
  PowerMicroProfile power_micro;
  PowerMicroTiming power_micro_timing;

  // The standard boards of each kind.
  static HardwareProfile ForBoard(BoardKind kind);
};

// The screen a terminal saved in its hardware folder, as a PNG a person can
// open; false when there is none.
bool DumpSavedScreen(const std::filesystem::path& hardware_folder,
                     const std::filesystem::path& png);

class Machine {
 public:
  // hardware_folder empty: nothing persists.  Problems with the terminal's
  // panel file go to `report` (none: the standard error).
  explicit Machine(std::filesystem::path hardware_folder, HardwareProfile profile = {},
                   SharedPanel::Report report = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The hardware folder the machine keeps its state in (empty: none).
  const std::filesystem::path& folder() const { return folder_; }
  // <terminal folder>/hardware.
  static std::filesystem::path HardwareFolder(const std::filesystem::path& terminal_folder);
  // The hardware folder of the terminal named by ROMLIFT_TERMINAL; empty when
  // the variable is not set.
  static std::filesystem::path HardwareFolderFromEnvironment();
  // Makes the flash files of the profile's banks in a hardware folder, erased
  // as from the factory, without starting a machine, each with an empty
  // flash record (flash_record.h) that names its size; files already of the
  // right size are kept.  False with `error` set when one cannot be made.
  static bool MakeFlashFiles(const std::filesystem::path& hardware_folder,
                             const HardwareProfile& profile, std::string* error);

  AddressSpace& bus() { return bus_; }
  VirtualClock& clock() { return clock_; }
  InterruptState& interrupts() { return interrupts_; }
  SystemMemory& memory() { return *memory_; }
  // The terminal's panel (<hardware folder>/panel.bin, shared with every
  // process of the terminal) and its frame buffer.
  SharedPanel& panel() { return *panel_; }
  FrameBuffer& frame_buffer() { return panel_->frame(); }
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
  OsTimer& os_timer() { return os_timer_; }
  // Writes to the older board's control register 1 and reset registers.
  const std::vector<BoardRegisterWrite>& register_writes() const { return register_writes_; }
  // The driver globals page's physical address on this board.
  std::uint32_t driver_globals_physical() const;

  // Resets that happened (cause per reset), when no handler ends the run.
  const std::vector<std::string>& resets() const { return resets_; }
  // What a reset does: by default it is recorded in resets(); a terminal
  // ends the run instead.
  void set_reset_handler(ResetLine handler) { reset_handler_ = std::move(handler); }
  void Reset(std::string_view cause);
  // Lets `ns` of board time pass with nothing running (the watchdog may
  // fire).
  void RunFor(std::uint64_t ns);

  // Writes the frame buffer as the flash library left it (framebuffer.bin,
  // with its size and layout in framebuffer.txt: the frame of its last
  // hold of the display, or the panel as it is while it holds it or never
  // did) and the power micro's state.  The flash files and the panel hold
  // every change as it happens.
  void Save();

  // Chip faults for every machine made on a hardware folder, so that a test
  // reaches the flash of another process (a library loaded by a client):
  // <folder>/faults.txt, one fault a line,
  //   erase-error|program-error|never-ready|power-cut-erase BANK OFFSET(hex)
  //       [LENGTH(hex) [TIMES]]
  //   power-cut-program BANK BYTES(hex)
  // with the fields of FlashFault: the power goes during the erase of a
  // block touching the range, or once this run has programmed BYTES bytes
  // of the bank.
  // Every number is 32 bits at most, TIMES from 1 (-1 or none: for ever);
  // anything else, or a file past kLargestFaultsFile, is refused: the
  // constructor throws, naming the file, its line and the field.
  static constexpr const char* kChipFaultsFile = "faults.txt";
  static constexpr std::size_t kLargestFaultsFile = 64 << 10;

 private:
  // The steps of the constructor, in its order.
  void MapDevices();        // flash banks, board, power micro and the fixed blocks
  void MapDriverGlobals();  // the driver globals, LED windows and OS timer
  void WireBoardC();        // the newer board's region list and GPIO reset
  void WireBoardA();        // the older board's globals, registers and reset
  void MakeFrameBuffer(SharedPanel::Report report);  // the panel, with its saved picture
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
  std::unique_ptr<SharedPanel> panel_;
  // The panel as the library left it when it last gave the display back.
  std::vector<std::uint8_t> library_frame_;
  StateFile frame_buffer_file_;        // its bytes between runs
  StateFile frame_buffer_shape_file_;  // its width, height and layout
  std::vector<std::unique_ptr<NorFlashBank>> banks_;
  std::unique_ptr<PowerMicro> power_micro_;
  FreeRunningCounter link_counter_{clock_, kLinkCounterHz, 0x10};
  BluetoothControl bluetooth_{clock_};
  std::vector<BoardRegisterWrite> register_writes_;
  std::unique_ptr<RamDevice> globals_a_;
  std::unique_ptr<RamDevice> board_ram_;
  std::unique_ptr<LoggedRegisters> control_register_;
  std::unique_ptr<LoggedRegisters> reset_e_;
  std::unique_ptr<LoggedRegisters> reset_f_;
  GpioBlock gpio_c_;
  std::vector<std::string> resets_;
  ResetLine reset_handler_;
};

}  // namespace platform::device::hardware
