#include "platform/device/hardware/nor_flash.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <vector>

#include "platform/device/hardware/flash_chip.h"

namespace platform::device::hardware {
namespace {

using flash_chip::kStatusEraseError;
using flash_chip::kStatusLocked;
using flash_chip::kStatusProgramError;
using flash_chip::kStatusReady;
using flash_chip::kStatusVppError;
// What a chip shows for a command sequence it cannot take.
constexpr std::uint16_t kImproperSequence = kStatusEraseError | kStatusProgramError;

constexpr std::uint32_t KiB = 1024;
constexpr std::uint32_t MiB = 1024 * 1024;

// Real parts: the older ones have uniform 128 KB blocks and a 32-byte write
// buffer; the later ones a 64-byte buffer, and the bottom-boot ones four 32 KB
// parameter blocks at the start.
constexpr ChipGeometry kChips[] = {
    {0x0016, 4 * MiB, 128 * KiB, 32, 0, 0},
    {0x0017, 8 * MiB, 128 * KiB, 32, 0, 0},
    {0x0018, 16 * MiB, 128 * KiB, 32, 0, 0},
    {0x8801, 8 * MiB, 128 * KiB, 64, 0, 0},
    {0x8802, 16 * MiB, 128 * KiB, 64, 0, 0},
    {0x8803, 32 * MiB, 128 * KiB, 64, 0, 0},
    {0x880E, 8 * MiB, 128 * KiB, 64, 0, 0},
    {0x880F, 16 * MiB, 128 * KiB, 64, 0, 0},
    {0x8810, 32 * MiB, 128 * KiB, 64, 0, 0},
    {flash_chip::kP30Device8MiB, 8 * MiB, 128 * KiB, 64, 32 * KiB, 4},
    {flash_chip::kParameterBlockDevice16MiB, 16 * MiB, 128 * KiB, 64, 32 * KiB, 4},
    {flash_chip::kP30Device32MiB, 32 * MiB, 128 * KiB, 64, 32 * KiB, 4},
};

constexpr bool PowerOfTwo(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Block and window arithmetic works by shifts.
constexpr bool SizesArePowersOfTwo() {
  for (const ChipGeometry& chip : kChips) {
    if (!PowerOfTwo(chip.block_size) || !PowerOfTwo(chip.write_buffer)) return false;
    if (chip.parameter_blocks != 0 && !PowerOfTwo(chip.parameter_block_size)) return false;
  }
  return true;
}
static_assert(SizesArePowersOfTwo());
static_assert(std::all_of(std::begin(kChips), std::end(kChips),
                          [](const ChipGeometry& chip) { return chip.write_buffer <= 64; }),
              "a chip's write buffer must fit the model's buffer of 32 words");

unsigned Log2(std::uint32_t power_of_two) {
  return static_cast<unsigned>(std::countr_zero(power_of_two));
}

bool Overlaps(std::uint64_t a, std::uint64_t a_len, std::uint64_t b, std::uint64_t b_len) {
  return a < b + b_len && b < a + a_len;
}

}  // namespace

namespace {

// Writes erased bytes (0xFF) over the first `size` bytes of a file.
bool FillErased(int fd, std::uint64_t size) {
  // Large pages' worth at a time: the host keeps the file in pieces of the
  // size it was written in, and a mapping takes a piece of a large page's
  // size in one step (NorFlashBank's constructor).  A piece is one run of
  // erased bytes named over and over in one call: the run is all the fresh
  // memory it takes, and fresh memory is slow to come by on a host that
  // pages out what it finds cold.
  static constexpr std::size_t kPiece = 2 << 20;
  static constexpr std::size_t kRun = 64 << 10;
  std::vector<std::uint8_t> erased(kRun, 0xFF);
  std::array<iovec, kPiece / kRun> runs;
  for (std::uint64_t at = 0; at < size;) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - at));
    int count = 0;
    for (; want > 0; ++count) {
      runs[static_cast<std::size_t>(count)] = {erased.data(), std::min(want, kRun)};
      want -= runs[static_cast<std::size_t>(count)].iov_len;
    }
    const ssize_t written = pwritev(fd, runs.data(), count, static_cast<off_t>(at));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    at += static_cast<std::uint64_t>(written);  // a short write goes on from where it stopped
  }
  return true;
}

// Opens a bank's file, made or resized erased when its size is not `size`.
// A new (or resized) chip comes from the factory erased.  The erased bytes
// are written to the file rather than through a mapping: a page first
// touched through a mapping is zeroed before it is filled.
int OpenErasedFile(const std::filesystem::path& file, std::uint64_t size, std::string* error) {
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot open the flash bank " + file.string() + ": " + std::strerror(errno);
    return -1;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    *error = "the flash bank " + file.string() + " is no regular file";
    return -1;
  }
  const bool fresh = static_cast<std::uint64_t>(info.st_size) != size;
  if (fresh && (ftruncate(fd, static_cast<off_t>(size)) != 0 || !FillErased(fd, size))) {
    const int cause = errno;
    close(fd);
    *error = "cannot size the flash bank " + file.string() + ": " + std::strerror(cause);
    return -1;
  }
  return fd;
}

