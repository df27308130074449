/*
 * Keeps the process flag, the shortcut flag and each thread's own mode together; a thread that
 * never called SetThreadKernelMode follows its process's mode.
 */
#include "platform/device/hardware/kernel_mode.h"

#include <atomic>

namespace platform::device::hardware {
namespace {

std::atomic<bool> application_process{false};

// -1: the thread has not switched and runs as its process does.
thread_local int thread_mode = -1;

}  // namespace

namespace kernel_mode_detail {

std::atomic<bool> user_mode_possible{false};

bool ThreadInKernelMode() {
  // A thread that has not switched is in kernel mode exactly when the process is not an
  // application.
  return thread_mode < 0 ? !application_process.load() : thread_mode == 1;
}

}  // namespace kernel_mode_detail

using kernel_mode_detail::user_mode_possible;

void BecomeApplicationProcess() {
  user_mode_possible.store(true);
  application_process.store(true);
}

bool IsApplicationProcess() { return application_process.load(); }

bool SetThreadKernelMode(bool kernel) {
  const bool before = InKernelMode();
  // Switching any thread to user mode ends InKernelMode's shortcut for every thread.
  if (!kernel) user_mode_possible.store(true);
  thread_mode = kernel ? 1 : 0;
  return before;
}

}  // namespace platform::device::hardware
