#include "platform/device/hardware/screen_saver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace platform::device::hardware {

namespace {

bool WriteWhole(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return std::fclose(out) == 0 && written;
}

}  // namespace

ScreenSaver::ScreenSaver(std::filesystem::path png, std::uint32_t width, std::uint32_t height,
                         PixelLayout layout, Draw draw)
    : png_(std::move(png)),
      order_(png_.parent_path() / ("." + png_.filename().string() + ".order")),
      draw_(std::move(draw)),
      panel_(width, height, layout) {
  thread_ = std::thread([this] { Run(); });
}

ScreenSaver::~ScreenSaver() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;  // the thread saves what is left, then ends
  }
  wake_.notify_all();
  thread_.join();
}

ScreenSaver::Order::Order(const std::filesystem::path& file) : words_(own_) {
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return;
  struct stat status {};
  constexpr off_t kSize = 2 * sizeof(std::uint64_t);
  // Growing a new file is safe against another saver doing the same: both
  // leave two zero words.
  if (::fstat(fd_, &status) != 0 || (status.st_size < kSize && ::ftruncate(fd_, kSize) != 0)) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  void* mapped = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (mapped == MAP_FAILED) return;  // the saver's own counter; the lock still works
  words_ = static_cast<std::uint64_t*>(mapped);
}

ScreenSaver::Order::~Order() {
  if (words_ != own_) ::munmap(words_, 2 * sizeof(std::uint64_t));
  if (fd_ >= 0) ::close(fd_);
}

bool ScreenSaver::Order::Lock() { return fd_ < 0 || ::flock(fd_, LOCK_EX) == 0; }

void ScreenSaver::Order::Unlock() {
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

void ScreenSaver::TakeTurn() {
  const std::uint64_t generation = order_.Next();
  // Two threads of this writer may take turns at once: the later one counts.
  std::uint64_t last = last_.load(std::memory_order_relaxed);
  while (last < generation && !last_.compare_exchange_weak(last, generation)) {
  }
}

void ScreenSaver::Wake() {
  if (!idle_.exchange(false)) return;
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  wake_.notify_all();
}

bool ScreenSaver::Request(bool force) {
  std::unique_lock lock(mutex_);
  const std::uint64_t mine = ++requested_;
  forced_ = forced_ || force;
  wake_.notify_all();
  served_wake_.wait(lock, [&] { return served_ >= mine; });
  return served_ok_;
}

void ScreenSaver::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return pending_ || requested_ > served_ || stop_; });
    // The rest of a burst joins this picture, unless someone waits for it.
    wake_.wait_for(lock, kSettle, [this] { return requested_ > served_ || stop_; });
    const std::uint64_t serving = requested_;
    const bool stopping = stop_;
    const bool forced = std::exchange(forced_, false);
    const bool unsaved = pending_ || !idle_;
    pending_ = false;
    idle_ = true;  // a change from here on makes another picture
    lock.unlock();
    // A forced picture shows the screen as the latest one.
    if (forced) TakeTurn();
    const bool ok = unsaved || forced ? Save() : true;
    lock.lock();
    if (serving > served_) {
      served_ = serving;
      served_ok_ = ok;
      served_wake_.notify_all();
    }
    if (stopping) return;
  }
}

bool ScreenSaver::Save() {
  // Taken before drawing: a change made while the picture is drawn makes
  // another picture, with a later generation.
  const std::uint64_t generation = last_.load(std::memory_order_acquire);
  draw_(panel_);
  const std::vector<std::uint8_t> picture = panel_.EncodePng(encoder_);
  if (!order_.Lock()) return false;
  struct Unlock {
    Order& order;
    ~Unlock() { order.Unlock(); }
  } unlock{order_};
  // A later screen is in the file already.
  std::error_code error;
  if (order_.Shown() > generation && std::filesystem::exists(png_, error)) return true;
  const std::filesystem::path aside =
      png_.parent_path() / ("." + png_.filename().string() + ".new");
  if (!WriteWhole(aside, picture) || (std::filesystem::rename(aside, png_, error), error)) {
    std::filesystem::remove(aside, error);
    return false;
  }
  order_.SetShown(generation);
  return true;
}

std::unique_ptr<ScreenSaver> WatchPanel(FrameBuffer& panel, std::filesystem::path png) {
  auto saver =
      std::make_unique<ScreenSaver>(std::move(png), panel.width(), panel.height(), panel.layout(),
                                    [&panel](FrameBuffer& copy) { panel.SnapshotInto(copy); });
  panel.SetSaver(saver.get());
  return saver;
}

}  // namespace platform::device::hardware
