#include "platform/device/hardware/kernel_mode.h"

#include <atomic>

namespace platform::device::hardware {
namespace {

std::atomic<bool> application_process{false};

// -1: the thread has not switched and runs as its process does.
thread_local int thread_mode = -1;

}  // namespace

void BecomeApplicationProcess() { application_process.store(true); }

bool IsApplicationProcess() { return application_process.load(); }

bool InKernelMode() { return thread_mode < 0 ? !application_process.load() : thread_mode == 1; }

bool SetThreadKernelMode(bool kernel) {
  const bool before = InKernelMode();
  thread_mode = kernel ? 1 : 0;
  return before;
}

}  // namespace platform::device::hardware