std::filesystem::path DataFile(const std::filesystem::path& folder, const std::string& name) {
  return folder / ("flash-" + name + ".bin");
}

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Maps [at, at + length) of a shared file mapping in one call, for reading
// or writing, so that the host does not fault on each page.  Where the host
// cannot, its faults do the same one page at a time.
void Populate(std::uint8_t* at, std::size_t length, bool write) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(at) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(at) + length;
  madvise(reinterpret_cast<void*>(start), end - start,
          write ? MADV_POPULATE_WRITE : MADV_POPULATE_READ);
}

}  // namespace

const ChipGeometry* FindChipGeometry(std::uint16_t device_id) {
  for (const auto& chip : kChips)
    if (chip.device_id == device_id) return &chip;
  return nullptr;
}

NorFlashBank::NorFlashBank(std::string name, std::uint16_t device_id, VirtualClock& clock,
                           const WriteEnableLine& write_enable, const std::filesystem::path& folder,
                           ChipTiming timing, unsigned bus_width)
    : name_(std::move(name)),
      clock_(clock),
      write_enable_(write_enable),
      timing_(timing),
      lanes_(bus_width == 16 ? 1 : 2) {
  const ChipGeometry* geometry = FindChipGeometry(device_id);
  if (geometry == nullptr) throw std::invalid_argument("unknown flash device id");
  geometry_ = *geometry;
  size_ = lanes_ * geometry_.size;
  block_shift_ = Log2(geometry_.block_size);
  parameter_shift_ = geometry_.parameter_blocks ? Log2(geometry_.parameter_block_size) : 0;
  window_shift_ = Log2(geometry_.write_buffer / 2);
  parameter_area_ = geometry_.parameter_block_size * geometry_.parameter_blocks;
  longest_step_ = std::max({timing_.block_erase_ns, timing_.parameter_erase_ns,
                            timing_.word_program_ns, timing_.buffer_program_ns});
  locks_.assign(2 * BlockCount(), 0);

  loaded_.assign((std::size_t{size_} + (std::size_t{1} << kLoadShift) - 1) >> kLoadShift, false);
  if (folder.empty()) {
    // A bank kept in memory only lives on large pages of the process, a
    // stretch erased when first looked at, so it costs only what a run
    // touches.
    const std::size_t huge = std::size_t{2} << 20;
    mapping_size_ = std::size_t{size_} + huge;
    void* memory =
        mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::runtime_error("no memory for flash " + name_);
    mapping_ = memory;
    bytes_ = reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(memory) + huge - 1) &
                                             ~(huge - 1));
    madvise(bytes_, size_, MADV_HUGEPAGE);
    return;
  }

  // A bank kept in a file is that file, mapped shared: every program and
  // erase reaches it the moment it happens, as it reaches the chip, so a
  // process that ends at any point (a power cut, a kill) leaves the file
  // holding what the chip would.  Host pages of a mapped file cost a fault
  // each, first for the read and again for the first store; a stretch is
  // mapped in one call when first read (Load) and made writable in one call
  // when first written (MarkWritable).
  std::filesystem::create_directories(folder);
  lock_file_ = folder / ("flash-" + name_ + ".locks");
  writable_.assign((std::size_t{size_} + (std::size_t{1} << kWritableShift) - 1) >> kWritableShift,
                   false);
  std::string error;
  fd_ = OpenErasedFile(DataFile(folder, name_), size_, &error);
  if (fd_ < 0) throw std::runtime_error(error);
  // The file is mapped at a large-page boundary, so that the host can map
  // each large page of it in one step rather than 512 small ones.
  const std::size_t huge = std::size_t{2} << 20;
  mapping_size_ = std::size_t{size_} + huge;
  void* reserved = mmap(nullptr, mapping_size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  void* memory = MAP_FAILED;
  if (reserved != MAP_FAILED) {
    void* aligned = reinterpret_cast<void*>(
        (reinterpret_cast<std::uintptr_t>(reserved) + huge - 1) & ~(huge - 1));
    memory = mmap(aligned, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd_, 0);
  }
  if (memory == MAP_FAILED) {
    if (reserved != MAP_FAILED) munmap(reserved, mapping_size_);
    const int cause = errno;
    close(fd_);
    throw std::runtime_error("cannot map the flash bank " + DataFile(folder, name_).string() +
                             ": " + std::strerror(cause));
  }
  mapping_ = reserved;
  bytes_ = static_cast<std::uint8_t*>(memory);
  madvise(bytes_, size_, MADV_HUGEPAGE);

  std::ifstream locks(lock_file_, std::ios::binary);
  if (locks) {
    std::vector<char> stored((std::istreambuf_iterator<char>(locks)), {});
    if (stored.size() == locks_.size() + 2) {
      for (std::size_t i = 0; i < locks_.size(); ++i) locks_[i] = stored[i] != 0;
      chips_[0].locked_down = stored[locks_.size()] != 0;
      chips_[1].locked_down = stored[locks_.size() + 1] != 0;
    }
  }
}

