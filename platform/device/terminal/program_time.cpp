/*
 * Keeps one process-wide atomic pointer to the registered clock, so registering and reading may
 * happen on different threads. ProgramTimeMs uses that clock when one is set and otherwise the
 * steady time since this library's static initialisation.
 */
#include "platform/device/terminal/program_time.h"

#include <atomic>
#include <chrono>

#include "platform/device/terminal/clock.h"

namespace platform::device::terminal {
namespace {

std::atomic<const Clock*> program_clock{nullptr};
// This library is loaded with the program, before its first line.
const std::chrono::steady_clock::time_point process_start = std::chrono::steady_clock::now();

}  // namespace

void SetProgramClock(const Clock* clock) { program_clock.store(clock); }

std::int64_t ProgramTimeMs() {
  if (const Clock* clock = program_clock.load()) {
    return clock->Now().count();
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               process_start)
      .count();
}

}  // namespace platform::device::terminal
