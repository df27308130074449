// The calling thread's last-error value, as the terminal's system calls
// leave it, and the codes the stand-ins in this folder set.
#pragma once

#include <cstdint>

namespace platform::device::terminal {

constexpr std::uint32_t kErrorSuccess = 0;
constexpr std::uint32_t kErrorSharingViolation = 32;
constexpr std::uint32_t kErrorModNotFound = 126;
constexpr std::uint32_t kErrorProcNotFound = 127;
constexpr std::uint32_t kErrorAlreadyExists = 183;
constexpr std::uint32_t kErrorBadExeFormat = 193;

std::uint32_t GetLastError();
void SetLastError(std::uint32_t error);

}  // namespace platform::device::terminal
