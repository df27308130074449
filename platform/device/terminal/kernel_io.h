// Stand-in for the kernel's KernelIoControl as the update client uses it:
// the platform's own controls, which here only leave their trace in the
// event log ("kernel" events), so a test sees which control went out, with
// which input bytes, and in what order with the reboot and the agent call.
//
//   KernelIoControl 0x01010134 in 01000000     the boot-time loader request
//   reboot warm requested by IOCTL_HAL_REBOOT  the platform reboot
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::device::terminal {

class EventLog;

struct KernelIoCall {
  std::uint64_t position = 0;  // in the event log
  std::uint32_t code = 0;
  std::vector<std::uint8_t> input;
};

class KernelIoStandIn {
 public:
  static constexpr std::uint32_t kIoctlHalReboot = 0x0101003C;

  explicit KernelIoStandIn(const EventLog& events);

  // Records the control and its input; true when the event log took it.
  // The platform answers every control with no output bytes.
  bool KernelIoControl(std::uint32_t code, const void* input, std::size_t input_size, void* output,
                       std::size_t output_size, std::uint32_t* bytes_returned) const;

  // Every recorded control, oldest first.
  static std::vector<KernelIoCall> Calls(const EventLog& events);

 private:
  const EventLog& events_;
};

}  // namespace platform::device::terminal