bool NorFlashBank::MakeFile(const std::filesystem::path& folder, const std::string& name,
                            std::uint16_t device_id, unsigned bus_width, std::string* error) {
  const ChipGeometry* geometry = FindChipGeometry(device_id);
  if (geometry == nullptr) {
    *error = "unknown flash device id";
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    *error = "cannot make " + folder.string() + ": " + ec.message();
    return false;
  }
  const std::uint64_t size = std::uint64_t{bus_width == 16 ? 1u : 2u} * geometry->size;
  const int fd = OpenErasedFile(DataFile(folder, name), size, error);
  if (fd < 0) return false;
  close(fd);
  return true;
}

NorFlashBank::~NorFlashBank() {
  // The written pages stay in the host's page cache, where the next process
  // to open the bank finds them; forcing them to the disk here cost seconds
  // on every exit and gained nothing a simulated terminal needs.
  if (mapping_ != nullptr) munmap(mapping_, mapping_size_);
  if (fd_ >= 0) close(fd_);
}

void NorFlashBank::PowerCut() {
  FlushErase();
  if (power_cut_) power_cut_();
  // Nothing of the terminal goes on: no destructor, no saving, no exit code.
  kill(getpid(), SIGKILL);
  std::abort();
}

bool NorFlashBank::TakePowerCutProgram(unsigned lane, std::uint32_t bus_offset, std::uint32_t span,
                                       std::uint64_t bytes, std::uint64_t* allowed) {
  for (const auto& fault : faults_) {
    if (fault.kind != FlashFault::Kind::kPowerCutProgram || (fault.lanes & (1u << lane)) == 0 ||
        !Overlaps(fault.offset, fault.length, bus_offset, span))
      continue;
    if (programmed_bytes_ + bytes <= fault.after_bytes) continue;
    *allowed = fault.after_bytes > programmed_bytes_ ? fault.after_bytes - programmed_bytes_ : 0;
    return true;
  }
  return false;
}

void NorFlashBank::SaveLocks() {
  if (lock_file_.empty()) return;
  std::ofstream out(lock_file_, std::ios::binary | std::ios::trunc);
  for (auto bit : locks_) out.put(static_cast<char>(bit));
  out.put(chips_[0].locked_down ? 1 : 0);
  out.put(chips_[1].locked_down ? 1 : 0);
}

std::uint32_t NorFlashBank::BlockCount() const {
  return geometry_.parameter_blocks + ((geometry_.size - parameter_area_) >> block_shift_);
}

std::uint32_t NorFlashBank::BlockIndex(std::uint32_t chip_byte) const {
  if (chip_byte < parameter_area_) return chip_byte >> parameter_shift_;
  return geometry_.parameter_blocks + ((chip_byte - parameter_area_) >> block_shift_);
}

std::uint32_t NorFlashBank::BlockStart(std::uint32_t block) const {
  if (block < geometry_.parameter_blocks) return block << parameter_shift_;
  return parameter_area_ + ((block - geometry_.parameter_blocks) << block_shift_);
}

std::uint32_t NorFlashBank::BlockLength(std::uint32_t block) const {
  return block < geometry_.parameter_blocks ? geometry_.parameter_block_size : geometry_.block_size;
}

std::uint16_t NorFlashBank::ChipStatus(unsigned lane) const {
  const Chip& chip = chips_[lane];
  return Busy(chip) ? static_cast<std::uint16_t>(chip.sticky & ~kStatusReady)
                    : static_cast<std::uint16_t>(chip.sticky | kStatusReady);
}

bool NorFlashBank::InReadArrayMode() const {
  return chips_[0].mode == Mode::kReadArray && chips_[1].mode == Mode::kReadArray &&
         !Busy(chips_[0]) && !Busy(chips_[1]);
}

const FlashFault* NorFlashBank::TakeFault(FlashFault::Kind kind, unsigned lane,
                                          std::uint32_t bus_offset, std::uint32_t bus_length) {
  if (faults_.empty()) return nullptr;
  for (auto& fault : faults_) {
    if (fault.kind != kind || fault.times == 0 || (fault.lanes & (1u << lane)) == 0) continue;
    if (!Overlaps(fault.offset, fault.length, bus_offset, bus_length)) continue;
    if (fault.times > 0 && kind != FlashFault::Kind::kReadFlip) --fault.times;
    return &fault;
  }
  return nullptr;
}

std::uint16_t NorFlashBank::StatusRead(Chip& chip) {
  // Nothing but time changes a busy chip, so a status poll lets three
  // quarters of what is left of the operation pass at once: a driver
  // polling for ready gets there in a few reads rather than thousands, and
  // sees ready no earlier than the chip's programmed time.  One read never
  // ends the wait (a quarter is left, many bus accesses long), so a driver
  // that does not poll for ready still finds it busy.
  const std::uint64_t now = clock_.NowNs();
  if (now >= chip.busy_until) return static_cast<std::uint16_t>(chip.sticky | kStatusReady);
  const std::uint64_t left = chip.busy_until - now;
  // A chip that never finishes gets no help: a driver's poll limit and
  // timer still bound its wait exactly as before.
  if (left > 2 * AddressSpace::kAccessNs && left <= longest_step_) clock_.Advance(left - left / 4);
  return static_cast<std::uint16_t>(chip.sticky & ~kStatusReady);
}

