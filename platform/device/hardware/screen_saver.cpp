#include "platform/device/hardware/screen_saver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace platform::device::hardware {

namespace {

using Stamp = std::chrono::steady_clock::time_point;

std::int64_t Nanoseconds(Stamp stamp) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(stamp.time_since_epoch()).count();
}

// The lock on the time of the change the picture shows, for as long as it
// lives.
class ShownLock {
 public:
  explicit ShownLock(const std::filesystem::path& file)
      : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ShownLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  ShownLock(const ShownLock&) = delete;
  ShownLock& operator=(const ShownLock&) = delete;

  bool locked() const { return fd_ >= 0; }
  // The time the picture shows; 0 when none was kept.
  std::int64_t Read() const {
    std::int64_t shown = 0;
    return ::pread(fd_, &shown, sizeof shown, 0) == sizeof shown ? shown : 0;
  }
  bool Write(std::int64_t shown) const {
    return ::pwrite(fd_, &shown, sizeof shown, 0) == sizeof shown;
  }

 private:
  int fd_;
};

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
      shown_file_(png_.parent_path() / ("." + png_.filename().string() + ".shown")),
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

void ScreenSaver::Wake() {
  if (!idle_.exchange(false)) return;
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
    changed_at_ = std::chrono::steady_clock::now();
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
    // A change still telling the saver about itself is as new as now.
    const bool unsaved = pending_ || !idle_;
    const Stamp shown = pending_ && !forced ? changed_at_ : std::chrono::steady_clock::now();
    pending_ = false;
    idle_ = true;  // a change from here on makes another picture
    lock.unlock();
    const bool ok = unsaved || forced ? Save(shown) : true;
    lock.lock();
    if (serving > served_) {
      served_ = serving;
      served_ok_ = ok;
      served_wake_.notify_all();
    }
    if (stopping) return;
  }
}

bool ScreenSaver::Save(Stamp shown) {
  draw_(panel_);
  const std::vector<std::uint8_t> picture = panel_.EncodePng(encoder_);
  const ShownLock lock(shown_file_);
  if (!lock.locked()) return false;
  // A later screen is in the file already.  (A time ahead of the clock was
  // kept before the host last started: it says nothing.)
  const std::int64_t kept = lock.Read();
  if (kept > Nanoseconds(shown) && kept <= Nanoseconds(std::chrono::steady_clock::now()))
    return true;
  const std::filesystem::path aside =
      png_.parent_path() / ("." + png_.filename().string() + ".new");
  std::error_code error;
  if (!WriteWhole(aside, picture) || (std::filesystem::rename(aside, png_, error), error)) {
    std::filesystem::remove(aside, error);
    return false;
  }
  return lock.Write(Nanoseconds(shown));
}

std::unique_ptr<ScreenSaver> WatchPanel(FrameBuffer& panel, std::filesystem::path png) {
  auto saver =
      std::make_unique<ScreenSaver>(std::move(png), panel.width(), panel.height(), panel.layout(),
                                    [&panel](FrameBuffer& copy) { panel.SnapshotInto(copy); });
  panel.SetSaver(saver.get());
  return saver;
}

}  // namespace platform::device::hardware
