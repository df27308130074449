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
// The picture is of the terminal's one panel (shared_panel.h), which every
// writer draws into: the flash library through the bus, the client's window
// system through its saver (`paint` draws the client's screen into a layer,
// which the saver puts on the panel before each picture, unless the flash
// library holds the display: the screen is then put on the panel once the
// display is free again, the saver looking every settle time).  Each picture gets the panel's next
// number under the panel's lock and is written only when screen.png shows an older one, so a saver
// that wakes late never puts an earlier screen over a later one.  The picture is replaced whole
// (written aside, then renamed), so a reader never sees half of one.  A picture that cannot be
// written, a lock held too long by another writer and a panel file that had to be repaired are told
// through the panel's report function (the event log and the standard error); none of them stops
// the pictures that follow.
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

class SharedPanel;

class ScreenSaver {
 public:
  // How long a woken saver waits for the rest of a burst.
  static constexpr std::chrono::milliseconds kSettle{100};

  // Draws the writer's screen as it is now into a panel of the saver's size
  // and layout.
  using Draw = std::function<void(FrameBuffer&)>;

  // Pictures of `panel` as `png`; `paint` (none: empty) is this writer's
  // screen, put on the panel before each picture.
  ScreenSaver(std::filesystem::path png, SharedPanel& panel, Draw paint = {});
  // A writer alone on a panel of its own, `width` x `height` in `layout`,
  // drawn by `paint`.
  ScreenSaver(std::filesystem::path png, std::uint32_t width, std::uint32_t height,
              PixelLayout layout, Draw paint);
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
  // Saves the screen now, changed or not (the last frame before a reset).
  bool SaveNow() { return Request(true); }

  const std::filesystem::path& png() const { return png_; }
  SharedPanel& panel() { return panel_; }

 private:
  void Wake();
  bool Request(bool force);
  void Run();
  // Draws the writer's screen and puts it on the panel; on thread_.
  void Paint();
  // Puts layer_ on the panel unless the display is held; under the panel's
  // lock.
  void PutOnPanel();
  // Puts the writer's screen on the panel and writes a picture of the
  // panel; on thread_.
  bool Save();
  // Tells a failure to write the picture ("PATH: cause") once, until a
  // picture is written again.
  void WriteFailed(const std::string& error);

  std::filesystem::path png_;
  std::unique_ptr<SharedPanel> own_panel_;
  SharedPanel& panel_;
  Draw paint_;
  std::unique_ptr<FrameBuffer> layer_;    // thread_'s: the writer's screen
  std::unique_ptr<FrameBuffer> picture_;  // thread_'s: the panel as the picture shows it
  PngEncoder encoder_;                    // thread_'s
  std::string write_failure_;             // thread_'s: the last one told

  // True while nothing is waiting to be saved: the next change wakes the
  // saver.
  std::atomic<bool> idle_{true};
  // Under mutex_:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable served_wake_;
  bool pending_ = false;         // a change waits
  bool unpainted_ = false;       // a screen waits for the display to be free
  std::uint64_t requested_ = 0;  // flushes asked for
  std::uint64_t served_ = 0;     // flushes done
  bool forced_ = false;          // a flush asked to save in any case
  bool served_ok_ = true;        // how the last one went
  bool stop_ = false;

  std::thread thread_;
};

// A saver of `panel`, whose frame buffer this writer draws into through the
// bus, told of each write from now on; the writes take the display.  Detach
// it (Unwatch) before the saver goes.
std::unique_ptr<ScreenSaver> WatchPanel(SharedPanel& panel, std::filesystem::path png);
void Unwatch(SharedPanel& panel);

}  // namespace platform::device::hardware
