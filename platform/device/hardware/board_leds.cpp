/*
 * Keeps LED register windows as plain byte memory that logs each write with a timestamp, and puts
 * three such windows on a private address space behind a locked IoSpace. A program maps a window
 * through LedBoard::io(), its accesses reach RecordingRegisters::Write through the address space,
 * and each write updates the bytes, is appended to the log and, when a sink is set, is reported as
 * text. Each RecordingRegisters guards its bytes, log, clock and sink with its own mutex, and
 * LockedIoSpace adds one more lock around every bus access.
 */
#include "platform/device/hardware/board_leds.h"

#include <cstdio>

namespace platform::device::hardware {

RecordingRegisters::RecordingRegisters(std::uint32_t physical, std::uint32_t size)
    : physical_(physical), bytes_(size, 0) {}

void RecordingRegisters::SetTimeSource(TimeSource now) {
  std::lock_guard lock(mutex_);
  now_ = std::move(now);
}

void RecordingRegisters::SetSink(Sink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

// Builds the value little-endian from `width` bytes. Bytes past the window read as zero, so a
// 4-byte read at the last offset returns only that byte.
std::uint32_t RecordingRegisters::Read(std::uint32_t offset, unsigned width) {
  std::lock_guard lock(mutex_);
  std::uint32_t value = 0;
  for (unsigned i = 0; i < width && offset + i < bytes_.size(); ++i) {
    value |= static_cast<std::uint32_t>(bytes_[offset + i]) << (8 * i);
  }
  return value;
}

void RecordingRegisters::Write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  Sink sink;
  RegisterWrite write;
  {
    std::lock_guard lock(mutex_);
    // Bytes beyond the window are dropped, but the whole write is still logged below.
    for (unsigned i = 0; i < width && offset + i < bytes_.size(); ++i) {
      bytes_[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    write = RegisterWrite{now_ ? now_() : 0, physical_ + offset, width, value};
    writes_.push_back(write);
    // The sink is copied here and called after the lock is released, so a sink that reads these
    // registers does not try to take the mutex while it is still held.
    sink = sink_;
  }
  if (sink) {
    char text[96];
    std::snprintf(text, sizeof text, "write%u 0x%08X = 0x%X at %lld ms", width * 8, write.physical,
                  write.value, static_cast<long long>(write.at_ms));
    sink(text);
  }
}

std::vector<RegisterWrite> RecordingRegisters::Writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::uint32_t RecordingRegisters::ValueAt(std::uint32_t offset, unsigned width,
                                          std::int64_t at_ms) const {
  std::lock_guard lock(mutex_);
  // Rebuilds the history from all-zero bytes rather than from bytes_. Writes are replayed in
  // recording order, stopping at the first one stamped after `at_ms`.
  std::vector<std::uint8_t> bytes(bytes_.size(), 0);
  for (const RegisterWrite& write : writes_) {
    if (write.at_ms > at_ms) {
      break;
    }
    const std::uint32_t at = write.physical - physical_;
    for (unsigned i = 0; i < write.width && at + i < bytes.size(); ++i) {
      bytes[at + i] = static_cast<std::uint8_t>(write.value >> (8 * i));
    }
  }
  std::uint32_t value = 0;
  for (unsigned i = 0; i < width && offset + i < bytes.size(); ++i) {
    value |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
  }
  return value;
}

std::uint32_t LockedIoSpace::MmMapIoSpace(std::uint32_t physical, std::uint32_t size) {
  std::lock_guard lock(mutex_);
  return bus_.MmMapIoSpace(physical, size, false);
}

std::uint8_t LockedIoSpace::Read8(std::uint32_t address) {
  std::lock_guard lock(mutex_);
  return bus_.Read8(address);
}

void LockedIoSpace::Write8(std::uint32_t address, std::uint8_t value) {
  std::lock_guard lock(mutex_);
  bus_.Write8(address, value);
}

std::uint32_t LockedIoSpace::Read32(std::uint32_t address) {
  std::lock_guard lock(mutex_);
  return bus_.Read32(address);
}

void LockedIoSpace::Write32(std::uint32_t address, std::uint32_t value) {
  std::lock_guard lock(mutex_);
  bus_.Write32(address, value);
}

LedBoard::LedBoard() {
  bus_.AddPhysical(kLedWindowA, kLedWindowSize, a_);
  bus_.AddPhysical(kLedWindowB, kLedWindowSize, b_);
  bus_.AddPhysical(kLedWindowC, kLedWindowSize, c_);
}

void LedBoard::SetTimeSource(const RecordingRegisters::TimeSource& now) {
  // Giving all three windows one time source keeps their stamps comparable.
  a_.SetTimeSource(now);
  b_.SetTimeSource(now);
  c_.SetTimeSource(now);
}

void LedBoard::SetSink(const RecordingRegisters::Sink& sink) {
  a_.SetSink(sink);
  b_.SetSink(sink);
  c_.SetSink(sink);
}

}  // namespace platform::device::hardware
