// The terminal's panel: one frame buffer that every writer draws into, as
// the device has one.  It is a file beside the flash banks
// (<hardware folder>/panel.bin) mapped shared by every process of the
// terminal, so the flash library's band and bar land over what the client
// drew, in the client's own process or in another one.
//
// The file is a 64-byte header and the pixels:
//   0  "RLPANEL1"
//   8  width, height, layout, header size (32 bits each)
//  24  the number of the last picture taken of the panel (64 bits)
//  32  the number of the picture screen.png shows (64 bits)
//  40  the process that holds the display, 0 for none (64 bits)
// A picture gets its number under the panel's lock, so numbers follow the
// order in which pictures were taken, and one is written only when its
// number is above the one screen.png shows: a later picture is never
// replaced by an earlier one.
//
// Nothing in the file is trusted: a file of the wrong size, without the
// header, of another geometry, or with numbers that cannot be (the shown
// picture above the last one taken, a count near its end) is made anew or
// repaired, and said so through the report function (the event log and the
// standard error); a file that cannot be opened or mapped (immutable, not
// readable) is said so too, and the panel goes on in this process's memory.
// Waiting for the lock is bounded: a writer that holds it longer does not
// hold the others up (they say so and go on without it).
//
// The display is held while the flash library draws with the system
// stopped (from its first write to the panel until the interrupts are on
// again): the client's window system draws nothing over it meanwhile.  A
// hold by a process that is gone counts for nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/device/hardware/frame_buffer.h"

namespace platform::device::hardware {

class SharedPanel {
 public:
  // Told of every problem with the file, one line each.
  using Report = std::function<void(const std::string&)>;
  // The longest a writer waits for another that holds the lock.
  static constexpr std::chrono::milliseconds kLockWait{500};
  static constexpr std::uint32_t kHeaderSize = 64;
  static constexpr const char* kFileName = "panel.bin";

  // The panel in `file`, `width` x `height`: opened when the file holds a
  // whole panel of that size, otherwise made anew (its pixels `seed` when
  // that is the panel's size, else black).  A panel whose layout differs
  // keeps its own.  Problems found go to `report` (none: the standard
  // error).
  SharedPanel(std::filesystem::path file, std::uint32_t width, std::uint32_t height,
              PixelLayout layout, Report report = {}, std::span<const std::uint8_t> seed = {});
  // A panel of this process only (no file).
  SharedPanel(std::uint32_t width, std::uint32_t height, PixelLayout layout);
  ~SharedPanel();
  SharedPanel(const SharedPanel&) = delete;
  SharedPanel& operator=(const SharedPanel&) = delete;

  // Where problems are told from now on; the ones found so far are told
  // there at once.
  void SetReport(Report report);
  void Problem(const std::string& what);

  FrameBuffer& frame() { return *frame_; }
  const std::filesystem::path& file() const { return file_; }
  // True when the panel is the file's, shared with other processes.
  bool shared() const { return words_ != own_words_; }

  // The lock on the panel's pictures: true when taken within `wait`.
  bool Lock(std::chrono::milliseconds wait = kLockWait);
  void Unlock();

  // Under the lock: a new picture number, above every one given before.
  std::uint64_t NextPicture();
  // The number screen.png shows, and setting it (under the lock).
  std::uint64_t Shown() const;
  void SetShown(std::uint64_t picture);
  std::uint64_t LastPicture() const;

  // The display, held by this process from the flash library's first write
  // until Release; Held is true while a live process (this one too) holds
  // it.
  void Hold();
  void Release();
  bool Held() const;
  // True while this object holds it.
  bool holding() const { return holding_.load(std::memory_order_relaxed); }

 private:
  void Open(std::span<const std::uint8_t> seed);
  // True when the mapped file is a whole, sound panel of this size; repairs
  // numbers that cannot be (with a report).
  bool Sound(std::string* why);
  bool MakeAnew(std::span<const std::uint8_t> seed, const std::string& why);
  bool Map();
  void UsePrivateMemory();
  std::uint64_t Word(std::size_t index) const;
  void SetWord(std::size_t index, std::uint64_t value);

  std::filesystem::path file_;
  std::uint32_t width_;
  std::uint32_t height_;
  PixelLayout layout_;
  Report report_;
  std::vector<std::string> problems_;  // told before a report was set

  // The lock among this process's users of this object; a plain mutex tried
  // in a loop, so that the wait is bounded the same way as the file lock's.
  std::mutex mutex_;
  int fd_ = -1;
  std::uint8_t* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  std::uint64_t own_words_[kHeaderSize / 8] = {};
  std::uint64_t* words_ = own_words_;  // the header, as 64-bit words
  std::vector<std::uint8_t> own_pixels_;
  std::unique_ptr<FrameBuffer> frame_;
  std::atomic<bool> holding_{false};
};

}  // namespace platform::device::hardware
