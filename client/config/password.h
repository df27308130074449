// FTP passwords in the agent's key may be stored scrambled: U+0007, then
// lower-case hex bytes.  The first byte selects a start in a fixed 19-byte
// table; the first four password bytes are XORed with the table from there,
// each later one with the scrambled byte four places before it.  This keeps
// the password from being read at a glance; it is not encryption, and the
// table is part of the format the agent writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace client::core {

constexpr wchar_t kScrambleMarker = L'\x07';

// Writes the plain password; a value without the marker is copied as it is.
// False for a scrambled value that is not lower-case hex in pairs.
bool UnscramblePassword(std::wstring_view stored, std::wstring* plain);

// The stored form of a password (characters up to U+00FF) for a selector.
std::wstring ScramblePassword(std::wstring_view plain, std::uint8_t selector);

}  // namespace client::core
