/*
 * Keeps the terminal's one panel in a file mapped shared by every process, with a header of 64-bit
 * words ahead of the pixels, and falls back to this process's memory whenever the file cannot be
 * opened, checked, made or mapped. Open takes the lock, checks that the name still leads to the
 * open file, and either accepts the file through Sound, which repairs numbers that cannot be, or
 * replaces it whole through MakeAnew. Both paths end in Map, which points the header words and the
 * frame buffer at the mapping. From then on the header words are read and written atomically, the
 * lock orders pictures, and Hold, Release and Held mark which process owns the display.
 */
#include "platform/device/hardware/shared_panel.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

namespace platform::device::hardware {

namespace {

// Compared with the header's first eight bytes in Sound, and written there by MakeAnew.
constexpr char kMagic[8] = {'R', 'L', 'P', 'A', 'N', 'E', 'L', '1'};
// The header's 64-bit words.
constexpr std::size_t kLastPicture = 3;
// Word indices times eight give the byte offsets the header layout names, e.g. 3 * 8 = 24 for the
// last picture.
constexpr std::size_t kShownPicture = 4;
constexpr std::size_t kHolder = 5;
// A picture count this high was never reached by taking pictures: the
// header was written by something else.
constexpr std::uint64_t kMostPictures = std::uint64_t{1} << 62;

// Reads errno at the call, so it must come before any other call that can change errno.
std::string Errno() { return std::strerror(errno); }

// Goes through memcpy so that the header is read without an aligned load; the value is in this
// machine's byte order, as Put32 wrote it.
std::uint32_t Read32(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

void Put32(std::uint8_t* at, std::uint32_t value) { std::memcpy(at, &value, 4); }

// True only when the descriptor and the name lead to the same device and inode; a rename by
// another process's MakeAnew makes the two differ.
bool SameFile(int fd, const std::filesystem::path& path) {
  struct stat open_one {};
  struct stat named {};
  return ::fstat(fd, &open_one) == 0 && ::stat(path.c_str(), &named) == 0 &&
         open_one.st_dev == named.st_dev && open_one.st_ino == named.st_ino;
}

}  // namespace

SharedPanel::SharedPanel(std::filesystem::path file, std::uint32_t width, std::uint32_t height,
                         PixelLayout layout, Report report, std::span<const std::uint8_t> seed)
    : file_(std::move(file)),
      width_(width),
      height_(height),
      layout_(layout),
      report_(std::move(report)) {
  Open(seed);
}

SharedPanel::SharedPanel(std::uint32_t width, std::uint32_t height, PixelLayout layout)
    : width_(width), height_(height), layout_(layout) {
  UsePrivateMemory();
}

SharedPanel::~SharedPanel() {
  // Release writes the holder word through words_, so it must run while the mapping is still
  // there.
  Release();
  // The frame buffer views the mapped pixels, so it goes before the mapping is unmapped.
  frame_.reset();
  if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
  if (fd_ >= 0) ::close(fd_);
}

void SharedPanel::SetReport(Report report) {
  report_ = std::move(report);
  // The list is moved out first, so the replayed problems are not appended to it again; with an
  // empty report they go to the standard error and back into the list.
  for (const std::string& problem : std::exchange(problems_, {})) Problem(problem);
}

void SharedPanel::Problem(const std::string& what) {
  if (report_) {
    report_(what);
    return;
  }
  // With no report function, a problem is kept so that SetReport can tell it later.
  std::fprintf(stderr, "panel: %s\n", what.c_str());
  problems_.push_back(what);
}

void SharedPanel::Open(std::span<const std::uint8_t> seed) {
  // Another process may make the file anew while this one opens it: the
  // file is looked at under the lock, and opened again when the name has
  // moved on to a new file meanwhile.
  std::error_code error;
  std::filesystem::create_directories(file_.parent_path(), error);
  // The file is opened up to four times; each attempt whose file was replaced meanwhile starts
  // again on the new one.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      Problem(file_.string() + " cannot be opened (" + Errno() +
              "): the panel is kept in this process only, and screen.png shows only its writes");
      UsePrivateMemory();
      return;
    }
    const bool locked = Lock();
    if (!locked)
      Problem(file_.string() + ": another writer held the panel's lock for over " +
              std::to_string(kLockWait.count()) + " ms; the panel is opened without it");
    // The check is made only under the lock: without the lock the file is used as it was opened.
    if (locked && !SameFile(fd_, file_)) {
      Unlock();
      continue;
    }
    std::string why;
    // MakeAnew runs only when Sound fails; an empty file leaves why empty, so a new panel is made
    // without a report.
    bool ok = Sound(&why) || MakeAnew(seed, why);
    if (locked) Unlock();
    if (!ok) UsePrivateMemory();
    return;
  }
  Problem(file_.string() + " kept changing while it was opened: the panel is kept in this process");
  UsePrivateMemory();
}

