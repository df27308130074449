/*
 * Keeps one last-error value per thread, starting at kErrorSuccess, so one thread never sees
 * another's.
 */
#include "platform/device/terminal/last_error.h"

namespace platform::device::terminal {
namespace {

thread_local std::uint32_t last_error = kErrorSuccess;

}  // namespace

std::uint32_t GetLastError() { return last_error; }
void SetLastError(std::uint32_t error) { last_error = error; }

}  // namespace platform::device::terminal
