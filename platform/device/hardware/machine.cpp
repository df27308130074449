/*
 * Builds the simulated terminal hardware for one board profile: flash banks, board registers,
 * timers, the power-micro link, LED windows and the display, each placed at its fixed kernel or
 * physical address on the bus. The driver globals are filled with the profile's flash and
 * partition-table description, in a second layout on board A and with a region list on board C.
 * Resets from the OS timer's watchdog, board C's reset line and board A's reset block go to
 * Machine::Reset. With a hardware folder, the saved screen is restored and faults.txt read at
 * construction, and Save, also run by the destructor, writes the screen and the power micro's
 * state back.
 */
#include "platform/device/hardware/machine.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "common/bounded_read.h"
#include "platform/device/hardware/flash_record.h"

namespace platform::device::hardware {

namespace {
// Offsets within the board register window, with kBoardRegisters subtracted, of the power-micro
// link registers from the control register through the 4-byte transmit register; kLinkEnd is one
// past it.
constexpr std::uint32_t kLinkFirst = kPowerLinkControl - kBoardRegisters;
constexpr std::uint32_t kLinkEnd = kPowerLinkTransmit + 4 - kBoardRegisters;

// A number of faults.txt in `base` (16: with or without "0x"), of 32 bits
// at most; nothing when it is not one.
std::optional<std::uint64_t> ParseChipFaultNumber(const std::string& text, int base) {
  std::string_view digits = text;
  if (base == 16 && (digits.starts_with("0x") || digits.starts_with("0X"))) digits.remove_prefix(2);
  // An empty text, or "0x" alone, is refused, as is one of more than 16 digits; the check in the
  // loop also stops once the value passes 32 bits, so the 64-bit accumulator never overflows.
  // Example: "0x1F" in base 16 loses its prefix, then 1 gives 1 and F gives 1 * 16 + 15 = 31.
  if (digits.empty() || digits.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    // Any other character, including a sign or a hex letter in base 10, makes the whole text no
    // number.
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return value;
}
}  // namespace

std::uint32_t BoardRegisters::Read(std::uint32_t offset, unsigned width) {
  // Link registers are forwarded only when a power link is attached, with the offset rebased to
  // the link's first register.
  if (power_link_ != nullptr && offset >= kLinkFirst && offset < kLinkEnd)
    return power_link_->Read(offset - kLinkFirst, width);
  // Reading the set register returns the accumulated control word; the clear register and every
  // other offset read 0.
  if (offset == kFlashWriteEnableSet - kBoardRegisters) return control_;
  return 0;
}

void BoardRegisters::Write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  // The forwarded write does not return here: the checks below still run, each matching only its
  // own offset.
  if (power_link_ != nullptr && offset >= kLinkFirst && offset < kLinkEnd)
    power_link_->Write(offset - kLinkFirst, width, value);
  // Set and clear act bitwise, so single bits change without a read first. Example: control 0,
  // writing 5 to set gives 5, then writing 1 to clear gives 4.
  if (offset == kFlashWriteEnableSet - kBoardRegisters) control_ |= value;
  if (offset == kFlashWriteEnableClear - kBoardRegisters) control_ &= ~value;
  // Each write to the data register is logged in power_link_writes_, whether or not a link is
  // attached.
  if (offset == kPowerLinkData - kBoardRegisters) power_link_writes_.push_back(value);
  // The flash write-enable line follows its control bit after every write, so banks holding
  // write_enable() see the change at once.
  write_enable_.on = (control_ & kFlashWriteEnableBit) != 0;
}

std::uint32_t OsTimer::Read(std::uint32_t offset, unsigned) {
  // Checking on a read lets a watchdog that came due since the last access fire before the caller
  // sees the counter.
  Check();
  switch (offset) {
    case 0x0C:
      return match3_;
    case 0x10:
      return clock_.TimerCount();
    case 0x18:
      return watchdog_;
    default:
      return 0;
  }
}

void OsTimer::Write(std::uint32_t offset, unsigned, std::uint32_t value) {
  if (offset == 0x0C) match3_ = value;
  if (offset == 0x18) {
    watchdog_ = value;
    // Writing the watchdog word re-arms it from the current count; the Check below compares
    // against whatever match3_ holds at that moment.
    armed_at_ = clock_.TimerCount();
  }
  Check();
}

void OsTimer::Check() {
  if (!watchdog_armed()) return;
  // Due once the counter has run from where it was armed to the match value
  // (across a wrap too).
  const std::uint32_t now = clock_.TimerCount();
  // Both sides are distances from armed_at_ in unsigned arithmetic, so a wrap of the counter is
  // handled. Example: armed at 0xFFFFFFF0 with match 0x10 the target distance is 0x20; at count
  // 0x5 the distance is 0x15 and it is not due, at 0x10 it is 0x20 and it fires.
  if (now - armed_at_ < match3_ - armed_at_) return;
  // The watchdog word is cleared before the callback runs; without a reset callback the expiry
  // does nothing further.
  watchdog_ = 0;
  if (reset_) reset_("watchdog");
}

std::uint32_t LoggedRegisters::Read(std::uint32_t offset, unsigned) {
  // Only the first 64 words (256 bytes) are stored; reads beyond them return 0, while writes
  // beyond them are still logged below.
  return offset / 4 < 64 ? values_[offset / 4] : 0;
}

void LoggedRegisters::Write(std::uint32_t offset, unsigned, std::uint32_t value) {
  if (offset / 4 < 64) values_[offset / 4] = value;
  // The log holds absolute addresses, base_ plus offset, so several blocks can share one log and
  // stay distinguishable.
  log_.push_back({base_ + offset, value});
  // on_write runs after the value is stored, so a hook that reads this block back sees the write
  // it is handling.
  if (on_write) on_write(base_ + offset, value);
}

std::uint32_t GpioBlock::Read(std::uint32_t offset, unsigned) {
  return offset == board_c::kGpioDirection ? direction_ : 0;
}

void GpioBlock::Write(std::uint32_t offset, unsigned, std::uint32_t value) {
  if (offset == board_c::kGpioDirection) direction_ = value;
  // The reset fires only when the write clears the reset-line bit while that same bit is set in
  // the direction register.
  if (offset == board_c::kGpioClear && (value & board_c::kResetLineBit) != 0 &&
      (direction_ & board_c::kResetLineBit) != 0 && reset_)
    reset_("reset line");
}

HardwareProfile HardwareProfile::ForBoard(BoardKind kind) {
  // kB keeps the profile's defaults; the other boards override the flash layout and the values
  // written into the driver globals.
  HardwareProfile profile;
  profile.board = kind;
  switch (kind) {
    case BoardKind::kB:
      break;
    case BoardKind::kA:
      // 64 MB of flash at kernel 0x80000000: two 32 MB chips.
      profile.flash_banks = {{"0", 0x80000000, 0, 0x8810}};
      // flash_base, flash_size and flash_device are what MapDriverGlobals writes into the driver
      // globals; the size is 0x04000000, 64 MB.
      profile.flash_base = 0xA0000000;
      profile.flash_size = 0x04000000;
      profile.flash_device = 0x8810;
      break;
    case BoardKind::kC:
      // A 32-bit bank of two chips, and a 16-bit bank of one chip whose
      // region starts above its parameter blocks.
      profile.flash_banks = {{"0", 0x9C000000, 0, 0x8802, 32}, {"1", 0x9E000000, 0, 0x881B, 16}};
      // flash_size and flash_device describe only bank 0; bank 1 is reported through region_list,
      // which WireBoardC writes into the driver globals.
      profile.flash_base = 0x9C000000;
      profile.flash_size = 0x02000000;
      profile.flash_device = 0x8802;
      // Each region is start, length, bus width, manufacturer and device. The second starts
      // 0x20000 into the range at 0xBE000000 and, with length 0x00FE0000, ends at 0xBF000000.
      profile.region_list = {{0xBC000000, 0x02000000, 32, flash_chip::kManufacturerId, 0x8802},
                             {0xBE020000, 0x00FE0000, 16, flash_chip::kManufacturerId, 0x881B}};
      break;
  }
  return profile;
}

std::uint32_t Machine::driver_globals_physical() const {
  // Board A keeps its driver globals at its own physical address; every other board uses the
  // common one.
  return profile_.board == BoardKind::kA ? board_a::kDriverGlobalsPhysical : kDriverGlobalsPhysical;
}

void Machine::Reset(std::string_view cause) {
  // An installed handler takes the reset over entirely, and the cause is then not added to
  // resets_.
  if (reset_handler_) {
    reset_handler_(cause);
    return;
  }
  resets_.emplace_back(cause);
}

void Machine::RunFor(std::uint64_t ns) {
  // Advancing the clock alone fires no watchdog; the explicit Check makes one that comes due
  // during this interval fire without any bus access.
  clock_.Advance(ns);
  os_timer_.Check();
}

std::filesystem::path Machine::HardwareFolder(const std::filesystem::path& terminal_folder) {
  return terminal_folder / "hardware";
}

std::filesystem::path Machine::HardwareFolderFromEnvironment() {
  const char* terminal = std::getenv("ROMLIFT_TERMINAL");
  // Unset or empty gives an empty path, which a Machine given it treats as having no folder:
  // nothing is loaded or saved.
  if (terminal == nullptr || *terminal == '\0') return {};
  return HardwareFolder(terminal);
}

bool Machine::MakeFlashFiles(const std::filesystem::path& hardware_folder,
                             const HardwareProfile& profile, std::string* error) {
  for (const auto& spec : profile.flash_banks) {
    // Any failure returns false at once, and the banks after it are left without files.
    if (!NorFlashBank::MakeFile(hardware_folder, spec.name, spec.device_id, spec.bus_width,
                                error)) {
      return false;
    }
    // The size the bank must have, for whoever looks at it later.
    const auto record = FlashRecord::File(hardware_folder, spec.name);
    std::error_code ec;
    // An existing record is kept as it is, so a size recorded earlier is never overwritten.
    if (std::filesystem::exists(record, ec)) continue;
    // A 16-bit bank is one chip and any other width two, so the size is one or two chip sizes,
    // computed in 64 bits. Example: two 32 MB chips record 0x04000000 bytes.
    const std::uint64_t size =
        std::uint64_t{spec.bus_width == 16 ? 1u : 2u} * FindChipGeometry(spec.device_id)->size;
    if (!FlashRecord::Write(record, {size, {}}, error)) return false;
  }
  return true;
}

Machine::Machine(std::filesystem::path hardware_folder, HardwareProfile profile,
                 SharedPanel::Report report)
    : folder_(std::move(hardware_folder)), profile_(std::move(profile)) {
  memory_ = std::make_unique<SystemMemory>(interrupts_, profile_.memory);

  // Devices are mapped before the driver globals are written and before the board-specific wiring,
  // which adds to the same bus and writes past the common globals.
  MapDevices();
  MapDriverGlobals();

  // Every board but kB has its write-enable line wired.
  if (profile_.board != BoardKind::kB) board_.WireWriteEnableOn();
  if (profile_.board == BoardKind::kC) WireBoardC();
  if (profile_.board == BoardKind::kA) WireBoardA();

  MakeFrameBuffer(std::move(report));
  // Chip faults come last because each names a bank by its index into banks_, which MapDevices
  // filled; a line that cannot be read makes the constructor throw.
  if (!folder_.empty()) LoadChipFaults(folder_ / "faults.txt");
}

void Machine::MapDevices() {
  for (const auto& spec : profile_.flash_banks) {
    banks_.push_back(std::make_unique<NorFlashBank>(spec.name, spec.device_id, clock_,
                                                    board_.write_enable(), folder_, profile_.timing,
                                                    spec.bus_width));
    NorFlashBank& bank = *banks_.back();
    // A window size of 0 maps the bank's whole size; a nonzero one maps just that window.
    bus_.MapFixed(spec.kernel_address, spec.window_size ? spec.window_size : bank.size(), bank);
  }
  bus_.MapFixed(kBoardRegisters, 0x1000, board_);
  power_micro_ = std::make_unique<PowerMicro>(clock_, folder_, profile_.power_micro,
                                              profile_.power_micro_timing);
  // The board registers forward link offsets to this power micro, so it is attached as soon as it
  // exists.
  board_.set_power_link(power_micro_.get());
  // The newer board has no power-micro link; its OS timer block answers at
  // the fixed kernel address where the others keep the link's counter.
  if (profile_.board == BoardKind::kC) {
    bus_.MapFixed(kLinkCounterBlock, 0x80, os_timer_);
  } else {
    bus_.MapFixed(kLinkCounterBlock, 0x100, link_counter_);
  }
  // The clock register's address is rounded down to its 0x100 boundary, so the whole 256-byte page
  // goes to the link clock.
  bus_.MapFixed(kLinkClockRegister & ~0xFFu, 0x100, power_micro_->link_clock());
  bus_.MapFixed(kGpioBlock, 0x100, power_micro_->gpio());
  bus_.MapFixed(kBluetoothControl, 0x100, bluetooth_);
  bus_.MapFixed(kPartitionTableAddress, kPartitionTableSize, partition_table_);
}

void Machine::MapDriverGlobals() {
  // These words are the flash description kept in the driver globals: base, size, manufacturer and
  // device at fixed offsets, plus the address of the partition table MapDevices mapped.
  driver_globals_.Write(driver_globals::kFlashBase, 4, profile_.flash_base);
  driver_globals_.Write(driver_globals::kFlashSize, 4, profile_.flash_size);
  driver_globals_.Write(driver_globals::kManufacturer, 2, profile_.flash_manufacturer);
  driver_globals_.Write(driver_globals::kDevice, 2, profile_.flash_device);
  driver_globals_.Write(driver_globals::kPartitionTable, 4, kPartitionTableAddress);
  bus_.AddPhysical(kDriverGlobalsPhysical, kDriverGlobalsSize, driver_globals_);
  // All three LED windows are mapped on every board, each at its own physical address.
  for (RecordingRegisters* window : {&led_window_, &led_window_a_, &led_window_c_}) {
    // The time source reports the simulated clock in whole milliseconds: 1'500'000 ns reads as 1.
    window->SetTimeSource([this] { return static_cast<std::int64_t>(clock_.NowNs() / 1'000'000); });
    bus_.AddPhysical(window->physical(), window->size(), *window);
  }
  // On board C the same OS timer object also answers at the fixed kernel address, so both views
  // share one state.
  bus_.AddPhysical(kOsTimerPhysical, 0x80, os_timer_);
  // Watchdog expiry goes through Machine::Reset, which honours an installed reset handler.
  os_timer_.set_reset([this](std::string_view cause) { Reset(cause); });
}

void Machine::WireBoardC() {
  // Each entry takes 16 bytes: start, length and bus width as words, then manufacturer and device
  // as halfwords.
  std::uint32_t at = board_c::kRegionList;
  for (const auto& entry : profile_.region_list) {
    // The loop stops unless at least 16 bytes remain after the entry, leaving room for the
    // terminator word written below.
    if (at + 16 > kDriverGlobalsSize - 16) break;
    driver_globals_.Write(at, 4, entry.start);
    driver_globals_.Write(at + 4, 4, entry.length);
    driver_globals_.Write(at + 8, 4, entry.bus_width);
    driver_globals_.Write(at + 12, 2, entry.manufacturer);
    driver_globals_.Write(at + 14, 2, entry.device);
    at += 16;
  }
  // A word of all ones after the last entry ends the list, also when the profile has no regions.
  driver_globals_.Write(at, 4, 0xFFFFFFFF);
  bus_.AddPhysical(board_c::kGpioPhysical, board_c::kGpioSize, gpio_c_);
  gpio_c_.set_reset([this](std::string_view cause) {
    // With reset_ignored the reset-line write is accepted but nothing resets.
    if (!profile_.reset_ignored) Reset(cause);
  });
}

void Machine::WireBoardA() {
  // Board A gets a second copy of the flash description in its own layout and RAM, holding the
  // same values as the common globals.
  globals_a_ = std::make_unique<RamDevice>(board_a::kDriverGlobalsSize);
  globals_a_->Write(board_a::kFlashBase, 4, profile_.flash_base);
  globals_a_->Write(board_a::kFlashSize, 4, profile_.flash_size);
  globals_a_->Write(board_a::kPartitionTable, 4, kPartitionTableAddress);
  globals_a_->Write(board_a::kManufacturer, 2, profile_.flash_manufacturer);
  globals_a_->Write(board_a::kDevice, 2, profile_.flash_device);
  bus_.AddPhysical(board_a::kDriverGlobalsPhysical, board_a::kDriverGlobalsSize, *globals_a_);
  // A page of plain RAM at the board's fixed address.
  board_ram_ = std::make_unique<RamDevice>(0x1000);
  bus_.MapFixed(board_a::kBoardRam, 0x1000, *board_ram_);
  // The control and reset blocks all log into the shared register_writes_, so a test sees their
  // writes in one order across blocks.
  control_register_ =
      std::make_unique<LoggedRegisters>(board_a::kControlRegister1, register_writes_);
  bus_.MapFixed(board_a::kControlRegister1, 0x100, *control_register_);
  reset_e_ = std::make_unique<LoggedRegisters>(board_a::kResetBlockE, register_writes_);
  reset_f_ = std::make_unique<LoggedRegisters>(board_a::kResetBlockF, register_writes_);
  bus_.MapFixed(board_a::kResetBlockE, 0x100, *reset_e_);
  bus_.MapFixed(board_a::kResetBlockF, 0x100, *reset_f_);
  // The board resets when the sequence sets bit 1 of 0xB0E0000C after
  // writing 2 to 0xB0E00024.
  reset_e_->on_write = [this](std::uint32_t address, std::uint32_t value) {
    // The check reads back the stored word at 0x24, so the 2 must have been written earlier;
    // LoggedRegisters stores the current write before calling this hook.
    if (address == board_a::kResetBlockE + 0x0C && (value & 2) != 0 &&
        reset_e_->Read(0x24, 4) == 2 && !profile_.reset_ignored)
      Reset("board reset");
  };
}

void Machine::MakeFrameBuffer(SharedPanel::Report report) {
  const std::uint32_t width = profile_.screen_width;
  const std::uint32_t height = profile_.screen_height;
  // Without a folder the panel lives only in memory.
  if (folder_.empty()) {
    panel_ = std::make_unique<SharedPanel>(width, height, profile_.pixel_layout);
  } else {
    frame_buffer_file_ = StateFile(folder_ / "framebuffer.bin");
    frame_buffer_shape_file_ = StateFile(folder_ / "framebuffer.txt");
    std::error_code error;
    // Errors here are ignored.
    std::filesystem::create_directories(folder_, error);
    // A new panel starts as the terminal's screen was saved.
    const auto saved = frame_buffer_file_.Read();
    // The shape file is read, but its contents go unused here; the panel takes its size from the
    // profile.
    frame_buffer_shape_file_.Read();
    panel_ = std::make_unique<SharedPanel>(folder_ / SharedPanel::kFileName, width, height,
                                           profile_.pixel_layout, std::move(report), saved);
  }
  // Interrupts on again: the library gives the display back to the system.
  interrupts_.SetOnEnable([this] {
    // Only while the panel is held: the library's picture is kept in library_frame_ before
    // Release, so Save can write the screen the library left.
    if (!panel_->holding()) return;
    library_frame_ = panel_->frame().bytes();
    panel_->Release();
  });
  FrameBuffer& frame = panel_->frame();
  // The bus reaches the panel's own frame, so drawing at the physical address changes the panel
  // itself.
  bus_.AddPhysical(kFrameBufferPhysical, frame.size_bytes(), frame);
  // On board A the same frame is also reachable at the board's own physical address, so both
  // addresses show one memory.
  if (profile_.board == BoardKind::kA)
    bus_.AddPhysical(board_a::kFrameBufferPhysical, frame.size_bytes(), frame);
}

void Machine::LoadChipFaults(const std::filesystem::path& file) {
  std::string text;
  std::string error;
  // Only a failed read stops construction; any other result goes on with the text that was read.
  if (common::ReadBoundedFile(file.string(), kLargestFaultsFile, "a faults list", &text, &error) ==
      common::BoundedRead::kFailed) {
    throw std::runtime_error(error);
  }
  std::istringstream lines(text);
  std::string line;
  // Lines are counted from 1 so the error messages name the line as it stands in the file.
  for (int number = 1; std::getline(lines, line); ++number) {
    // refuse always throws, so code after a call to it runs only with valid input.
    const auto refuse = [&](const std::string& why) {
      throw std::runtime_error(file.string() + ", line " + std::to_string(number) + ": " + why +
                               ": " + line);
    };
    std::istringstream words(line);
    std::string kind;
    // Blank lines and lines whose first word starts with # are skipped.
    if (!(words >> kind) || kind[0] == '#') continue;
    std::vector<std::string> fields;
    for (std::string field; words >> field;) fields.push_back(field);
    // The kind is replaced from the first word below; an unknown word throws.
    FlashFault fault{FlashFault::Kind::kEraseError};
    if (kind == "erase-error") {
      fault.kind = FlashFault::Kind::kEraseError;
    } else if (kind == "program-error") {
      fault.kind = FlashFault::Kind::kProgramError;
    } else if (kind == "never-ready") {
      fault.kind = FlashFault::Kind::kNeverReady;
    } else if (kind == "power-cut-erase") {
      fault.kind = FlashFault::Kind::kPowerCutErase;
    } else if (kind == "power-cut-program") {
      fault.kind = FlashFault::Kind::kPowerCutProgram;
    } else {
      refuse("unknown chip fault \"" + kind + "\"");
    }
    const bool cut_program = fault.kind == FlashFault::Kind::kPowerCutProgram;
    // power-cut-program takes exactly a bank and a byte count; every other kind takes a bank and
    // an offset, then optionally a length and a count. Example: "program-error 1 20000 100 3"
    // gives bank 1, offset 0x20000, length 0x100 and times 3.
    if (fields.size() < 2 || fields.size() > (cut_program ? 2u : 4u)) {
      refuse(cut_program ? "a power cut in a program takes a bank and a count of bytes"
                         : "a fault takes a bank, an offset and at most a length and a count");
    }
    // The bank is decimal and must index banks_: on board C, with two banks, only 0 and 1 are
    // accepted.
    const auto bank = ParseChipFaultNumber(fields[0], 10);
    if (!bank || *bank >= banks_.size()) {
      refuse("no flash bank " + fields[0] + " (this board has " + std::to_string(banks_.size()) +
             ")");
    }
    // Every number of the chip model is 32 bits: a larger one would never
    // be reached, and the fault would silently never happen.
    const auto hex = [&](std::size_t at, const char* what) {
      const auto value = ParseChipFaultNumber(fields[at], 16);
      if (!value)
        refuse(std::string(what) + " " + fields[at] + " is no hexadecimal number of 32 bits");
      return static_cast<std::uint32_t>(*value);
    };
    if (cut_program) {
      fault.after_bytes = hex(1, "the count of bytes");
    } else {
      fault.offset = hex(1, "the offset");
      if (fields.size() > 2) fault.length = hex(2, "the length");
      if (fields.size() > 3) {
        // -1: for ever, as without it.
        const auto times = fields[3] == "-1" ? std::optional<std::uint64_t>(0xFFFFFFFFu)
                                             : ParseChipFaultNumber(fields[3], 10);
        // A count must be 1 to 0x7FFFFFFF so it fits in an int; the -1 sentinel 0xFFFFFFFF passes
        // and becomes times = -1.
        if (!times || *times == 0 || (*times > 0x7FFFFFFF && *times != 0xFFFFFFFFu)) {
          refuse("the count " + fields[3] +
                 " is no decimal number from 1 to 2147483647 (-1: for ever)");
        }
        fault.times = *times == 0xFFFFFFFFu ? -1 : static_cast<int>(*times);
      }
    }
    // Faults are handed to their bank one line at a time, in file order.
    banks_[*bank]->Inject(fault);
  }
}

// The destructor saves, so the state is written even without an explicit Save call.
Machine::~Machine() { Save(); }

void Machine::Save() {
  // Without a folder there is nothing to save.
  if (folder_.empty()) return;
  power_micro_->Save();
  std::filesystem::create_directories(folder_);
  const FrameBuffer& frame = panel_->frame();
  const std::vector<std::uint8_t> bytes =
      library_frame_.empty() || panel_->holding() ? frame.bytes() : library_frame_;
  frame_buffer_file_.Write(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  // The shape line is the width, the height and the layout's enum number. Example: 240 by 320 in
  // RGB565 writes "240 320 0" and a newline.
  const std::string shape = std::to_string(frame.width()) + ' ' + std::to_string(frame.height()) +
                            ' ' + std::to_string(static_cast<int>(frame.layout())) + '\n';
  frame_buffer_shape_file_.Write(
      std::span(reinterpret_cast<const std::uint8_t*>(shape.data()), shape.size()));
}

bool DumpSavedScreen(const std::filesystem::path& hardware_folder,
                     const std::filesystem::path& png) {
  std::ifstream shape(hardware_folder / "framebuffer.txt");
  std::uint32_t width = 0, height = 0;
  int layout = -1;
  // The shape must parse fully, with sizes from 1 to 0x7FFF and a layout no higher than
  // kByteColumns, or no PNG is written.
  if (!(shape >> width >> height >> layout) || width == 0 || height == 0 || width > 0x7FFF ||
      height > 0x7FFF || layout < 0 || layout > static_cast<int>(PixelLayout::kByteColumns))
    return false;
  FrameBuffer screen(width, height, static_cast<PixelLayout>(layout));
  const auto bytes = StateFile(hardware_folder / "framebuffer.bin").Read();
  // The saved bytes must match the buffer size exactly, width * height * 2 whatever the layout:
  // 240 by 320 needs 153600 bytes.
  if (bytes.size() != screen.memory().size()) return false;
  std::copy(bytes.begin(), bytes.end(), screen.memory().begin());
  return screen.DumpPng(png);
}

}  // namespace platform::device::hardware