bool SharedPanel::Sound(std::string* why) {
  // Two bytes a pixel: a 320 x 240 panel needs 153600 bytes, so its file must be 64 + 153600 =
  // 153664 bytes.
  const std::size_t pixels = std::size_t{width_} * height_ * 2;
  struct stat status {};
  if (::fstat(fd_, &status) != 0) {
    *why = "cannot be read (" + Errno() + ")";
    return false;
  }
  if (status.st_size == 0) return false;  // new: nothing to report
  if (static_cast<std::size_t>(status.st_size) != kHeaderSize + pixels) {
    *why = "is " + std::to_string(status.st_size) + " bytes, not a panel of " +
           std::to_string(width_) + " x " + std::to_string(height_);
    return false;
  }
  std::uint8_t header[kHeaderSize];
  if (::pread(fd_, header, kHeaderSize, 0) != static_cast<ssize_t>(kHeaderSize)) {
    *why = "cannot be read (" + Errno() + ")";
    return false;
  }
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) {
    *why = "does not start with a panel's header";
    return false;
  }
  // The layout is taken from the file rather than from the caller, so every process uses the one
  // the file was made with.
  const std::uint32_t layout = Read32(header + 16);
  if (Read32(header + 8) != width_ || Read32(header + 12) != height_ ||
      Read32(header + 20) != kHeaderSize ||
      layout > static_cast<std::uint32_t>(PixelLayout::kByteColumns)) {
    *why = "holds a header of another panel";
    return false;
  }
  layout_ = static_cast<PixelLayout>(layout);
  if (!Map()) {
    *why = "cannot be mapped (" + Errno() + ")";
    return false;
  }
  // Numbers that cannot be would keep every new picture out of screen.png.
  const std::uint64_t last = LastPicture();
  const std::uint64_t shown = Shown();
  // The count is reset before it gets near the end of its range, so that NextPicture never wraps
  // to a number below the one shown.
  if (last >= kMostPictures) {
    Problem(file_.string() + ": the picture count " + std::to_string(last) +
            " cannot be; counted again from 0");
    SetWord(kLastPicture, 0);
    SetWord(kShownPicture, 0);
  } else if (shown > last) {
    Problem(file_.string() + ": screen.png is said to show picture " + std::to_string(shown) +
            ", above the last one taken (" + std::to_string(last) + "); the next one replaces it");
    SetWord(kShownPicture, 0);
  }
  const std::uint64_t holder = Word(kHolder);
  // A holder above this is reset here so that Held never passes it to kill as a process.
  if (holder > 0x7FFFFFFF) {
    Problem(file_.string() + ": the display is said to be held by process " +
            std::to_string(holder) + ", which cannot be; taken as free");
    SetWord(kHolder, 0);
  }
  return true;
}

