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
// processes.  Every picture carries the time of the change it shows (the
// first change it covers, on the host's monotonic clock), and a picture
// replaces the file only when the file shows an older change; so a saver
// that wakes late never puts an earlier screen over a later one.  That time
// is kept beside the picture in a hidden file ("." and the picture's name
// and ".shown"), under an advisory lock.  The picture itself is replaced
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
  using Stamp = std::chrono::steady_clock::time_point;

  void Wake();
  bool Request(bool force);
  void Run();
  // Draws and writes the screen, as of a change at `shown`; on thread_.
  bool Save(Stamp shown);

  std::filesystem::path png_;
  std::filesystem::path shown_file_;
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
  Stamp changed_at_{};           // its time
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
