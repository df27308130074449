// SetKMode: switches the calling thread of a terminal program to kernel mode
// (TRUE) or back; returns the mode the thread had.  Kernel-space addresses
// of the device bus are refused to a thread in user mode
// (platform/device/hardware/kernel_mode.h).
#pragma once

#include "platform/device/hardware/kernel_mode.h"

namespace platform::device::terminal {

inline bool SetKMode(bool kernel) { return hardware::SetThreadKernelMode(kernel); }

}  // namespace platform::device::terminal
