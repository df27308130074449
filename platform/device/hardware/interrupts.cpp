/*
 * Implements MayBlock and the default violation handler, which names the caller on stderr and then
 * aborts.
 */
#include "platform/device/hardware/interrupts.h"

#include <cstdio>
#include <cstdlib>

namespace platform::device::hardware {

InterruptState::InterruptState()
    : handler_([](std::string_view what) {
        std::fprintf(stderr, "hardware: %.*s called with interrupts off\n",
                     static_cast<int>(what.size()), what.data());
        std::abort();
      }) {}

void InterruptState::MayBlock(std::string_view what) const {
  // Only the enabled flag is consulted; while interrupts are on, this does nothing.
  if (!enabled_) handler_(what);
}

}  // namespace platform::device::hardware
