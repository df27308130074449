// NOR flash as the terminal has it: two 16-bit chips of the Intel command set
// side by side on a 32-bit bus.  Chip 0 holds the low half of every bus word,
// chip 1 the high half; each chip runs its own command state machine, so a
// command reaches both only when it is written as a 32-bit word.
//
// What the model holds a driver to:
// - read-array, read-status and identifier modes; while a chip is busy every
//   read returns its status (ready bit clear) and it takes no command but
//   clear status and read status;
// - status bits 0x80 ready, 0x20 erase error, 0x10 program error, 0x08
//   write-enable (VPP) error, 0x02 locked; the error bits stay until a clear
//   status command, which the chip also takes while busy;
// - programming only clears bits; erasing sets a whole block to ones;
// - a block lock bit per block, cleared by lock setup + confirm, and a
//   chip-wide lock-down that refuses every unlock;
// - buffered programming: the count may not exceed the chip's write buffer
//   and every word must lie in one write-buffer window of one block, else the
//   chip reports an improper sequence (0x30) and programs nothing;
// - program and erase need the board's flash write-enable line;
// - program and erase take virtual time, and faults can be injected.
//
// The block geometry comes from the chip's own device identifier, never from
// a driver's table, so a driver with a wrong table fails against it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/device/hardware/address_space.h"
#include "platform/device/hardware/flash_chip.h"
#include "platform/device/hardware/virtual_clock.h"

namespace platform::device::hardware {

// Geometry of one 16-bit chip, in chip bytes.
struct ChipGeometry {
  std::uint16_t device_id;
  std::uint32_t size;
  std::uint32_t block_size;
  std::uint32_t write_buffer;          // bytes of one write-buffer window
  std::uint32_t parameter_block_size;  // bottom parameter blocks (0: none)
  std::uint32_t parameter_blocks;
};

// The chips this board family is built with; nullptr for an unknown one.
const ChipGeometry* FindChipGeometry(std::uint16_t device_id);

struct ChipTiming {
  std::uint64_t block_erase_ns = 1'000'000;
  std::uint64_t parameter_erase_ns = 300'000;
  std::uint64_t word_program_ns = 12'000;
  std::uint64_t buffer_program_ns = 24'000;
};

// Something going wrong in the silicon.  Offsets are bus offsets within the
// bank; lanes choose the chip (bit 0 chip 0, bit 1 chip 1).
struct FlashFault {
  enum class Kind {
    kEraseError,    // erases of blocks touching [offset, offset + length) fail
    kProgramError,  // programs touching the range fail and change nothing
    kNeverReady,    // the next operation started never finishes
    kReadFlip,      // read-array words in the range come back XORed with xor_mask
    // The power goes: during the erase of a block touching the range (the
    // block is left half erased), or in the program touching the range that
    // takes the bytes programmed in the bank by this run past after_bytes
    // (its words up to that count are programmed).  Every program of the
    // terminal ends at once.
    kPowerCutErase,
    kPowerCutProgram,
  };
  Kind kind;
  std::uint32_t offset = 0;
  std::uint32_t length = 0xFFFFFFFF;
  unsigned lanes = 3;
  int times = -1;  // how many chip operations it hits (each chip counts); -1 for ever
  std::uint32_t xor_mask = 0;
  std::uint64_t after_bytes = 0;  // kPowerCutProgram
};

// The board's flash write-enable line (VPP).
struct WriteEnableLine {
  bool on = false;
};

class NorFlashBank : public BusDevice {
 public:
  // The contents are <folder>/flash-<name>.bin (the bus image, exactly
  // what read-array mode shows), mapped, so every change is in the file as
  // it happens (a power cut or a kill leaves it as the chips would be); the
  // lock bits are in <folder>/flash-<name>.locks, so they survive a
  // simulated reboot.  An empty folder keeps them in memory.
  NorFlashBank(std::string name, std::uint16_t device_id, VirtualClock& clock,
               const WriteEnableLine& write_enable, const std::filesystem::path& folder,
               ChipTiming timing = {}, unsigned bus_width = 32);
  ~NorFlashBank() override;
  NorFlashBank(const NorFlashBank&) = delete;
  // Makes <folder>/flash-<name>.bin as the constructor would, erased when it
  // is new or of another size, and leaves a file of the right size alone;
  // false with `error` set when it cannot.  A terminal made with its flash
  // spares its first run the writing of the erased bytes.
  static bool MakeFile(const std::filesystem::path& folder, const std::string& name,
                       std::uint16_t device_id, unsigned bus_width, std::string* error);
  NorFlashBank& operator=(const NorFlashBank&) = delete;