bool SharedPanel::MakeAnew(std::span<const std::uint8_t> seed, const std::string& why) {
  if (!why.empty()) Problem(file_.string() + " " + why + ": made anew");
  const std::size_t pixels = std::size_t{width_} * height_ * 2;
  std::vector<std::uint8_t> bytes(kHeaderSize + pixels, 0);
  std::memcpy(bytes.data(), kMagic, sizeof kMagic);
  Put32(bytes.data() + 8, width_);
  Put32(bytes.data() + 12, height_);
  Put32(bytes.data() + 16, static_cast<std::uint32_t>(layout_));
  Put32(bytes.data() + 20, kHeaderSize);
  // A seed of any other size is ignored and the pixels stay black.
  if (seed.size() == pixels) std::copy(seed.begin(), seed.end(), bytes.begin() + kHeaderSize);
  // Written aside and put in place whole: a process that has the old file
  // mapped keeps it, none sees half a panel.
  const std::filesystem::path aside =
      file_.parent_path() / ("." + file_.filename().string() + "." + std::to_string(::getpid()));
  const int out = ::open(aside.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = out >= 0;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(out, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes ends the loop as a failure rather than looping for ever.
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  if (ok) ok = ::rename(aside.c_str(), file_.c_str()) == 0;
  if (!ok) {
    Problem(file_.string() + " cannot be made (" + Errno() +
            "): the panel is kept in this process only, and screen.png shows only its writes");
    if (out >= 0) ::close(out);
    ::unlink(aside.c_str());
    return false;
  }
  // The lock stays on the old file until this one is closed; the new one
  // is sound as written.
  ::close(fd_);
  // On success the new file's descriptor replaces the old one, which Map then maps.
  fd_ = out;
  if (!Map()) {
    Problem(file_.string() + " cannot be mapped (" + Errno() +
            "): the panel is kept in this process only");
    return false;
  }
  return true;
}

bool SharedPanel::Map() {
  const std::size_t size = kHeaderSize + std::size_t{width_} * height_ * 2;
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (mapped == MAP_FAILED) return false;
  mapping_ = static_cast<std::uint8_t*>(mapped);
  mapping_size_ = size;
  // The mapping starts on a page boundary and the words lie at multiples of eight, so the atomic
  // accesses to them are aligned.
  words_ = reinterpret_cast<std::uint64_t*>(mapping_);
  frame_ = std::make_unique<FrameBuffer>(
      width_, height_, layout_,
      std::span<std::uint8_t>(mapping_ + kHeaderSize, size - kHeaderSize));
  return true;
}

void SharedPanel::UsePrivateMemory() {
  if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
  mapping_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Pointing words_ back at the object's own array makes shared() false.
  words_ = own_words_;
  frame_ = std::make_unique<FrameBuffer>(width_, height_, layout_);
}

std::uint64_t SharedPanel::Word(std::size_t index) const {
  // An atomic access on the mapped word, so that another process writing it at the same time never
  // yields half of one value.
  return std::atomic_ref<std::uint64_t>(words_[index]).load(std::memory_order_acquire);
}

void SharedPanel::SetWord(std::size_t index, std::uint64_t value) {
  std::atomic_ref<std::uint64_t>(words_[index]).store(value, std::memory_order_release);
}

bool SharedPanel::Lock(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // A mutex tried every millisecond, so that the same deadline bounds this wait and the wait for
  // the file lock.
  while (!mutex_.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (fd_ < 0) return true;
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      // On failure the mutex is given back, so a false result leaves the caller holding neither
      // lock.
      mutex_.unlock();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void SharedPanel::Unlock() {
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  mutex_.unlock();
}

std::uint64_t SharedPanel::NextPicture() {
  // fetch_add returns the old count: with 7 stored, 8 is stored and 8 is returned.
  return std::atomic_ref<std::uint64_t>(words_[kLastPicture])
             .fetch_add(1, std::memory_order_acq_rel) +
         1;
}

std::uint64_t SharedPanel::Shown() const { return Word(kShownPicture); }
void SharedPanel::SetShown(std::uint64_t picture) { SetWord(kShownPicture, picture); }
std::uint64_t SharedPanel::LastPicture() const { return Word(kLastPicture); }

void SharedPanel::Hold() {
  if (holding_) return;
  // Taken under the lock, so that the window system, which draws under it,
  // never draws over the first frame.
  const bool locked = Lock();
  if (!locked)
    Problem("the panel's lock was held for over " + std::to_string(kLockWait.count()) +
            " ms: the display is taken without it");
  // holding_ is set after the word is written, so Release finds a holder word to clear.
  SetWord(kHolder, static_cast<std::uint64_t>(::getpid()));
  holding_ = true;
  if (locked) Unlock();
}

void SharedPanel::Release() {
  if (!holding_.exchange(false)) return;
  std::uint64_t mine = static_cast<std::uint64_t>(::getpid());
  // The word is cleared only while it still names this process; a hold taken since by another
  // process is left alone.
  std::atomic_ref<std::uint64_t>(words_[kHolder]).compare_exchange_strong(mine, 0);
}

bool SharedPanel::Held() const {
  const std::uint64_t holder = Word(kHolder);
  if (holder == 0) return false;
  if (holder == static_cast<std::uint64_t>(::getpid())) return true;
  // EPERM means the process exists but may not be signalled, so its hold still counts; any other
  // failure means it is gone.
  return ::kill(static_cast<pid_t>(holder), 0) == 0 || errno == EPERM;
}

}  // namespace platform::device::hardware