std::uint16_t NorFlashBank::ChipRead(unsigned lane, std::uint32_t word) {
  Chip& chip = chips_[lane];
  if (ShowsStatus(chip)) return StatusRead(chip);
  // Not busy, and in read identifier or read array mode.
  if (chip.mode == Mode::kReadId) {
    const std::uint32_t in_block = (2 * word - BlockStart(BlockIndex(2 * word))) / 2;
    if (in_block == 0) return flash_chip::kManufacturerId;
    if (in_block == 1) return geometry_.device_id;
    if (in_block == 2) return locks_[lane * BlockCount() + BlockIndex(2 * word)];
    return 0;
  }
  Load(2 * lanes_ * std::size_t{word}, 2 * lanes_ * (std::size_t{word} + 1));
  std::uint16_t value = Word(lane, word);
  if (const FlashFault* flip =
          TakeFault(FlashFault::Kind::kReadFlip, lane, 2 * lanes_ * word, 2 * lanes_))
    value ^= static_cast<std::uint16_t>(flip->xor_mask >> (16 * lane));
  return value;
}

void NorFlashBank::ChipWrite(unsigned lane, std::uint32_t word, std::uint16_t value) {
  Chip& chip = chips_[lane];
  if (Busy(chip)) {
    // A busy chip only takes clear status and read status; everything else,
    // read array included, is lost.
    if (value == flash_chip::kClearStatus) chip.sticky = 0;
    if (value == flash_chip::kReadStatus) chip.mode = Mode::kReadStatus;
    return;
  }
  const std::uint32_t chip_byte = 2 * word;
  switch (chip.mode) {
    case Mode::kEraseSetup:
      chip.mode = Mode::kReadStatus;
      if (value == flash_chip::kConfirm) {
        StartErase(lane, chip, word);
      } else {
        chip.sticky |= kImproperSequence;
        ++stats_.improper_sequences;
      }
      return;
    case Mode::kLockSetup:
      chip.mode = Mode::kReadStatus;
      if (value == flash_chip::kConfirm || value == flash_chip::kLockBlock) {
        if (value == flash_chip::kConfirm && chip.locked_down) {
          chip.sticky |= kStatusEraseError;  // clearing the lock bits failed
        } else {
          locks_[lane * BlockCount() + BlockIndex(chip_byte)] = value == flash_chip::kLockBlock;
          SaveLocks();
        }
      } else {
        chip.sticky |= kImproperSequence;
        ++stats_.improper_sequences;
      }
      return;
    case Mode::kWordProgramSetup: {
      chip.mode = Mode::kReadStatus;
      const std::pair<std::uint32_t, std::uint16_t> one{word, value};
      ProgramWords(lane, chip, {&one, 1}, false);
      return;
    }
    case Mode::kBufferCount: {
      const std::uint32_t words = std::uint32_t{value} + 1;
      if (words > geometry_.write_buffer / 2) {
        chip.sticky |= kImproperSequence;
        ++stats_.improper_sequences;
        chip.mode = Mode::kReadStatus;
        return;
      }
      chip.buffer_block = BlockIndex(chip_byte);
      chip.buffer_words = words;
      chip.buffered = 0;
      chip.buffer_bad = false;
      chip.run = false;
      chip.mode = Mode::kBufferData;
      return;
    }
    case Mode::kBufferData:
      CollectBufferData(chip, word, value);
      return;
    case Mode::kBufferConfirm:
      chip.mode = Mode::kReadStatus;
      if (value != flash_chip::kConfirm || chip.buffer_bad) {
        chip.sticky |= kImproperSequence;
        ++stats_.improper_sequences;
        return;
      }
      if (chip.run) SpellOutRun(chip, lane);
      ProgramWords(lane, chip, {chip.buffer.data(), chip.buffered}, true);
      return;
    default:
      Command(chip, value);
      return;
  }
}

void NorFlashBank::CollectBufferData(Chip& chip, std::uint32_t word, std::uint16_t value) {
  // Every word must lie in the first word's write-buffer window and block.
  const std::uint32_t window = word >> window_shift_;
  if (chip.buffered == 0) chip.buffer_window = window;
  if (window != chip.buffer_window || BlockIndex(2 * word) != chip.buffer_block)
    chip.buffer_bad = true;
  chip.buffer[chip.buffered++] = {word, value};
  if (chip.buffered == chip.buffer_words) chip.mode = Mode::kBufferConfirm;
}

