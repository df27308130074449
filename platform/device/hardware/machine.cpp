#include "platform/device/hardware/machine.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <iterator>

namespace platform::device::hardware {

namespace {
constexpr std::uint32_t kLinkFirst = kPowerLinkControl - kBoardRegisters;
constexpr std::uint32_t kLinkEnd = kPowerLinkTransmit + 4 - kBoardRegisters;
}  // namespace

std::uint32_t BoardRegisters::Read(std::uint32_t offset, unsigned width) {
  if (power_link_ != nullptr && offset >= kLinkFirst && offset < kLinkEnd)
    return power_link_->Read(offset - kLinkFirst, width);
  if (offset == kFlashWriteEnableSet - kBoardRegisters) return control_;
  return 0;
}

void BoardRegisters::Write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  if (power_link_ != nullptr && offset >= kLinkFirst && offset < kLinkEnd)
    power_link_->Write(offset - kLinkFirst, width, value);
  if (offset == kFlashWriteEnableSet - kBoardRegisters) control_ |= value;
  if (offset == kFlashWriteEnableClear - kBoardRegisters) control_ &= ~value;
  if (offset == kPowerLinkData - kBoardRegisters) power_link_writes_.push_back(value);
  write_enable_.on = (control_ & kFlashWriteEnableBit) != 0;
}

std::uint32_t OsTimer::Read(std::uint32_t offset, unsigned) {
  switch (offset) {
    case 0x0C: return match3_;
    case 0x10: return clock_.TimerCount();
    case 0x18: return watchdog_;
    default: return 0;
  }
}

void OsTimer::Write(std::uint32_t offset, unsigned, std::uint32_t value) {
  if (offset == 0x0C) match3_ = value;
  if (offset == 0x18) watchdog_ = value;
}

std::filesystem::path Machine::HardwareFolder(const std::filesystem::path& terminal_folder) {
  return terminal_folder / "hardware";
}

std::filesystem::path Machine::HardwareFolderFromEnvironment() {
  const char* terminal = std::getenv("ROMLIFT_TERMINAL");
  if (terminal == nullptr || *terminal == '\0') return {};
  return HardwareFolder(terminal);
}

Machine::Machine(std::filesystem::path hardware_folder, HardwareProfile profile)
    : folder_(std::move(hardware_folder)), profile_(std::move(profile)) {
  memory_ = std::make_unique<SystemMemory>(interrupts_, profile_.memory);

  for (const auto& spec : profile_.flash_banks) {
    banks_.push_back(std::make_unique<NorFlashBank>(spec.name, spec.device_id, clock_,
                                                    board_.write_enable(), folder_, profile_.timing));
    NorFlashBank& bank = *banks_.back();
    bus_.MapFixed(spec.kernel_address, spec.window_size ? spec.window_size : bank.size(), bank);
  }
  bus_.MapFixed(kBoardRegisters, 0x1000, board_);
  power_micro_ = std::make_unique<PowerMicro>(clock_, folder_, profile_.power_micro, profile_.power_micro_timing);
  board_.set_power_link(power_micro_.get());
  bus_.MapFixed(kLinkCounterBlock, 0x100, link_counter_);
  bus_.MapFixed(kLinkClockRegister & ~0xFFu, 0x100, power_micro_->link_clock());
  bus_.MapFixed(kGpioBlock, 0x100, power_micro_->gpio());
  bus_.MapFixed(kBluetoothControl, 0x100, bluetooth_);
  bus_.MapFixed(kPartitionTableAddress, kPartitionTableSize, partition_table_);

  auto& globals = driver_globals_;
  globals.Write(driver_globals::kFlashBase, 4, profile_.flash_base);
  globals.Write(driver_globals::kFlashSize, 4, profile_.flash_size);
  globals.Write(driver_globals::kManufacturer, 2, profile_.flash_manufacturer);
  globals.Write(driver_globals::kDevice, 2, profile_.flash_device);
  globals.Write(driver_globals::kPartitionTable, 4, kPartitionTableAddress);
  bus_.AddPhysical(kDriverGlobalsPhysical, kDriverGlobalsSize, driver_globals_);
  for (RecordingRegisters* window : {&led_window_, &led_window_a_, &led_window_c_}) {
    window->SetTimeSource([this] { return static_cast<std::int64_t>(clock_.NowNs() / 1'000'000); });
    bus_.AddPhysical(window->physical(), window->size(), *window);
  }
  bus_.AddPhysical(kOsTimerPhysical, 0x80, os_timer_);

  frame_buffer_ = std::make_unique<FrameBuffer>(profile_.screen_width, profile_.screen_height,
                                                profile_.pixel_layout);
  if (!folder_.empty()) {
    std::ifstream saved(folder_ / "framebuffer.bin", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(saved)), {});
    if (bytes.size() == frame_buffer_->bytes().size())
      std::copy(bytes.begin(), bytes.end(), frame_buffer_->bytes().begin());
  }
  bus_.AddPhysical(kFrameBufferPhysical, frame_buffer_->size_bytes(), *frame_buffer_);
  if (!folder_.empty()) LoadChipFaults(folder_ / "faults.txt");
}

