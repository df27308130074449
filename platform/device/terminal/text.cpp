/*
 * Converts single-byte code page text, UTF-8 and wide strings into each other, and compares wide
 * strings ignoring case. Bytes 0x80 to 0x9F go through the kHighControls table and every other
 * byte keeps its value as a code point. Invalid UTF-8 or code points become U+FFFD, and wide
 * characters the code page lacks narrow to '?'.
 */
#include "platform/device/terminal/text.h"

#include <array>
#include <cstdint>

namespace platform::device::terminal {
namespace {

// Windows-1252 places printable characters in 0x80..0x9F where Latin-1 has
// control codes; the five unassigned bytes map to themselves.
constexpr std::array<char16_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// One to four bytes depending on range: 0xE9 is below 0x800, so it gives 0xC0|(0xE9>>6) = 0xC3 and
// 0x80|(0xE9&0x3F) = 0xA9.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

// A byte b from 0x80 to 0x9F becomes kHighControls[b - 0x80]; any other byte is widened unchanged.
std::wstring WidenCodePage(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto b = static_cast<std::uint8_t>(ch);
    if (b >= 0x80 && b < 0xA0) {
      out.push_back(static_cast<wchar_t>(kHighControls[b - 0x80]));
    } else {
      out.push_back(static_cast<wchar_t>(b));
    }
  }
  return out;
}

// ASCII and 0xA0 to 0xFF pass through; anything else is searched for in the table and becomes 0x80
// plus its index, and a character not found becomes '?'.
std::string NarrowCodePage(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    auto code = static_cast<std::uint32_t>(c);
    if (code < 0x80 || (code >= 0xA0 && code < 0x100)) {
      out.push_back(static_cast<char>(code));
      continue;
    }
    char mapped = '?';
    for (std::size_t i = 0; i < kHighControls.size(); ++i) {
      if (kHighControls[i] == code) {
        mapped = static_cast<char>(0x80 + i);
        break;
      }
    }
    out.push_back(mapped);
  }
  return out;
}

// The lead byte gives the number of continuation bytes. A bad lead byte, a truncated or broken
// sequence, a value above 0x10FFFF or a surrogate yields one U+FFFD and advances a single byte, so
// the following bytes are decoded afresh.
std::wstring FromUtf8(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    auto b = static_cast<std::uint8_t>(utf8[i]);
    std::size_t extra = 0;
    char32_t c = 0;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1;
      c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2;
      c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3;
      c = b & 0x07;
    } else {
      out.push_back(L'\uFFFD');
      ++i;
      continue;
    }
    // Checks that the last continuation byte, at i + extra, lies inside the input.
    bool ok = i + extra < utf8.size();
    for (std::size_t k = 1; ok && k <= extra; ++k) {
      auto cont = static_cast<std::uint8_t>(utf8[i + k]);
      if ((cont & 0xC0) != 0x80) {
        ok = false;
      } else {
        c = (c << 6) | (cont & 0x3F);
      }
    }
    if (!ok || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out.push_back(L'\uFFFD');
      ++i;
      continue;
    }
    out.push_back(static_cast<wchar_t>(c));
    i += extra + 1;
  }
  return out;
}

// Each wchar_t is taken as a whole code point; surrogates and values above 0x10FFFF become U+FFFD.
std::string ToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    auto code = static_cast<char32_t>(c);
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      code = 0xFFFD;
    }
    AppendUtf8(out, code);
  }
  return out;
}

// Lowers ASCII capitals and the Latin-1 capitals 0xC0 to 0xDE except 0xD7, all by adding 32: 0xC9
// gives 0xE9. Every other character is returned unchanged.
wchar_t FoldCase(wchar_t c) {
  if (c >= L'A' && c <= L'Z') {
    return static_cast<wchar_t>(c + 32);
  }
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) {
    return static_cast<wchar_t>(c + 32);
  }
  return c;
}

// Strings of different lengths are unequal without comparing any characters.
bool EqualsIgnoreCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace platform::device::terminal
