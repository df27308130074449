#include "platform/device/hardware/screen_saver.h"

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/whole_file.h"
#include "platform/device/hardware/shared_panel.h"

namespace platform::device::hardware {

ScreenSaver::ScreenSaver(std::filesystem::path png, SharedPanel& panel, Draw paint)
    : png_(std::move(png)), panel_(panel), paint_(std::move(paint)) {
  const FrameBuffer& frame = panel_.frame();
  layer_ = std::make_unique<FrameBuffer>(frame.width(), frame.height(), frame.layout());
  picture_ = std::make_unique<FrameBuffer>(frame.width(), frame.height(), frame.layout());
  thread_ = std::thread([this] { Run(); });
}

ScreenSaver::ScreenSaver(std::filesystem::path png, std::uint32_t width, std::uint32_t height,
                         PixelLayout layout, Draw paint)
    : png_(std::move(png)),
      own_panel_(std::make_unique<SharedPanel>(width, height, layout)),
      panel_(*own_panel_),
      paint_(std::move(paint)) {
  layer_ = std::make_unique<FrameBuffer>(width, height, layout);
  picture_ = std::make_unique<FrameBuffer>(width, height, layout);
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
    // A screen that waits for the display is looked at again every settle
    // time; everything else waits for a change or a flush.
    if (unpainted_) {
      wake_.wait_for(lock, kSettle, [this] { return pending_ || requested_ > served_ || stop_; });
      if (!pending_ && requested_ <= served_ && !stop_ && panel_.Held()) continue;
    } else {
      wake_.wait(lock, [this] { return pending_ || requested_ > served_ || stop_; });
      // The writer's screen goes on the panel at once, as a window system
      // paints at once; only the picture waits for the rest of a burst
      // (unless someone waits for it).
      if (paint_ && requested_ <= served_ && !stop_) {
        lock.unlock();
        Paint();
        lock.lock();
      }
      wake_.wait_for(lock, kSettle, [this] { return requested_ > served_ || stop_; });
    }
    const std::uint64_t serving = requested_;
    const bool stopping = stop_;
    const bool forced = std::exchange(forced_, false);
    const bool unsaved = pending_ || !idle_ || unpainted_;
    pending_ = false;
    idle_ = true;  // a change from here on makes another picture
    lock.unlock();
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

namespace {

// The panel's lock for a scope, taken within the bound; when it is not, the
// writer goes on without it, and says so.
class PanelLock {
 public:
  PanelLock(SharedPanel& panel, const std::string& what) : panel_(panel), locked_(panel.Lock()) {
    if (!locked_)
      panel_.Problem(what + ": another writer held the panel's lock for over " +
                     std::to_string(SharedPanel::kLockWait.count()) +
                     " ms; the picture went on without it");
  }
  ~PanelLock() {
    if (locked_) panel_.Unlock();
  }
  PanelLock(const PanelLock&) = delete;
  PanelLock& operator=(const PanelLock&) = delete;

 private:
  SharedPanel& panel_;
  bool locked_;
};

}  // namespace

void ScreenSaver::Paint() {
  // Drawn before the lock is taken: the others wait only for it to be put
  // on the panel.
  paint_(*layer_);
  PanelLock lock(panel_, png_.string());
  PutOnPanel();
}

void ScreenSaver::PutOnPanel() {
  // While the flash library holds the display, the window system does not
  // draw: its screen goes on the panel once the display is free.
  const bool held = panel_.Held();
  if (!held) panel_.frame().StoreFrom(*layer_);
  std::lock_guard lock(mutex_);
  unpainted_ = held;
}

bool ScreenSaver::Save() {
  if (paint_) paint_(*layer_);
  PanelLock lock(panel_, png_.string());
  if (paint_) PutOnPanel();
  // Numbered before it is copied: any change the copy misses is made after
  // the number was given, and makes a picture with a later one.
  const std::uint64_t number = panel_.NextPicture();
  panel_.frame().SnapshotInto(*picture_);
  const std::vector<std::uint8_t> picture = picture_->EncodePng(encoder_);
  std::error_code error;
  const std::uint64_t shown = panel_.Shown();
  if (shown > number && shown <= panel_.LastPicture() && std::filesystem::exists(png_, error))
    return true;  // a later picture is in the file already
  // Written whole or not at all: a reader never sees half a picture.
  std::string why;
  if (!common::WriteWholeFile(png_.string(), picture.data(), picture.size(), &why)) {
    WriteFailed(why);
    return false;
  }
  write_failure_.clear();
  panel_.SetShown(number);
  return true;
}

void ScreenSaver::WriteFailed(const std::string& error) {
  // The error names the file first ("PATH: cause").
  const std::string named = png_.string() + ": ";
  const std::string why = error.starts_with(named) ? error.substr(named.size()) : error;
  if (why == write_failure_) return;
  write_failure_ = why;
  panel_.Problem(png_.string() + " cannot be written (" + why +
                 "): it shows an older screen than the panel");
}

std::unique_ptr<ScreenSaver> WatchPanel(SharedPanel& panel, std::filesystem::path png) {
  auto saver = std::make_unique<ScreenSaver>(std::move(png), panel);
  panel.frame().SetSaver(saver.get());
  panel.frame().SetPanel(&panel);
  return saver;
}

void Unwatch(SharedPanel& panel) {
  panel.frame().SetSaver(nullptr);
  panel.frame().SetPanel(nullptr);
}

}  // namespace platform::device::hardware
