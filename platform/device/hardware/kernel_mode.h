// The processor mode of each thread of a terminal program.
//
// On the terminal, kernel-space addresses (the statically mapped range
// 0x80000000 to 0xBFFFFFFF, where the flash, the board registers and the
// boot loader's tables live) are reachable only from a thread in kernel mode.
// An application that calls into a library which drives that hardware must
// switch its thread to kernel mode around the call (SetKMode).
//
// A process is either a system process (a driver host, the library's own
// tests, the stream driver's back-end: every thread runs in kernel mode) or
// an application (its threads start in user mode).  The mode lives in one
// small shared library, so a program and a flash library it loads at run
// time (with its own copy of everything else) see the same thread state.
#pragma once

#include <atomic>

namespace platform::device::hardware {

// Marks this process as an application: from now on a thread that has not
// switched with SetThreadKernelMode runs in user mode.
void BecomeApplicationProcess();
bool IsApplicationProcess();

namespace kernel_mode_detail {
// Set once any thread could be in user mode (this process became an
// application, or a thread switched to user mode).  Until then every thread
// runs in kernel mode and a bus access need not look at its own state.
extern std::atomic<bool> user_mode_possible;
// The calling thread's own mode, once user mode is possible.
bool ThreadInKernelMode();
}  // namespace kernel_mode_detail

// Whether the calling thread may reach kernel-space addresses.  Asked on
// every bus access to kernel space, so the usual answer is found inline.
inline bool InKernelMode() {
  return !kernel_mode_detail::user_mode_possible.load(std::memory_order_acquire) ||
         kernel_mode_detail::ThreadInKernelMode();
}

// Switches the calling thread; returns the mode it had before.
bool SetThreadKernelMode(bool kernel);

}  // namespace platform::device::hardware
