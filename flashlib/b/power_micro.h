// Reprogramming the power micro's firmware over the link, through the AVR
// serial programming instructions, and its programming mode.
//
// A power micro left erased no longer powers the terminal up, so the update
// checks the whole image before anything is erased and, once the chip is
// erased, does not give up while the image is at hand: entering programming
// mode, programming and the read-back compare are tried again (a fresh erase
// each time, since programming only clears bits) up to kProgramAttempts times.
// The fuses are written only after the read-back matched.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "flashlib/b/power_link.h"
#include "flashlib/nor_flash.h"

namespace flashlib::b {

constexpr std::uint32_t kGpioSet = 0xA7000018;
constexpr std::uint32_t kGpioClear = 0xA7000024;
constexpr std::uint32_t kGpioEdgeStatus = 0xA7000048;
constexpr std::uint32_t kGpioAlternateFunction = 0xA7000054;
constexpr std::uint32_t kLinkClockRegister = 0xA6F00004;

constexpr std::uint32_t kProgrammingEnable = 0xAC530000;
constexpr std::uint32_t kChipErase = 0xAC800000;
constexpr std::uint32_t kReadSignature = 0x30000000;
constexpr std::uint32_t kLoadLow = 0x40000000;
constexpr std::uint32_t kLoadHigh = 0x48000000;
constexpr std::uint32_t kWritePage = 0x4C000000;
constexpr std::uint32_t kReadLow = 0x20000000;
constexpr std::uint32_t kReadHigh = 0x28000000;

constexpr int kProgramAttempts = 3;

struct PowerMicroType {
  std::uint32_t signature;
  std::uint32_t firmware_size;
  std::uint32_t page_size;                    // 0: word by word
  std::span<const std::uint32_t> fuse_words;  // empty: "Unknown PM device"
};
// The supported parts; nullptr for any other signature.
const PowerMicroType* FindPowerMicroType(std::uint32_t signature);

class PowerMicroProgrammer {
 public:
  PowerMicroProgrammer(PowerLink& link, PowerLink::Trace trace, ProgressSink* progress)
      : link_(link), trace_(std::move(trace)), progress_(progress) {}

  // Programming mode: the signature, or nothing (mode already left).
  std::optional<std::uint32_t> Enter();
  void Leave();
  // Enter and leave: the signature of the micro fitted.
  std::optional<std::uint32_t> Identify();

  // The firmware update from the 128 KB RAM buffer: 0 or 1.
  std::int32_t Update(std::span<std::uint8_t> ram);

  int erase_attempts() const { return erase_attempts_; }

 private:
  void Say(std::string_view text) const {
    if (trace_) trace_(text);
  }
  void Progress(std::uint32_t percent) const {
    if (progress_ != nullptr) progress_->SetProgress(percent);
  }
  // One instruction and its reply.
  bool Exchange(std::uint32_t word, std::uint32_t* reply);
  bool Erase();
  bool Program(const PowerMicroType& type, std::span<const std::uint8_t> image);
  bool Verify(const PowerMicroType& type, std::span<const std::uint8_t> image);
  bool WriteFuses(const PowerMicroType& type);

  PowerLink& link_;
  PowerLink::Trace trace_;
  ProgressSink* progress_;
  std::uint32_t saved_alternate_ = 0;
  std::uint32_t saved_clock_ = 0;
  int erase_attempts_ = 0;
};

}  // namespace flashlib::b
