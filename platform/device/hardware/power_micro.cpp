/*
 * Models the power micro behind its synchronous link as a bus device whose offsets 0x0, 0x4, 0x8
 * and 0xC are control, status, receive and transmit. A transmit write starts a timed shift and
 * goes to Take, which passes it to Instruction in raw mode (control 8) or to Command for any other
 * nonzero control; replies queue in rx_ and become readable once that shift ends. Gpio and
 * LinkClock write straight into the fields ProgrammingConditions checks. Flash, fuses and battery
 * are loaded from the folder at construction and written back only by Save.
 */
#include "platform/device/hardware/power_micro.h"

#include <algorithm>

namespace platform::device::hardware {
namespace {

// Entries are signature, flash size and page size; page size 0 is a part written byte by byte.
// FindPowerMicroPart returns a pointer into this table, or nullptr.
constexpr PowerMicroPart kParts[] = {
    {0x1E9303, 8192, 0},    {0x1E9308, 8192, 64},    {0x1E9403, 16384, 128},
    {0x1E9602, 65536, 256}, {0x1E9702, 131072, 256},
};

constexpr std::uint32_t kResetPin = 0x8;             // GPIO bit 3
constexpr std::uint32_t kResetPinFunction = 0xC;     // its alternate-function bits
constexpr std::uint32_t kLinkClockFrameBit = 0x200;  // bit 9
constexpr std::uint32_t kRawMode = 8;
constexpr std::uint32_t kReplyFlag = 0x80;  // set in a reply's top byte beside its kind

}  // namespace

const PowerMicroPart* FindPowerMicroPart(std::uint32_t signature) {
  for (const auto& part : kParts)
    if (part.signature == signature) return &part;
  return nullptr;
}

PowerMicro::PowerMicro(VirtualClock& clock, std::filesystem::path folder, PowerMicroProfile profile,
                       PowerMicroTiming timing)
    : clock_(clock), folder_(std::move(folder)), profile_(std::move(profile)), timing_(timing) {
  // Defaults come first; saved flash and battery replace them only when the sizes match, so a file
  // from a part with another flash size is ignored.
  flash_.assign(profile_.part.flash_size, 0xFF);
  if (profile_.firmware.empty()) {
    // The first byte becomes 1, so without firmware the flash is never all 0xFF.
    for (std::size_t i = 0; i < 64 && i < flash_.size(); ++i)
      flash_[i] = static_cast<std::uint8_t>(i * 7 + 1);
  } else {
    std::copy_n(profile_.firmware.begin(), std::min(profile_.firmware.size(), flash_.size()),
                flash_.begin());
  }
  page_.assign(std::max<std::uint32_t>(profile_.part.page_size, 2), 0xFF);
  // Byte 1 is the revision, bytes 2-5 the part number lowest byte first, 6-255 filler, and byte 0
  // makes bytes 0-155 sum to 0 modulo 256: a sum of 0x2A gives 0xD6.
  battery_.assign(256, 0xFF);
  battery_[1] = profile_.battery_revision;
  for (int i = 0; i < 4; ++i)
    battery_[2 + i] = static_cast<std::uint8_t>(profile_.battery_part_number >> (8 * i));
  for (std::size_t i = 6; i < 256; ++i) battery_[i] = static_cast<std::uint8_t>(i * 13 + 5);
  std::uint8_t sum = 0;
  for (std::size_t i = 1; i < 156; ++i) sum = static_cast<std::uint8_t>(sum + battery_[i]);
  battery_[0] = static_cast<std::uint8_t>(0x100 - sum);

  if (!folder_.empty()) {
    flash_file_ = StateFile(folder_ / "powermicro.bin");
    fuses_file_ = StateFile(folder_ / "powermicro-fuses.bin");
    battery_file_ = StateFile(folder_ / "battery.bin");
    auto saved_flash = flash_file_.Read();
    if (saved_flash.size() == flash_.size()) flash_ = std::move(saved_flash);
    const auto saved_fuses = fuses_file_.Read();
    for (std::size_t i = 0; i + 1 < saved_fuses.size(); i += 2)
      fuses_[saved_fuses[i]] = saved_fuses[i + 1];
    auto saved_battery = battery_file_.Read();
    if (saved_battery.size() == battery_.size()) battery_ = std::move(saved_battery);
  }
}

// Fuses go out as (instruction byte, value) pairs in key order, the form the constructor reads
// back; an odd trailing byte there is ignored.
void PowerMicro::Save() {
  if (folder_.empty()) return;
  std::filesystem::create_directories(folder_);
  flash_file_.Write(flash_);
  std::vector<std::uint8_t> fuses;
  for (const auto& [which, value] : fuses_) {
    fuses.push_back(which);
    fuses.push_back(value);
  }
  fuses_file_.Write(fuses);
  battery_file_.Write(battery_);
}

// Held in reset or fully erased, the micro is not running and Command ignores every word.
bool PowerMicro::running() const {
  return !reset_low_ &&
         std::any_of(flash_.begin(), flash_.end(), [](std::uint8_t b) { return b != 0xFF; });
}

// Busy and transmit ready exclude each other; link_dead keeps the link busy for good.
std::uint32_t PowerMicro::Status() {
  const std::uint64_t now = clock_.NowNs();
  std::uint32_t status = 0;
  if (ReplyReady()) status |= kLinkReceiveWaiting;
  const bool shifting = now < shifting_until_;
  const bool stalled = faults_.link_dead || now < stalled_until_;
  if (shifting || stalled)
    status |= kLinkBusy;
  else
    status |= kLinkTransmitReady;
  return status;
}

std::uint32_t PowerMicro::Read(std::uint32_t offset, unsigned) {
  switch (offset) {
    case 0x0:
      return control_;
    case 0x4:
      return Status();
    case 0x8:
      // Only a reply whose shift has ended is popped; otherwise the previous reply is read again.
      // A fully read queue is cleared and its head reset to 0.
      if (ReplyReady()) {
        last_reply_ = rx_[rx_head_++].word;
        if (rx_head_ == rx_.size()) {
          rx_.clear();
          rx_head_ = 0;
        }
      }
      return last_reply_;
    default:
      return 0;
  }
}

void PowerMicro::Write(std::uint32_t offset, unsigned, std::uint32_t value) {
  if (offset == 0x0) {
    control_ = value;
    return;
  }
  if (offset != 0xC) return;
  const std::uint64_t now = clock_.NowNs();
  // A refused word never reaches Take, so it is missing from received_, counts toward no stall and
  // is not seen by the observer.
  if (faults_.link_dead || now < stalled_until_ || now < shifting_until_) {
    ++lost_words_;
    return;
  }
  // Set before Take so replies to this word are stamped with the end of its shift.
  shifting_until_ = now + timing_.word_ns;
  Take(value);
}

// A reply is shifted in while the word that asked for it is shifted out.
void PowerMicro::Reply(std::uint32_t word) { rx_.push_back({word, shifting_until_}); }

bool PowerMicro::ReplyReady() const {
  return rx_head_ < rx_.size() && clock_.NowNs() >= rx_[rx_head_].ready_ns;
}

// Control 0 records the word without acting on it. The stall counter moves only on matching words,
// and the == test fires once, on the count-th match.
void PowerMicro::Take(std::uint32_t word) {
  received_.push_back(word);
  if (control_ == kRawMode) {
    Reply(Instruction(word));
  } else if (control_ != 0) {
    Command(word);
  }
  if (faults_.stall && (word & faults_.stall->mask) == faults_.stall->word &&
      ++stall_seen_ == faults_.stall->count) {
    stalled_until_ = clock_.NowNs() + faults_.stall->ns;
  }
  if (observer_) observer_(word);
}

void PowerMicro::Command(std::uint32_t word) {
  if (!running()) return;
  const auto silent = [&] {
    return faults_.silent && (word & faults_.silent->first) == faults_.silent->second;
  };
  const auto answer = [&](std::uint32_t reply) {
    if (silent()) return;
    if (faults_.chatter) Reply((kReplyFlag | 0x05u) << 24 | 0x00640000);
    Reply(reply);
  };
  const std::uint32_t top = word >> 24;
  const std::uint8_t nn = static_cast<std::uint8_t>(word >> 16);
  const std::uint8_t dd = static_cast<std::uint8_t>(word >> 8);
  switch (top) {
    // 0x12000000 stops monitoring, 0x12010000 then opens the battery bus, and 0x12020000 closes it
    // and resumes monitoring.
    case 0x12:
      if (word == 0x12000000) monitoring_ = false;
      if (word == 0x12010000 && !monitoring_) bus_open_ = true;
      if (word == 0x12020000) {
        bus_open_ = false;
        monitoring_ = true;
      }
      break;
    case 0x14: {
      if (!bus_open_ || monitoring_) break;
      if (std::find(faults_.battery_read_silent.begin(), faults_.battery_read_silent.end(), nn) !=
          faults_.battery_read_silent.end())
        break;
      // Reading byte 1 with revision 4 replies 0x94000400.
      answer((kReplyFlag | 0x14u) << 24 | std::uint32_t{battery_[nn]} << 8);
      break;
    }
    case 0x13: {
      const std::uint64_t now = clock_.NowNs();
      if (!bus_open_ || monitoring_ || now < battery_busy_until_) break;
      // The busy window starts before the lost-write check, so a lost byte still blocks the next
      // write; writes inside the window are dropped without extending it.
      battery_busy_until_ = now + timing_.battery_write_ns;
      if (std::find(faults_.battery_write_lost.begin(), faults_.battery_write_lost.end(), nn) !=
          faults_.battery_write_lost.end())
        break;
      battery_[nn] = dd;
      break;
    }
    case 0x20:
      answer((kReplyFlag | 0x20u) << 24 | std::uint32_t{profile_.version_major} << 16 |
             std::uint32_t{profile_.version_minor} << 8);
      break;
    case 0x09:
      if (word == 0x09020000 || word == 0x09010000) reset_requests_.push_back(word);
      break;
    default:
      break;
  }
}

bool PowerMicro::ProgrammingConditions() const {
  // Through reset_low_since_, the default timing needs 20 ms of held reset.
  return reset_low_ && control_ == kRawMode && (alternate_ & kResetPinFunction) == 0 &&
         (clock_register_ & kLinkClockFrameBit) == 0 &&
         clock_.NowNs() >= reset_low_since_ + timing_.programming_delay_ns;
}

void PowerMicro::Program(std::uint32_t address, std::uint8_t byte) {
  if (address >= flash_.size()) return;
  // A flip is used up only on a byte that clears bits; the AND means writing never sets a bit,
  // only chip erase does.
  if (faults_.flip_address && *faults_.flip_address == address && faults_.flips > 0 &&
      byte != 0xFF) {
    byte ^= 0x01;
    --faults_.flips;
  }
  flash_[address] &= byte;
}

// A reply holds the last byte of the previous accepted word, echoes bytes 1 and 2, then the output
// byte. With signature 0x1E9403, 0x30 outputs 0x1E for b3 0, 0x94 for 1, and 0x03 for 2 or more.
std::uint32_t PowerMicro::Instruction(std::uint32_t word) {
  const auto b1 = static_cast<std::uint8_t>(word >> 24);
  const auto b2 = static_cast<std::uint8_t>(word >> 16);
  const auto b3 = static_cast<std::uint8_t>(word >> 8);
  const auto b4 = static_cast<std::uint8_t>(word);
  // Out of sync (or busy) the micro shifts back nothing useful: the bytes it
  // sends are all ones, so no echo can be read from them.
  std::uint32_t reply = 0xFFFFFFFF;
  const std::uint64_t now = clock_.NowNs();
  // Leaving the conditions drops programming mode, so a fresh Programming Enable is needed; this
  // path and the busy one leave last_byte_out_ as it was.
  if (!ProgrammingConditions()) {
    enabled_ = false;
    return reply;
  }
  if (Busy()) {
    ++swallowed_;
    return reply;
  }
  std::uint8_t out = 0xFF;
  bool echo = true;
  const std::uint32_t address = (word >> 8) & 0xFFFF;  // word address
  const std::uint32_t page_words = profile_.part.page_size / 2;
  // wrong_echo faults are used up before refusals armed by an erase; a refused enable gets all
  // ones.
  if (b1 == 0xAC && b2 == 0x53) {
    bool refuse = faults_.wrong_echo > 0;
    if (refuse) --faults_.wrong_echo;
    if (!refuse && refusals_left_ > 0) {
      --refusals_left_;
      refuse = true;
    }
    enabled_ = !refuse;
    if (refuse) echo = false;
  } else if (!enabled_) {
    echo = false;
  } else if (b1 == 0xAC && b2 == 0x80) {
    std::fill(flash_.begin(), flash_.end(), 0xFF);
    ++chip_erases_;
    // The fault is cleared here, so only the first erase after it is set arms refusals.
    refusals_left_ = faults_.refuse_after_erase;
    faults_.refuse_after_erase = 0;
    busy_until_ = now + timing_.chip_erase_ns;
  } else if (b1 == 0xAC && (b2 == 0xBE || b2 == 0xA0 || b2 == 0xA8)) {
    fuses_[b2] = b2 == 0xBE ? b3 : b4;
    fuse_words_.push_back(word);
    busy_until_ = now + timing_.fuse_write_ns;
  } else if (b1 == 0x30) {
    out =
        static_cast<std::uint8_t>(profile_.part.signature >> (8 * (2 - std::min<unsigned>(b3, 2))));
  } else if (b1 == 0x40 || b1 == 0x48) {
    // With page size 128, word address 0x45 loaded as a high byte (0x48) is byte 0x8B and lands in
    // page_[11].
    const std::uint32_t byte_address = address * 2 + (b1 == 0x48 ? 1 : 0);
    if (page_words == 0) {
      Program(byte_address, b4);
      busy_until_ = now + timing_.byte_write_ns;
    } else {
      page_[(byte_address) % profile_.part.page_size] = b4;
    }
  } else if (b1 == 0x4C && page_words != 0) {
    // With 64 words per page, word address 0x45 gives base 128; the buffer returns to 0xFF, so
    // bytes not loaded leave flash unchanged.
    const std::uint32_t base = (address / page_words) * profile_.part.page_size;
    for (std::uint32_t i = 0; i < profile_.part.page_size; ++i) Program(base + i, page_[i]);
    std::fill(page_.begin(), page_.end(), 0xFF);
    ++page_writes_;
    busy_until_ = now + timing_.page_write_ns;
  } else if (b1 == 0x20 || b1 == 0x28) {
    const std::uint32_t byte_address = address * 2 + (b1 == 0x28 ? 1 : 0);
    out = byte_address < flash_.size() ? flash_[byte_address] : 0xFF;
  }
  if (echo)
    reply = std::uint32_t{last_byte_out_} << 24 | std::uint32_t{b1} << 16 | std::uint32_t{b2} << 8 |
            out;
  last_byte_out_ = b4;
  return reply;
}

void PowerMicro::SetResetLine(bool low) {
  if (low == reset_low_) return;
  reset_low_ = low;
  if (low) {
    reset_low_since_ = clock_.NowNs();
  } else {
    // Out of reset the micro starts its program again.
    enabled_ = false;
    monitoring_ = true;
    bus_open_ = false;
    busy_until_ = 0;
  }
}

std::uint32_t PowerMicro::Gpio::Read(std::uint32_t offset, unsigned) {
  switch (offset) {
    case 0x00:
      return micro_.reset_low_ ? 0 : kResetPin;  // pin levels
    case 0x54:
      return micro_.alternate_;
    default:
      return 0;
  }
}

// 0x18 releases reset and 0x24 holds it low, both ignored while the pin is on its alternate
// function; choosing that function also releases reset.
void PowerMicro::Gpio::Write(std::uint32_t offset, unsigned, std::uint32_t value) {
  // The reset pin follows its GPIO output only while it is not on its
  // alternate function.
  const bool gpio = (micro_.alternate_ & kResetPinFunction) == 0;
  switch (offset) {
    case 0x18:
      if (gpio && (value & kResetPin) != 0) micro_.SetResetLine(false);
      break;
    case 0x24:
      if (gpio && (value & kResetPin) != 0) micro_.SetResetLine(true);
      break;
    case 0x54:
      micro_.alternate_ = value;
      if ((value & kResetPinFunction) != 0) micro_.SetResetLine(false);
      break;
    default:
      break;
  }
}

std::uint32_t PowerMicro::LinkClock::Read(std::uint32_t offset, unsigned) {
  return offset == 0x4 ? micro_.clock_register_ : 0;
}

void PowerMicro::LinkClock::Write(std::uint32_t offset, unsigned, std::uint32_t value) {
  if (offset == 0x4) micro_.clock_register_ = value;
}

std::uint64_t FreeRunningCounter::Ticks() const {
  constexpr std::uint64_t kSecond = 1'000'000'000;
  const std::uint64_t ns = clock_.NowNs();
  // Seconds and remainder are scaled apart so ns*hz cannot overflow: at 3,686,400 Hz, 1.5 s gives
  // 3,686,400 + 1,843,200 = 5,529,600 ticks.
  return ns / kSecond * hz_ + ns % kSecond * hz_ / kSecond;
}

std::uint32_t FreeRunningCounter::Read(std::uint32_t offset, unsigned) {
  if (offset != offset_) return 0;
  return base_ + static_cast<std::uint32_t>(Ticks());
}

void FreeRunningCounter::Preset(std::uint32_t value) {
  // base_ makes a Read at this instant return value; the subtraction here and Read's addition both
  // wrap in 32 bits.
  base_ = value - static_cast<std::uint32_t>(Ticks());
}

std::uint32_t BluetoothControl::Read(std::uint32_t, unsigned) { return value_; }

void BluetoothControl::Write(std::uint32_t, unsigned, std::uint32_t value) {
  // Same-value writes are not recorded, so changes_ holds only real changes.
  if (value == value_) return;
  value_ = value;
  changes_.push_back({clock_.NowNs(), value});
}

}  // namespace platform::device::hardware