void Machine::LoadChipFaults(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    std::size_t bank = 0;
    FlashFault fault{FlashFault::Kind::kEraseError};
    if (!(words >> kind) || kind[0] == '#') continue;
    if (kind == "erase-error") fault.kind = FlashFault::Kind::kEraseError;
    else if (kind == "program-error") fault.kind = FlashFault::Kind::kProgramError;
    else if (kind == "never-ready") fault.kind = FlashFault::Kind::kNeverReady;
    else throw std::runtime_error(file.string() + ": unknown chip fault \"" + kind + "\"");
    if (!(words >> bank >> std::hex >> fault.offset))
      throw std::runtime_error(file.string() + ": a fault needs a bank and an offset: " + line);
    // Extraction that fails stores 0: read the optional fields aside.
    std::uint32_t length = 0;
    int times = 0;
    if (words >> length) {
      fault.length = length;
      if (words >> std::dec >> times) fault.times = times;
    }
    if (bank >= banks_.size()) throw std::runtime_error(file.string() + ": no flash bank " + std::to_string(bank));
    banks_[bank]->Inject(fault);
  }
}

Machine::~Machine() { Save(); }

void Machine::Save() {
  if (folder_.empty()) return;
  power_micro_->Save();
  std::filesystem::create_directories(folder_);
  std::ofstream out(folder_ / "framebuffer.bin", std::ios::binary | std::ios::trunc);
  const auto& bytes = frame_buffer_->bytes();
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  std::ofstream shape(folder_ / "framebuffer.txt", std::ios::trunc);
  shape << frame_buffer_->width() << ' ' << frame_buffer_->height() << ' '
        << static_cast<int>(frame_buffer_->layout()) << '\n';
}

bool DumpSavedScreen(const std::filesystem::path& hardware_folder, const std::filesystem::path& png) {
  std::ifstream shape(hardware_folder / "framebuffer.txt");
  std::uint32_t width = 0, height = 0;
  int layout = -1;
  if (!(shape >> width >> height >> layout) || width == 0 || height == 0 || width > 0x7FFF ||
      height > 0x7FFF || layout < 0 || layout > static_cast<int>(PixelLayout::kByteColumns))
    return false;
  FrameBuffer screen(width, height, static_cast<PixelLayout>(layout));
  std::ifstream saved(hardware_folder / "framebuffer.bin", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(saved)), {});
  if (bytes.size() != screen.bytes().size()) return false;
  std::copy(bytes.begin(), bytes.end(), screen.bytes().begin());
  return screen.DumpPng(png);
}

}  // namespace platform::device::hardware
