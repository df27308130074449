/*
 * Records each control as one "kernel" event whose text holds the code in hex and the input bytes
 * as lower-case hex pairs, and Calls parses those events back into KernelIoCall records.
 * KernelIoControl writes the format that Calls reads, so the two must change together. The extra
 * reboot line written after a reboot control lacks the control prefix, so Calls skips it.
 */
#include "platform/device/terminal/kernel_io.h"

#include <cstdio>

#include "platform/device/terminal/event_log.h"

namespace platform::device::terminal {
namespace {

constexpr std::string_view kSource = "kernel";
constexpr std::string_view kControlWord = "KernelIoControl ";

std::string Hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

}  // namespace

KernelIoStandIn::KernelIoStandIn(const EventLog& events) : events_(events) {}

bool KernelIoStandIn::KernelIoControl(std::uint32_t code, const void* input, std::size_t input_size,
                                      void* /*output*/, std::size_t /*output_size*/,
                                      std::uint32_t* bytes_returned) const {
  // No output is ever produced, so the byte count is zeroed first, even when the log then refuses
  // the event.
  if (bytes_returned != nullptr) {
    *bytes_returned = 0;
  }
  std::string text = std::string(kControlWord) + Hex32(code) + " in ";
  const auto* bytes = static_cast<const std::uint8_t*>(input);
  // A null input with a nonzero size records no bytes; input {1,0,0,0} gives the text "in
  // 01000000".
  for (std::size_t i = 0; bytes != nullptr && i < input_size; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  // An append result of 0 is taken as the log refusing the event, and no reboot line follows.
  if (events_.Append(kSource, text) == 0) {
    return false;
  }
  if (code == kIoctlHalReboot) {
    events_.Append(kSource, "reboot warm requested by IOCTL_HAL_REBOOT");
  }
  return true;
}

std::vector<KernelIoCall> KernelIoStandIn::Calls(const EventLog& events) {
  std::vector<KernelIoCall> calls;
  for (const auto& event : events.ReadAll()) {
    if (event.source != kSource || event.text.rfind(kControlWord, 0) != 0) {
      continue;
    }
    KernelIoCall call;
    call.position = event.position;
    unsigned code = 0;
    char hex[1024] = {};
    const int got =
        std::sscanf(event.text.c_str() + kControlWord.size(), "0x%x in %1023s", &code, hex);
    if (got < 1) {
      continue;
    }
    call.code = code;
    for (std::size_t i = 0; got == 2 && hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
      unsigned byte = 0;
      std::sscanf(hex + i, "%2x", &byte);
      call.input.push_back(static_cast<std::uint8_t>(byte));
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace platform::device::terminal
