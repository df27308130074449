// Results of the flash library's building blocks.  The small positive ones
// are the platform's own error numbers, which the client already knows how to
// show; -1 is a flash operation that failed after every try.
#pragma once

#include <cstdint>

namespace flashlib {

constexpr std::int32_t kOk = 0;
constexpr std::int32_t kFlashFailed = -1;
constexpr std::int32_t kVerifyMismatch = 13;  // ERROR_INVALID_DATA
constexpr std::int32_t kOutOfMemory = 14;     // ERROR_OUTOFMEMORY
constexpr std::int32_t kEraseOutsideFlash = 19;
constexpr std::int32_t kWriteOutsideFlash = 29;
constexpr std::int32_t kInvalidParameter = 87;  // ERROR_INVALID_PARAMETER

// done * 100 / total without overflow for any 32-bit sizes; an empty total
// counts as finished, and the result never passes 100.
constexpr std::uint32_t Percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0 || done >= total) return 100;
  return static_cast<std::uint32_t>(done * 100 / total);
}

}  // namespace flashlib
