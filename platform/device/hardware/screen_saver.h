// Keeps a PNG of a screen in step with the screen, for a person watching the
// terminal.  Whoever draws tells the saver (Changed(), cheap enough for
// every pixel written through the bus); a thread of the saver's own draws
// the screen as it is then and writes the picture, so the drawing thread
// never waits for an encoder or the disk.  A burst of changes makes one
// picture: the first change after a save wakes the saver, which waits a
// moment for the rest before it draws.  Flush() has what was not saved yet
// saved at once and waits for it; the destructor flushes, so the last
// screen of a run is never lost.  Every picture is made on the saver's
// thread, which ends with the saver: a flash library that keeps one can be
// unloaded afterwards without leaving a thread's buffers behind.
//
// Two savers may keep the same picture: the client's screens and the flash
// library's frame buffer, each with its own saver in one process, or two
// processes.  Every writer of the panel takes its place in one order: a
// generation counter shared by all savers of the picture (a file beside it,
// "." and the picture's name and ".order", mapped by each), which a change
// moves on whenever another writer changed the panel since this writer's
// last change.  A picture carries the generation of the last change it
// shows and replaces the file only when the file shows an older one; so a
// saver that wakes late never puts an earlier screen over a later one, and a
// burst that began before another writer's change still wins with a change
// made after it.  The generation the file shows is kept in the same file,
// written under an advisory lock on it.  The picture itself is replaced
// whole (written aside, then renamed), so a reader never sees half of one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/device/hardware/frame_buffer.h"
#include "platform/device/hardware/png.h"

namespace platform::device::hardware {

class ScreenSaver {
 public:
  // How long a woken saver waits for the rest of a burst.
  static constexpr std::chrono::milliseconds kSettle{100};

  // Draws the screen as it is now into a panel of the saver's size.
  using Draw = std::function<void(FrameBuffer&)>;

  // The panel handed to `draw` is `width` x `height` in `layout`.
  ScreenSaver(std::filesystem::path png, std::uint32_t width, std::uint32_t height,
              PixelLayout layout, Draw draw);
  ~ScreenSaver();
  ScreenSaver(const ScreenSaver&) = delete;
  ScreenSaver& operator=(const ScreenSaver&) = delete;

  // The screen changed.  Any thread; while a change is already waiting to
  // be saved it costs one relaxed load.
  void Changed() {
    // A writer that made the latest change keeps its generation.
    const std::uint64_t last = last_.load(std::memory_order_relaxed);
    if (last == 0 || order_.Latest() != last) TakeTurn();
    if (idle_.load(std::memory_order_relaxed)) Wake();
  }
  // True when a change waits to be saved.
  bool Unsaved() const { return !idle_.load(std::memory_order_relaxed); }
  // Saves the screen now when it changed since the last save; true when the
  // file shows it (or a later screen) afterwards.
  bool Flush() { return Request(false); }
  // Saves the screen now as the latest one, changed or not (the last frame
  // before a reset).
  bool SaveNow() { return Request(true); }

  const std::filesystem::path& png() const { return png_; }

 private:
  // The generations of a picture's writers: a counter in a shared mapping
  // of the order file (a counter of the saver's own when the file cannot be
  // mapped), and beside it the generation the picture in the file shows.
  class Order {
   public:
    explicit Order(const std::filesystem::path& file);
    ~Order();
    Order(const Order&) = delete;
    Order& operator=(const Order&) = delete;

    // The last generation any writer took.
    std::uint64_t Latest() const {
      return std::atomic_ref<std::uint64_t>(words_[0]).load(std::memory_order_acquire);
    }
    // A new generation, later than every one taken before.
    std::uint64_t Next() {
      return std::atomic_ref<std::uint64_t>(words_[0]).fetch_add(1, std::memory_order_acq_rel) + 1;
    }
    // Under the lock: the generation the file shows, and setting it.
    bool Lock();
    void Unlock();
    std::uint64_t Shown() const {
      return std::atomic_ref<std::uint64_t>(words_[1]).load(std::memory_order_acquire);
    }
    void SetShown(std::uint64_t generation) {
      std::atomic_ref<std::uint64_t>(words_[1]).store(generation, std::memory_order_release);
    }

   private:
    int fd_ = -1;
    std::uint64_t* words_;
    std::uint64_t own_[2] = {0, 0};
  };

  // This writer's change comes after every change made so far.
  void TakeTurn();
  void Wake();
  bool Request(bool force);
  void Run();
  // Draws and writes the screen; on thread_.
  bool Save();

  std::filesystem::path png_;
  Order order_;
  // The generation of this writer's last change.
  std::atomic<std::uint64_t> last_{0};
  Draw draw_;
  FrameBuffer panel_;   // thread_'s
  PngEncoder encoder_;  // thread_'s

  // True while nothing is waiting to be saved: the next change wakes the
  // saver.
  std::atomic<bool> idle_{true};
  // Under mutex_:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable served_wake_;
  bool pending_ = false;         // a change waits
  std::uint64_t requested_ = 0;  // flushes asked for
  std::uint64_t served_ = 0;     // flushes done
  bool forced_ = false;          // a flush asked to save in any case
  bool served_ok_ = true;        // how the last one went
  bool stop_ = false;

  std::thread thread_;
};

// A saver of `panel`, a frame buffer that others draw into through the bus,
// told of each write from now on.  Detach it (panel.SetSaver(nullptr))
// before the saver goes.
std::unique_ptr<ScreenSaver> WatchPanel(FrameBuffer& panel, std::filesystem::path png);

}  // namespace platform::device::hardware
