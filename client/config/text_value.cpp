/*
 * Reads a signed decimal the way the device's C library does.
 */
#include "client/config/text_value.h"

#include <algorithm>
#include <limits>

namespace client::core {

std::int32_t ParseDecimal(std::wstring_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == L' ' || text[i] == L'\t')) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
    negative = text[i] == L'-';
    ++i;
  }
  std::int64_t value = 0;
  // kLimit is 2^31. Clamping each step at it keeps the 64-bit value from overflowing, so
  // "-99999999999" gives -2147483648 and a large positive value is cut to 2147483647.
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = std::min(value * 10 + (text[i] - L'0'), kLimit);
  }
  if (negative) {
    return static_cast<std::int32_t>(-value);
  }
  return static_cast<std::int32_t>(std::min(value, kLimit - 1));
}

}  // namespace client::core