void NorFlashBank::StartErase(unsigned lane, Chip& chip, std::uint32_t word) {
  const std::uint32_t block = BlockIndex(2 * word);
  const std::uint32_t start = BlockStart(block);
  const std::uint32_t length = BlockLength(block);
  if (!write_enable_.on) {
    chip.sticky |= kStatusVppError | kStatusEraseError;
    return;
  }
  if (locks_[lane * BlockCount() + block]) {
    chip.sticky |= kStatusLocked | kStatusEraseError;
    return;
  }
  ++stats_.block_erases;
  chip.busy_until = clock_.NowNs() + (length == geometry_.block_size ? timing_.block_erase_ns
                                                                     : timing_.parameter_erase_ns);
  if (TakeFault(FlashFault::Kind::kNeverReady, lane, lanes_ * start, lanes_ * length))
    chip.busy_until = std::numeric_limits<std::uint64_t>::max();
  if (TakeFault(FlashFault::Kind::kEraseError, lane, lanes_ * start, lanes_ * length)) {
    // A failing erase leaves the block half done.
    EraseWords(1u << lane, start / 2, (start + length / 2) / 2);
    chip.sticky |= kStatusEraseError;
    return;
  }
  if (TakeFault(FlashFault::Kind::kPowerCutErase, lane, lanes_ * start, lanes_ * length)) {
    EraseWords(1u << lane, start / 2, (start + length / 2) / 2);
    PowerCut();
  }
  const std::uint32_t from = start / 2, to = (start + length) / 2;
  if (!both_lanes_write_) {
    EraseWords(1u << lane, from, to);
    return;
  }
  if (pending_erase_.lanes != 0 && (pending_erase_.from != from || pending_erase_.to != to))
    FlushErase();
  pending_erase_ = {pending_erase_.lanes | (1u << lane), from, to};
}

void NorFlashBank::FlushErase() {
  if (pending_erase_.lanes == 0) return;
  EraseWords(pending_erase_.lanes, pending_erase_.from, pending_erase_.to);
  pending_erase_.lanes = 0;
}

void NorFlashBank::LoadSlow(std::size_t from, std::size_t to) const {
  const std::size_t last = std::min(loaded_.size() - 1, (to - 1) >> kLoadShift);
  for (std::size_t unit = from >> kLoadShift; unit <= last; ++unit) {
    if (loaded_[unit]) continue;
    std::size_t at = unit << kLoadShift;
    const std::size_t stop = std::min<std::size_t>(at + (std::size_t{1} << kLoadShift), size_);
    if (fd_ < 0) {
      std::memset(bytes_ + at, 0xFF, stop - at);  // a new chip is erased
    } else {
      Populate(bytes_ + at, stop - at, false);
    }
    loaded_[unit] = true;
  }
}

void NorFlashBank::MarkWritableSlow(std::size_t from, std::size_t to) {
  const std::size_t last = std::min(writable_.size() - 1, (to - 1) >> kWritableShift);
  for (std::size_t unit = from >> kWritableShift; unit <= last; ++unit) {
    if (writable_[unit]) continue;
    const std::size_t at = unit << kWritableShift;
    Populate(bytes_ + at, std::min<std::size_t>(std::size_t{1} << kWritableShift, size_ - at),
             true);
    writable_[unit] = true;
  }
}

void NorFlashBank::EraseWords(unsigned lanes, std::uint32_t from, std::uint32_t to) {
  // A block that is erased already (most of a new chip) is read and left
  // alone, so its pages of the bank file are never written again.
  // Eight bytes at a time: two bus words of a 32-bit bank (the halves of
  // the chips in `lanes` set), four words of a 16-bit one.
  std::uint64_t mask = 0;
  if (lanes_ == 1) {
    mask = ~std::uint64_t{0};
  } else {
    if ((lanes & 1) != 0) mask |= std::uint64_t{0x0000FFFF0000FFFF};
    if ((lanes & 2) != 0) mask |= std::uint64_t{0xFFFF0000FFFF0000};
  }
  const std::size_t range_end = 2 * lanes_ * std::size_t{to};  // of what may be stored
  Load(2 * lanes_ * std::size_t{from}, range_end);
  auto one_word = [&](std::uint32_t w) {
    for (unsigned lane = 0; lane < lanes_; ++lane) {
      if ((lanes & (1u << lane)) == 0) continue;
      std::uint16_t& stored = Word(lane, w);
      if (stored != 0xFFFF) {
        MarkWritable(2 * lanes_ * std::size_t{w}, range_end);
        stored = 0xFFFF;
      }
    }
  };
  const std::uint32_t per_chunk = lanes_ == 1 ? 4 : 2;
  std::uint32_t w = from;
  for (; w < to && (2 * lanes_ * std::size_t{w}) % 8 != 0; ++w) one_word(w);
  if (mask == ~std::uint64_t{0}) {
    // Every chip of the bus word: what is erased already is only read, 64
    // bytes at a time, and from the first byte that is not everything up to
    // the end is set in one fill (a block being erased again is seldom
    // erased in part).
    const std::uint32_t body_end = w + (to - w) / per_chunk * per_chunk;
    const std::size_t line = 8 * per_chunk;  // words in 64 bytes
    for (; body_end - w >= line; w += static_cast<std::uint32_t>(line)) {
      const std::uint8_t* at = bytes_ + 2 * lanes_ * std::size_t{w};
      std::uint64_t all = ~std::uint64_t{0};
      for (unsigned i = 0; i < 8; ++i) {
        std::uint64_t chunk;
        std::memcpy(&chunk, at + 8 * i, 8);
        all &= chunk;
      }
      if (all != ~std::uint64_t{0}) break;
    }
    if (w < body_end) {
      const std::size_t start = 2 * lanes_ * std::size_t{w};
      const std::size_t stop = 2 * lanes_ * std::size_t{body_end};
      MarkWritable(start, stop);
      std::memset(bytes_ + start, 0xFF, stop - start);
      w = body_end;
    }
  }
  for (; to - w >= per_chunk; w += per_chunk) {
    std::uint8_t* at = bytes_ + 2 * lanes_ * std::size_t{w};
    std::uint64_t chunk;
    std::memcpy(&chunk, at, 8);
    if ((chunk & mask) != mask) {
      MarkWritable(static_cast<std::size_t>(at - bytes_), range_end);
      chunk |= mask;
      std::memcpy(at, &chunk, 8);
    }
  }
  for (; w < to; ++w) one_word(w);
}

