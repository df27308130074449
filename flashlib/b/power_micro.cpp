/*
 * Reprograms the power micro over the link. Enter saves the GPIO alternate function and link clock
 * registers, switches the link to raw mode, holds the micro in reset and syncs on the
 * programming-enable echo; Leave releases reset and restores the saved values, so every Enter
 * needs a matching Leave. Update checks the image, then repeats erase, program and verify. The
 * erase_attempts_ count, kept across those tries, tells whether a failed erase may have touched
 * the chip.
 */
#include "flashlib/b/power_micro.h"

#include <algorithm>
#include <cstdio>

namespace flashlib::b {
namespace {

constexpr std::uint32_t kFusesSmall[] = {0xACBE0000};
constexpr std::uint32_t kFusesPaged8K[] = {0xACA80051, 0xACA000DF};
constexpr std::uint32_t kFuses16K[] = {0xACA800D8, 0xACA000DF};

// A page size of 0 makes Program load and read back one word at a time without page writes.
constexpr PowerMicroType kTypes[] = {
    {0x1E9303, 8192, 0, kFusesSmall},  {0x1E9308, 8192, 64, kFusesPaged8K},
    {0x1E9403, 16384, 128, kFuses16K}, {0x1E9602, 65536, 256, {}},
    {0x1E9702, 131072, 256, {}},
};

constexpr std::uint32_t kControlNormal = 16;
constexpr std::uint32_t kControlRaw = 8;
constexpr std::uint32_t kControlOff = 0;
constexpr std::uint32_t kResetPin = 0x8;
constexpr std::uint32_t kResetPinFunction = 0xC;
constexpr std::uint32_t kLinkClockFrameBit = 0x200;
constexpr int kEnableTries = 4;
constexpr std::uint32_t kSmallFirmware = 8192;

std::string Hex(const char* label, std::uint32_t value) {
  char text[64];
  std::snprintf(text, sizeof text, "%s 0x%X\r\n", label, value);
  return text;
}

}  // namespace

const PowerMicroType* FindPowerMicroType(std::uint32_t signature) {
  for (const auto& type : kTypes)
    if (type.signature == signature) return &type;
  return nullptr;
}

bool PowerMicroProgrammer::Exchange(std::uint32_t word, std::uint32_t* reply) {
  return link_.Send(word) == 0 && link_.Receive(reply) == 0;
}

// The saved values are taken again on every Enter, and Leave writes back whatever the last Enter
// saved.
std::optional<std::uint32_t> PowerMicroProgrammer::Enter() {
  auto& bus = link_.bus();
  LinkTimer& timer = link_.timer();
  saved_alternate_ = bus.Read32(kGpioAlternateFunction);
  saved_clock_ = bus.Read32(kLinkClockRegister);
  bus.Write32(kGpioAlternateFunction, saved_alternate_ & ~kResetPinFunction);
  bus.Write32(kLinkClockRegister, saved_clock_ & ~kLinkClockFrameBit);
  link_.SetControl(kControlNormal);
  timer.Delay(5);
  link_.SetControl(kControlRaw);
  timer.Delay(20);
  bus.Write32(kGpioClear, kResetPin);
  timer.Delay(25);

  std::uint32_t reply = 0;
  for (int attempt = 0; attempt < kEnableTries; ++attempt) {
    if (!Exchange(kProgrammingEnable, &reply)) break;
    // The micro echoes the second byte (0x53) of programming-enable only when in sync; otherwise
    // the instruction is tried again, up to four times.
    if (((reply >> 8) & 0xFF) != 0x53) continue;
    std::uint32_t signature = 0;
    for (std::uint32_t n = 0; n < 3; ++n) {
      if (!Exchange(kReadSignature + n * 0x100, &reply)) {
        Say(Hex("Error: Can't init Power Micro, Data Back", reply));
        Leave();
        return std::nullopt;
      }
      // The three signature bytes are built high byte first: 0x1E, 0x93, 0x08 give 0x1E9308.
      signature = signature << 8 | (reply & 0xFF);
    }
    Say(Hex("PM ID", signature));
    if (FindPowerMicroType(signature) == nullptr) {
      Say("Cannot identify PM\r\n");
      Leave();
      return std::nullopt;
    }
    Say("Power Micro OK\r\n");
    return signature;
  }
  // Reached when an exchange failed, or when four tries brought no echo.
  Say(Hex("Error: Can't init Power Micro, Data Back", reply));
  Leave();
  return std::nullopt;
}

void PowerMicroProgrammer::Leave() {
  auto& bus = link_.bus();
  bus.Write32(kGpioSet, kResetPin);
  link_.timer().Delay(10);
  bus.Write32(kGpioEdgeStatus, 2);
  bus.Write32(kGpioAlternateFunction, saved_alternate_);
  bus.Write32(kLinkClockRegister, saved_clock_);
  link_.SetControl(kControlNormal);
  link_.timer().Delay(5);
}

std::optional<std::uint32_t> PowerMicroProgrammer::Identify() {
  const auto signature = Enter();
  if (signature) Leave();
  return signature;
}

bool PowerMicroProgrammer::Erase() {
  Say("Erasing Power Micro\r\n");
  if (!Enter()) {
    Say("Error: Can't erase PM\r\n");
    return false;
  }
  // Counted just before the erase instruction goes out, so from here on Update treats the chip as
  // possibly erased.
  ++erase_attempts_;
  link_.WriteTransmit(kChipErase);
  // The reply tells the instruction was shifted in; without it within the
  // link's limit the erase is not known to have started.
  const bool answered = link_.WaitReceive();
  if (answered) link_.bus().Read32(kLinkReceive);
  link_.timer().Delay(40);
  Leave();
  return answered;
}

bool PowerMicroProgrammer::Program(const PowerMicroType& type,
                                   std::span<const std::uint8_t> image) {
  Say("Programming ...\r\n");
  if (!Enter()) {
    Say("Error: Can't program Atmel\r\n");
    return false;
  }
  LinkTimer& timer = link_.timer();
  const std::uint32_t page_size = type.page_size;
  std::uint32_t reply = 0;
  std::uint32_t current_page = 0;
  bool pending = false;
  const auto write_page = [&](std::uint32_t page) {
    // The word address of the page start: page 3 of 64-byte pages gives 96.
    const std::uint32_t word_address = page * page_size / 2;
    if (link_.Send(kWritePage | word_address << 8) != 0) return false;
    timer.Delay(10);
    return link_.Receive(&reply) == 0;
  };
  const auto load = [&](std::uint32_t instruction, std::uint32_t word_address, std::uint8_t byte) {
    // Send waits for the transmitter within the link's limit.
    if (link_.Send(instruction | word_address << 8 | byte) != 0) return false;
    timer.Delay(10);
    return link_.Receive(&reply) == 0;
  };
  bool ok = true;
  // Steps one 16-bit word, that is two bytes, at a time, and reports progress every 128 bytes.
  for (std::uint32_t a = 0; a < type.firmware_size && ok; a += 2) {
    if (a % 128 == 0) Progress(a * 100 / type.firmware_size);
    if (page_size != 0) {
      const std::uint32_t page = a / page_size;
      const auto bytes = image.subspan(page * page_size, page_size);
      // A page of all 0xFF already matches the erased chip, so it is neither loaded nor written.
      if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xFF; }))
        continue;
      // Moving to a new page first writes the page loaded so far, if any words went into it.
      if (page != current_page) {
        if (pending && !write_page(current_page)) ok = false;
        current_page = page;
        pending = false;
      }
    } else if (image[a] == 0xFF && image[a + 1] == 0xFF) {
      continue;
    }
    if (!ok) break;
    const std::uint32_t word_address = a / 2;
    ok = load(kLoadLow, word_address, image[a]) && load(kLoadHigh, word_address, image[a + 1]);
    pending = true;
  }
  // Writes the last page, which no later page change flushed.
  if (ok && page_size != 0 && pending) ok = write_page(current_page);
  // Programming mode is left only on failure; on success Verify goes on in it.
  if (!ok) {
    Say("Write Failed! Status\r\n");
    Leave();
  }
  return ok;
}