  std::uint32_t Read(std::uint32_t offset, unsigned width) override;
  void Write(std::uint32_t offset, unsigned width, std::uint32_t value) override;
  // Data words of a buffered program both chips are collecting, and reads
  // of the array as stored, whole; anything else word by word.
  bool WriteBurst32(std::uint32_t offset, const std::uint32_t* words, std::uint32_t count) override;
  bool CompareBurst32(std::uint32_t offset, const std::uint8_t* expected, std::uint32_t count,
                      std::uint32_t* matched) override;
  bool ReadBurst32(std::uint32_t offset, std::uint8_t* into, std::uint32_t count) override;

  const ChipGeometry& geometry() const { return geometry_; }
  std::uint32_t size() const { return size_; }  // bus bytes, both chips
  std::uint16_t device_id() const { return geometry_.device_id; }
  // 32: two chips side by side; 16: one chip alone on a 16-bit bus.
  unsigned bus_width() const { return 16 * lanes_; }

  // The stored bytes as read-array mode would show them without faults.
  std::span<const std::uint8_t> contents() const {
    Load(0, size_);
    return {bytes_, size_};
  }
  // The same for bus bytes [offset, offset + length) alone (clipped to the
  // bank), so that a look at part of a bank costs only that part.
  std::span<const std::uint8_t> contents(std::uint32_t offset, std::uint32_t length) const {
    const std::uint32_t from = std::min(offset, size_);
    const std::uint32_t to = from + std::min(length, size_ - from);
    Load(from, to);
    return {bytes_ + from, to - from};
  }
  // What ends the terminal's programs when the power goes; without one the
  // process is killed.  It must not return.
  void set_power_cut(std::function<void()> cut) { power_cut_ = std::move(cut); }
  // Sets bytes directly, as a programmer at the factory would.
  void Fill(std::uint32_t offset, std::span<const std::uint8_t> data);
  void Erase();

  // Lock state per chip (lane 0 or 1) and block.  Locking is persistent.
  void LockBlock(unsigned lane, std::uint32_t bus_offset, bool locked);
  bool IsBlockLocked(unsigned lane, std::uint32_t bus_offset) const;
  void LockDown(unsigned lane, bool locked_down);
  void LockAll(unsigned lane);

  void Inject(const FlashFault& fault) { faults_.push_back(fault); }
  void ClearFaults() { faults_.clear(); }

  // Counters for tests and benchmarks.
  struct Stats {
    std::uint64_t block_erases = 0;
    std::uint64_t word_programs = 0;
    std::uint64_t buffer_programs = 0;
    std::uint64_t improper_sequences = 0;
  };
  const Stats& stats() const { return stats_; }
  // The status bits a chip holds now (with the ready bit as a read would show).
  std::uint16_t ChipStatus(unsigned lane) const;
  bool InReadArrayMode() const;

 private:
  enum class Mode {
    kReadArray,
    kReadStatus,
    kReadId,
    kEraseSetup,
    kLockSetup,
    kWordProgramSetup,
    kBufferCount,
    kBufferData,
    kBufferConfirm,
  };
  // The largest write buffer of any chip in the table, in 16-bit words.
  static constexpr std::uint32_t kMaxBufferWords = 32;
  using BufferedWord = std::pair<std::uint32_t, std::uint16_t>;  // chip word, value
  struct Chip {
    Mode mode = Mode::kReadArray;
    std::uint16_t sticky = 0;  // error bits until cleared
    std::uint64_t busy_until = 0;
    bool locked_down = false;
    // Buffered program being collected.
    std::uint32_t buffer_block = 0;
    std::uint32_t buffer_words = 0;   // announced by the count
    std::uint32_t buffer_window = 0;  // write-buffer window of the first word
    std::uint32_t buffered = 0;       // collected so far
    bool buffer_bad = false;
    std::array<BufferedWord, kMaxBufferWords> buffer;
    // The whole buffer came in one burst to both chips: its words are
    // run_first_ on, their values this chip's halves of run_words_, and
    // `buffer` is filled from them only when this chip alone needs it.
    bool run = false;
  };
  std::uint32_t run_first_ = 0;
  std::array<std::uint32_t, kMaxBufferWords> run_words_{};
  // Fills the buffer of a chip holding a run.
  void SpellOutRun(Chip& chip, unsigned lane);