void NorFlashBank::ProgramWords(unsigned lane, Chip& chip,
                                std::span<const std::pair<std::uint32_t, std::uint16_t>> words,
                                bool buffered) {
  if (!write_enable_.on) {
    chip.sticky |= kStatusVppError | kStatusProgramError;
    return;
  }
  const std::uint32_t block = BlockIndex(2 * words.front().first);
  if (locks_[lane * BlockCount() + block]) {
    chip.sticky |= kStatusLocked | kStatusProgramError;
    return;
  }
  buffered ? ++stats_.buffer_programs : ++stats_.word_programs;
  chip.busy_until =
      clock_.NowNs() + (buffered ? timing_.buffer_program_ns : timing_.word_program_ns);
  const std::uint32_t first = 2 * lanes_ * words.front().first;
  const std::uint32_t span = 2 * lanes_ * (words.back().first - words.front().first + 1);
  if (TakeFault(FlashFault::Kind::kNeverReady, lane, first, span))
    chip.busy_until = std::numeric_limits<std::uint64_t>::max();
  if (TakeFault(FlashFault::Kind::kProgramError, lane, first, span)) {
    chip.sticky |= kStatusProgramError;
    return;
  }
  Load(first, std::size_t{first} + span);
  MarkWritable(first, std::size_t{first} + span);
  std::uint64_t allowed = 0;
  if (!faults_.empty() && TakePowerCutProgram(lane, first, span, 2 * words.size(), &allowed)) {
    for (std::size_t i = 0; i < allowed / 2 && i < words.size(); ++i)
      Word(lane, words[i].first) &= words[i].second;
    PowerCut();
  }
  programmed_bytes_ += 2 * words.size();
  for (const auto& [word, value] : words) Word(lane, word) &= value;  // only clears bits
}

void NorFlashBank::SpellOutRun(Chip& chip, unsigned lane) {
  for (std::uint32_t i = 0; i < chip.buffered; ++i)
    chip.buffer[i] = {run_first_ + i, static_cast<std::uint16_t>(run_words_[i] >> (16 * lane))};
  chip.run = false;
}

bool NorFlashBank::StartBothPrograms(std::uint32_t first_word, std::uint32_t count,
                                     std::size_t from, std::size_t to) {
  const std::uint32_t block = BlockIndex(2 * first_word);
  if (locks_[block] || locks_[BlockCount() + block]) return false;
  for (Chip& chip : chips_) {
    chip.mode = Mode::kReadStatus;
    ++stats_.buffer_programs;
    chip.busy_until = clock_.NowNs() + timing_.buffer_program_ns;
  }
  programmed_bytes_ += 4 * std::uint64_t{count};
  Load(from, to);
  MarkWritable(from, to);
  return true;
}

bool NorFlashBank::ProgramBothBuffers() {
  // Exactly what the confirm does reaching chip 0 and then chip 1, when it
  // starts the same buffered program in both with nothing that could stop
  // either part way: no fault armed, write enable on, neither block locked.
  Chip& low = chips_[0];
  Chip& high = chips_[1];
  if (!faults_.empty() || !write_enable_.on) return false;
  for (const Chip& chip : chips_)
    if (chip.mode != Mode::kBufferConfirm || chip.buffer_bad || Busy(chip)) return false;
  const std::uint32_t count = low.buffered;
  if (high.buffered != count) return false;
  if (low.run && high.run) {
    const std::size_t from = 4 * std::size_t{run_first_}, to = from + 4 * std::size_t{count};
    if (!StartBothPrograms(run_first_, count, from, to)) return false;
    // Programming only clears bits.
    std::uint8_t* at = bytes_ + from;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t stored;
      std::memcpy(&stored, at + 4 * i, 4);
      stored &= run_words_[i];
      std::memcpy(at + 4 * i, &stored, 4);
    }
    return true;
  }
  if (low.run) SpellOutRun(low, 0);
  if (high.run) SpellOutRun(high, 1);
  std::uint32_t lowest = low.buffer[0].first, highest = lowest;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t word = low.buffer[i].first;
    if (high.buffer[i].first != word) return false;
    lowest = std::min(lowest, word);
    highest = std::max(highest, word);
  }
  const std::size_t from = 4 * std::size_t{lowest}, to = 4 * (std::size_t{highest} + 1);
  if (!StartBothPrograms(low.buffer[0].first, count, from, to)) return false;
  // Each bus word stored once with both chips' halves; programming only
  // clears bits.
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t* at = bytes_ + 4 * std::size_t{low.buffer[i].first};
    std::uint32_t stored;
    std::memcpy(&stored, at, 4);
    stored &= std::uint32_t{low.buffer[i].second} | (std::uint32_t{high.buffer[i].second} << 16);
    std::memcpy(at, &stored, 4);
  }
  return true;
}