bool PowerMicroProgrammer::Verify(const PowerMicroType& type, std::span<const std::uint8_t> image) {
  // Still in programming mode after Program.
  std::uint32_t reply = 0;
  for (std::uint32_t a = 0; a < type.firmware_size; ++a) {
    // Even byte addresses read the low byte of word a / 2 and odd ones the high byte.
    const std::uint32_t instruction = (a % 2 == 0 ? kReadLow : kReadHigh) | (a / 2) << 8;
    if (!Exchange(instruction, &reply) || (reply & 0xFF) != image[a]) {
      Say(Hex("Verify failed at", a));
      Leave();
      return false;
    }
  }
  return true;
}

bool PowerMicroProgrammer::WriteFuses(const PowerMicroType& type) {
  if (type.fuse_words.empty()) Say("Unknown PM device\r\n");
  bool ok = true;
  for (const std::uint32_t fuse : type.fuse_words) {
    std::uint32_t reply = 0;
    // The Exchange comes first, so every fuse word is still sent after an earlier one failed.
    ok = Exchange(fuse, &reply) && ok;
    link_.timer().Delay(10);
  }
  link_.timer().Delay(10);
  return ok;
}

std::int32_t PowerMicroProgrammer::Update(std::span<std::uint8_t> ram) {
  Progress(0);
  const auto signature = Identify();
  const PowerMicroType* type = signature ? FindPowerMicroType(*signature) : nullptr;
  if (type == nullptr) {
    Say("Cannot identify power micro\r\n");
    return 1;
  }
  // The tail check below reads up to 0x20000 whatever the firmware size.
  if (ram.size() < 0x20000) {
    Say("Not enough memory for download buffer - exiting\r\n");
    return 1;
  }
  Say("Power Micro Update\r\n");
  const std::uint32_t size = type->firmware_size;
  std::uint8_t sum = 0;
  // The image bytes must add up to 0 modulo 256.
  for (std::uint32_t i = 0; i < size; ++i) sum = static_cast<std::uint8_t>(sum + ram[i]);
  if (sum != 0) {
    Say("Image checksum failed\r\n");
    return 1;
  }
  const std::uint32_t marker = size == kSmallFirmware ? 66 : 258;
  // Everything between the firmware size and 128 KB must be erased.
  const bool tail_erased = std::all_of(ram.begin() + size, ram.begin() + 0x20000,
                                       [](std::uint8_t b) { return b == 0xFF; });
  // On parts larger than 8 KB, some byte above 8 KB must be set, which turns away an 8 KB image
  // for a larger part.
  const bool upper_used =
      size <= kSmallFirmware || std::any_of(ram.begin() + kSmallFirmware, ram.begin() + size,
                                            [](std::uint8_t b) { return b != 0xFF; });
  if (ram[marker] != 2 || !tail_erased || !upper_used) {
    Say("Incorrect firmware for this device\r\n");
    return 1;
  }

  const auto image = std::span<const std::uint8_t>(ram.data(), size);
  bool erased = false;
  for (int attempt = 0; attempt < kProgramAttempts; ++attempt) {
    if (!Erase()) {
      // Before any erase reached the micro it still holds its old firmware.
      if (erase_attempts_ == 0) {
        Say("Erase FAILED: Result status\r\n");
        return 1;
      }
      // Once an erase may have reached the chip, the update keeps trying with the next attempt.
      erased = true;
      continue;
    }
    erased = true;
    if (!Program(*type, image) || !Verify(*type, image)) continue;
    Progress(100);
    const bool fuses = WriteFuses(*type);
    // The link is switched off before Leave, which sets it back to normal at its end.
    link_.SetControl(kControlOff);
    Leave();
    if (!fuses) {
      Say("Fuse write failed\r\n");
      return 1;
    }
    Say("Update Complete\r\n");
    return 0;
  }
  if (erased) Say("Write Failed! Status\r\n");
  return 1;
}

}  // namespace flashlib::b
