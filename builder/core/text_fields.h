// How the builder takes a typed or switched-in text into one of its fixed
// fields, the same in the window and in batch mode.
#pragma once

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace builder::core {

// The text as its field holds it: cut at the field's size.
inline std::string Cut(std::string text, std::size_t size) {
  if (text.size() > size) text.resize(size);
  return text;
}

// Leading blanks, an optional sign, decimal digits up to the first other
// character; no digit gives 0; saturates rather than overflows.
inline std::int32_t ReadDecimal(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0; ++i) {
    value = std::min<long long>(value * 10 + (text[i] - '0'), INT_MAX);
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

}  // namespace builder::core
