#include "platform/device/hardware/kernel_mode.h"

#include <atomic>

namespace platform::device::hardware {
namespace {

std::atomic<bool> application_process{false};
// Set once any thread could be in user mode (this process became an
// application, or a thread switched to user mode).  Until then every thread
// runs in kernel mode and a bus access need not look at its own state.
std::atomic<bool> user_mode_possible{false};

// -1: the thread has not switched and runs as its process does.
thread_local int thread_mode = -1;

}  // namespace

void BecomeApplicationProcess() {
  user_mode_possible.store(true);
  application_process.store(true);
}

bool IsApplicationProcess() { return application_process.load(); }

bool InKernelMode() {
  if (!user_mode_possible.load(std::memory_order_acquire)) return true;
  return thread_mode < 0 ? !application_process.load() : thread_mode == 1;
}

bool SetThreadKernelMode(bool kernel) {
  const bool before = InKernelMode();
  if (!kernel) user_mode_possible.store(true);
  thread_mode = kernel ? 1 : 0;
  return before;
}

}  // namespace platform::device::hardware
