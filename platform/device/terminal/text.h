// Text conversions between the terminal's wide strings and the host's bytes.
// The device keeps text as wide characters; its files hold 8-bit text in the
// default code page (Windows-1252); the host's files and paths are UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace platform::device::terminal {

// 8-bit text in the device's default code page to wide text.  Every byte
// gives exactly one character, so lengths stay what the device counts.
std::wstring WidenCodePage(std::string_view bytes);

// Wide text to the device's 8-bit code page; characters it cannot hold
// become '?', as the device's own conversion does.
std::string NarrowCodePage(std::wstring_view text);

// Host text (UTF-8) to wide text and back.  Malformed UTF-8 becomes U+FFFD.
std::wstring FromUtf8(std::string_view utf8);
std::string ToUtf8(std::wstring_view text);

// Case folding the device uses for names: ASCII and Latin-1 letters.
wchar_t FoldCase(wchar_t c);
bool EqualsIgnoreCase(std::wstring_view a, std::wstring_view b);

}  // namespace platform::device::terminal