std::uint32_t NorFlashBank::Read(std::uint32_t offset, unsigned width) {
  // The array as stored, straight from the bus image, when every chip the
  // access reaches would show exactly that; everything else (status,
  // identifiers, a busy chip, an armed fault) goes through the chips.
  const unsigned lane = lanes_ == 2 ? (offset >> 1) & 1 : 0;
  if (PlainArrayRead(lane) && (width != 4 || lanes_ == 1 || PlainArrayRead(lane ^ 1))) {
    Load(offset, std::size_t{offset} + width);
    if (width == 1) return bytes_[offset];
    const std::uint32_t at = width == 4 && lanes_ == 2 ? offset & ~3u : offset & ~1u;
    if (width == 2) {
      std::uint16_t half;
      std::memcpy(&half, bytes_ + at, 2);
      return half;
    }
    std::uint32_t whole;
    std::memcpy(&whole, bytes_ + at, 4);
    return whole;
  }
  if (lanes_ == 1) {
    // One chip on a 16-bit bus: a 32-bit access takes two bus cycles.
    const std::uint32_t word = offset / 2;
    if (width == 4) {
      const std::uint16_t low = ChipRead(0, word);
      return low | (std::uint32_t{ChipRead(0, word + 1)} << 16);
    }
    const std::uint16_t half = ChipRead(0, word);
    if (width == 2) return half;
    return (offset % 2) ? (half >> 8) : (half & 0xFF);
  }
  const std::uint32_t word = offset / 4;
  if (width == 4) {
    // Chip 0 first, then chip 1: a poll of a busy chip moves the clock.
    if (ShowsStatus(chips_[0]) && ShowsStatus(chips_[1])) {
      // The usual status poll of both chips.
      const std::uint16_t low = StatusRead(chips_[0]);
      return low | (std::uint32_t{StatusRead(chips_[1])} << 16);
    }
    const std::uint16_t low = ChipRead(0, word);
    return low | (std::uint32_t{ChipRead(1, word)} << 16);
  }
  const std::uint16_t half = ChipRead(lane, word);
  if (width == 2) return half;
  return (offset % 2) ? (half >> 8) : (half & 0xFF);
}

void NorFlashBank::Write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  // A driver writes its commands to where it is about to program, a few
  // accesses ahead of the data: the stored bytes there (as far as one
  // buffered program reaches) are fetched into the cache now rather than
  // when the program stores to them.
  __builtin_prefetch(bytes_ + offset, 1);
  __builtin_prefetch(bytes_ + std::min(offset + 64, size_ - 1), 1);
  // The same command to both chips, idle in a read mode, changes each the
  // same way whatever the address: the usual command write, taken here
  // without the rest.  Like every shortcut here, only with no fault armed,
  // so that a bank with one takes the general path throughout.  (A confirm
  // that starts both chips' buffered program finds them in another mode.)
  if (lanes_ == 2 && width == 4 && (value >> 16) == (value & 0xFFFF) && BothIdleInReadMode()) {
    for (Chip& chip : chips_) Command(chip, static_cast<std::uint16_t>(value));
    return;
  }
  WriteGeneral(offset, width, value);
}

void NorFlashBank::WriteGeneral(std::uint32_t offset, unsigned width, std::uint32_t value) {
  if (lanes_ == 1) {
    const std::uint32_t word = offset / 2;
    if (width == 4) {
      ChipWrite(0, word, static_cast<std::uint16_t>(value));
      ChipWrite(0, word + 1, static_cast<std::uint16_t>(value >> 16));
      return;
    }
    ChipWrite(0, word, static_cast<std::uint16_t>(value & (width == 2 ? 0xFFFFu : 0xFFu)));
    return;
  }
  const std::uint32_t word = offset / 4;
  if (width == 4) {
    if (value == flash_chip::kConfirm * 0x10001u && ProgramBothBuffers()) return;
    both_lanes_write_ = true;
    ChipWrite(0, word, static_cast<std::uint16_t>(value));
    ChipWrite(1, word, static_cast<std::uint16_t>(value >> 16));
    both_lanes_write_ = false;
    FlushErase();
    return;
  }
  // A narrower write reaches only the chip on its lane; a byte write puts the
  // byte on the chip's low data lines.
  ChipWrite((offset % 4) / 2, word,
            static_cast<std::uint16_t>(value & (width == 2 ? 0xFFFFu : 0xFFu)));
}