  bool Busy(const Chip& chip) const { return clock_.NowNs() < chip.busy_until; }
  std::uint16_t ChipRead(unsigned lane, std::uint32_t word);
  // A chip shows its status to every read while busy, and in every mode but
  // read array and read identifier.
  bool ShowsStatus(const Chip& chip) const {
    return Busy(chip) || (chip.mode != Mode::kReadArray && chip.mode != Mode::kReadId);
  }
  // A read of a chip that shows its status.
  std::uint16_t StatusRead(Chip& chip);
  void ChipWrite(unsigned lane, std::uint32_t word, std::uint16_t value);
  void CollectBufferData(Chip& chip, std::uint32_t word, std::uint16_t value);
  // True when a read of `lane` shows the array as stored: read-array mode,
  // not busy, and no fault armed that could change what it shows.
  bool PlainArrayRead(unsigned lane) const {
    return chips_[lane].mode == Mode::kReadArray && !Busy(chips_[lane]) && faults_.empty();
  }
  // A command written to a chip in a read mode (inline: nearly every command
  // a driver writes comes here).
  static void Command(Chip& chip, std::uint16_t value) {
    switch (value) {
      case flash_chip::kReadArray:
        chip.mode = Mode::kReadArray;
        break;
      case flash_chip::kReadStatus:
        chip.mode = Mode::kReadStatus;
        break;
      case flash_chip::kReadIdentifier:
        chip.mode = Mode::kReadId;
        break;
      case flash_chip::kClearStatus:
        chip.sticky = 0;
        break;
      case flash_chip::kBlockErase:
        chip.mode = Mode::kEraseSetup;
        break;
      case flash_chip::kLockSetup:
        chip.mode = Mode::kLockSetup;
        break;
      case flash_chip::kWordProgram:
      case flash_chip::kWordProgramAlternate:
        chip.mode = Mode::kWordProgramSetup;
        break;
      case flash_chip::kWriteToBuffer:
        chip.mode = Mode::kBufferCount;
        break;
      default:
        break;  // data written in a read mode: the chip ignores it
    }
  }
  static bool InReadMode(const Chip& chip) {
    return chip.mode == Mode::kReadArray || chip.mode == Mode::kReadStatus ||
           chip.mode == Mode::kReadId;
  }
  // Both chips take a command alike: idle in a read mode, no fault armed.
  bool BothIdleInReadMode() const {
    return faults_.empty() && InReadMode(chips_[0]) && InReadMode(chips_[1]) && !Busy(chips_[0]) &&
           !Busy(chips_[1]);
  }
  // Everything a bus write can do (Write takes the usual command itself).
  void WriteGeneral(std::uint32_t offset, unsigned width, std::uint32_t value);
  void StartErase(unsigned lane, Chip& chip, std::uint32_t word);
  // Sets chip words [from, to) of one lane to the erased state.
  // Sets words [from, to) of the chips in `lanes` (bit 0 chip 0, bit 1
  // chip 1) to 0xFFFF.
  void EraseWords(unsigned lanes, std::uint32_t from, std::uint32_t to);
  // A 32-bit bus write reaches both chips at once: an erase both start with
  // it is made in one pass over the bank (the bank is larger than any cache).
  struct PendingErase {
    unsigned lanes = 0;
    std::uint32_t from = 0;
    std::uint32_t to = 0;
  };
  void FlushErase();
  bool both_lanes_write_ = false;
  PendingErase pending_erase_;
  // A 32-bit confirm that starts the same buffered program in both chips,
  // made in one pass over the bank; false (nothing done) where the chips
  // must take it one by one.
  bool ProgramBothBuffers();
  // Both chips take the program of `count` words each from `first_word`
  // (busy, counted) and the bank's bytes [from, to) are made ready for it;
  // false, with nothing done, when either chip's block is locked.
  bool StartBothPrograms(std::uint32_t first_word, std::uint32_t count, std::size_t from,
                         std::size_t to);
  void ProgramWords(unsigned lane, Chip& chip,
                    std::span<const std::pair<std::uint32_t, std::uint16_t>> words, bool buffered);
  std::uint16_t& Word(unsigned lane, std::uint32_t word) {
    // The storage is the bus image; both halves of a bus word are 2-aligned.
    return *reinterpret_cast<std::uint16_t*>(bytes_ + 2 * lanes_ * std::size_t{word} + 2 * lane);
  }
  // Bus bytes [from, to) are about to be stored to: the mapping of a bank
  // kept in a file is made writable there, in stretches of
  // 2^kWritableShift bytes, in one call per stretch.
  void MarkWritable(std::size_t from, std::size_t to) {
    if (from < to && (from >> kWritableShift) < writable_.size() &&
        !(writable_[from >> kWritableShift] && writable_[(to - 1) >> kWritableShift]))
      MarkWritableSlow(from, to);
  }
  void MarkWritableSlow(std::size_t from, std::size_t to);
  // Maps bus bytes [from, to) of a bank kept in a file (erases them in a
  // bank kept in memory), in stretches of 2^kLoadShift bytes, when that was
  // not done yet: a run fills only the part of the bank it looks at.
  void Load(std::size_t from, std::size_t to) const {
    if (from < to && (from >> kLoadShift) < loaded_.size() &&
        !(loaded_[from >> kLoadShift] && loaded_[(to - 1) >> kLoadShift]))
      LoadSlow(from, to);
  }
  void LoadSlow(std::size_t from, std::size_t to) const;
  static constexpr unsigned kLoadShift = 21;      // 2 MB, a large page
  static constexpr unsigned kWritableShift = 18;  // 256 KB
  std::uint32_t BlockIndex(std::uint32_t chip_byte) const;
  std::uint32_t BlockStart(std::uint32_t block) const;  // chip bytes
  std::uint32_t BlockLength(std::uint32_t block) const;
  std::uint32_t BlockCount() const;
  // Consumes one hit of a matching fault.
  const FlashFault* TakeFault(FlashFault::Kind kind, unsigned lane, std::uint32_t bus_offset,
                              std::uint32_t bus_length);
  void SaveLocks();
  // The power goes while the chips erase or program: the terminal's
  // programs end there.
  [[noreturn]] void PowerCut();
  // Takes the power-cut fault a program of `bytes` at [bus_offset, +span)
  // meets, if any; the bytes the run programs before the cut in `allowed`.
  bool TakePowerCutProgram(unsigned lane, std::uint32_t bus_offset, std::uint32_t span,
                           std::uint64_t bytes, std::uint64_t* allowed);

