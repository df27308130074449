// Small text rules shared by the option scanner, the response-file reader
// and the configuration.
#pragma once

#include <cstdint>
#include <string_view>

namespace client::core {

// Decimal conversion as the device's C library does it: optional leading
// blanks, an optional sign, then digits up to the first other character; no
// digits give 0.  Values beyond 32 bits saturate instead of wrapping.
std::int32_t ParseDecimal(std::wstring_view text);

// True when the text holds a CR or LF.  Such a value would end a protocol
// command early and smuggle a second one in behind it.
inline bool HasLineBreak(std::wstring_view text) {
  return text.find_first_of(L"\r\n") != std::wstring_view::npos;
}

}  // namespace client::core