bool NorFlashBank::WriteBurst32(std::uint32_t offset, const std::uint32_t* words,
                                std::uint32_t count) {
  // Each word would reach both chips in their buffer-data state, which
  // nothing but time-independent collection happens in; a chip that is busy
  // now, or a burst that runs past either buffer's count, goes word by word.
  if (lanes_ != 2 || (offset & 3) != 0) return false;
  for (const Chip& chip : chips_)
    if (chip.mode != Mode::kBufferData || Busy(chip) || chip.buffer_words - chip.buffered < count)
      return false;
  const std::uint32_t first = offset / 4;
  // Words that all lie in one write-buffer window and block (windows never
  // cross blocks) go in as a run, each chip's first word deciding what its
  // window is; anything else word by word.
  const std::uint32_t window = first >> window_shift_;
  bool run = count > 0 && (first + count - 1) >> window_shift_ == window;
  for (const Chip& chip : chips_)
    run = run && (chip.buffered == 0
                      ? BlockIndex(2 * first) == chip.buffer_block
                      : window == chip.buffer_window && BlockIndex(2 * first) == chip.buffer_block);
  if (run && count == chips_[0].buffer_words && count == chips_[1].buffer_words &&
      chips_[0].buffered == 0 && chips_[1].buffered == 0) {
    // The whole of both buffers: kept as the bus words they came in.
    run_first_ = first;
    std::memcpy(run_words_.data(), words, 4 * std::size_t{count});
    for (Chip& chip : chips_) {
      chip.buffer_window = window;
      chip.buffered = count;
      chip.run = true;
      chip.mode = Mode::kBufferConfirm;
    }
    return true;
  }
  if (run) {
    for (unsigned lane = 0; lane < 2; ++lane) {
      Chip& chip = chips_[lane];
      if (chip.buffered == 0) chip.buffer_window = window;
      for (std::uint32_t i = 0; i < count; ++i)
        chip.buffer[chip.buffered + i] = {first + i,
                                          static_cast<std::uint16_t>(words[i] >> (16 * lane))};
      chip.buffered += count;
      if (chip.buffered == chip.buffer_words) chip.mode = Mode::kBufferConfirm;
    }
    return true;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    CollectBufferData(chips_[0], first + i, static_cast<std::uint16_t>(words[i]));
    CollectBufferData(chips_[1], first + i, static_cast<std::uint16_t>(words[i] >> 16));
  }
  return true;
}

bool NorFlashBank::CompareBurst32(std::uint32_t offset, const std::uint8_t* expected,
                                  std::uint32_t count, std::uint32_t* matched) {
  // Array reads of chips neither busy nor faulted show the stored bytes and
  // change nothing, so later reads of the burst would show them too.
  if ((offset & 3) != 0 || !PlainArrayRead(0) || (lanes_ == 2 && !PlainArrayRead(1))) return false;
  const std::size_t bytes = std::size_t{4} * count;
  Load(offset, offset + bytes);
  const std::uint8_t* stored = bytes_ + offset;
  if (std::memcmp(stored, expected, bytes) == 0) {
    *matched = count;
    return true;
  }
  std::uint32_t i = 0;
  while (i < count && std::memcmp(stored + 4 * i, expected + 4 * i, 4) == 0) ++i;
  *matched = i;
  return true;
}

bool NorFlashBank::ReadBurst32(std::uint32_t offset, std::uint8_t* into, std::uint32_t count) {
  // As CompareBurst32: array reads that change nothing, word for word.
  if ((offset & 3) != 0 || !PlainArrayRead(0) || (lanes_ == 2 && !PlainArrayRead(1))) return false;
  const std::size_t bytes = std::size_t{4} * count;
  Load(offset, offset + bytes);
  std::memcpy(into, bytes_ + offset, bytes);
  return true;
}

void NorFlashBank::Fill(std::uint32_t offset, std::span<const std::uint8_t> data) {
  if (std::uint64_t{offset} + data.size() > size_) throw std::out_of_range("fill past the flash");
  Load(offset, std::size_t{offset} + data.size());
  MarkWritable(offset, std::size_t{offset} + data.size());
  std::memcpy(bytes_ + offset, data.data(), data.size());
}

void NorFlashBank::Erase() {
  loaded_.assign(loaded_.size(), true);  // every byte is set below
  MarkWritable(0, size_);
  std::memset(bytes_, 0xFF, size_);
}

void NorFlashBank::LockBlock(unsigned lane, std::uint32_t bus_offset, bool locked) {
  locks_.at(lane * BlockCount() + BlockIndex(bus_offset / lanes_)) = locked;
  SaveLocks();
}

bool NorFlashBank::IsBlockLocked(unsigned lane, std::uint32_t bus_offset) const {
  return locks_.at(lane * BlockCount() + BlockIndex(bus_offset / lanes_)) != 0;
}

void NorFlashBank::LockDown(unsigned lane, bool locked_down) {
  chips_[lane].locked_down = locked_down;
  SaveLocks();
}

void NorFlashBank::LockAll(unsigned lane) {
  for (std::uint32_t b = 0; b < BlockCount(); ++b) locks_[lane * BlockCount() + b] = 1;
  SaveLocks();
}

}  // namespace platform::device::hardware