  std::string name_;
  ChipGeometry geometry_;
  VirtualClock& clock_;
  const WriteEnableLine& write_enable_;
  ChipTiming timing_;
  unsigned lanes_ = 2;              // chips side by side
  std::uint64_t longest_step_ = 0;  // most a status poll moves the clock
  // Every size in the chip table is a power of two: block arithmetic by
  // shifts (chip bytes), write-buffer windows in chip words.
  unsigned block_shift_ = 0;
  unsigned parameter_shift_ = 0;
  unsigned window_shift_ = 0;
  std::uint32_t parameter_area_ = 0;
  std::uint32_t size_ = 0;
  std::uint8_t* bytes_ = nullptr;
  void* mapping_ = nullptr;  // bytes_ lies in it (in memory: aligned for large pages)
  std::size_t mapping_size_ = 0;
  int fd_ = -1;                       // the bank's file (-1: kept in memory only)
  std::vector<bool> writable_;        // per stretch; empty without a file
  mutable std::vector<bool> loaded_;  // per stretch
  std::filesystem::path lock_file_;
  std::vector<std::uint8_t> locks_;     // [lane * blocks + block]
  std::uint64_t programmed_bytes_ = 0;  // by this run, for kPowerCutProgram
  std::function<void()> power_cut_;
  Chip chips_[2];
  std::vector<FlashFault> faults_;
  Stats stats_;
};

}  // namespace platform::device::hardware
