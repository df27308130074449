/*
 * Converts a password between its plain form and the marker-prefixed hex form, with
 * ScramblePassword and UnscramblePassword mirroring each other. Each character is XORed with a
 * key: from the fixed table for the first four, then from the scrambled byte four places back. The
 * two key rules must stay identical or stored passwords stop reading back.
 */
#include "client/config/password.h"

#include <array>
#include <vector>

namespace client::core {
namespace {

// The start is at most 15 (a low nibble) and the offset at most 3, so 15 + 3 = 18, the last index
// of these 19 entries.
constexpr std::array<std::uint8_t, 19> kScrambleTable = {0x5A, 0x13, 0xC7, 0x2E, 0x91, 0x6B, 0xF4,
                                                         0x08, 0x3D, 0xA2, 0x77, 0xE5, 0x1C, 0x84,
                                                         0x4F, 0xB9, 0x60, 0xD3, 0x2A};

// Only lower-case digits count; "A" to "F" give -1, so a value written in upper case is refused.
int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') {
    return c - L'0';
  }
  if (c >= L'a' && c <= L'f') {
    return c - L'a' + 10;
  }
  return -1;
}

}  // namespace

bool UnscramblePassword(std::wstring_view stored, std::wstring* plain) {
  if (stored.empty() || stored[0] != kScrambleMarker) {
    plain->assign(stored);
    return true;
  }
  std::wstring_view hex = stored.substr(1);
  plain->clear();
  // A marker with fewer than two digits after it reads as an empty password and succeeds.
  if (hex.size() < 2) {
    return true;
  }
  if (hex.size() % 2 != 0) {
    return false;
  }
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int high = HexDigit(hex[i]);
    int low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) {
      return false;
    }
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  // bytes[0] is the selector and carries no character, so decoding starts at k = 1.
  std::size_t start = bytes[0] & 0x0F;
  for (std::size_t k = 1; k < bytes.size(); ++k) {
    std::size_t index = k - 1;
    // For k = 5 the key is bytes[1], the first scrambled byte, never the selector.
    std::uint8_t key = index < 4 ? kScrambleTable[start + index] : bytes[k - 4];
    plain->push_back(static_cast<wchar_t>(static_cast<std::uint8_t>(bytes[k] ^ key)));
  }
  return true;
}

std::wstring ScramblePassword(std::wstring_view plain, std::uint8_t selector) {
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::vector<std::uint8_t> bytes = {selector};
  std::size_t start = selector & 0x0F;
  for (std::size_t index = 0; index < plain.size(); ++index) {
    auto p = static_cast<std::uint8_t>(plain[index]);
    // index 4 takes bytes[1], the same byte UnscramblePassword uses for k = 5.
    std::uint8_t key = index < 4 ? kScrambleTable[start + index] : bytes[index + 1 - 4];
    bytes.push_back(static_cast<std::uint8_t>(p ^ key));
  }
  std::wstring stored(1, kScrambleMarker);
  for (std::uint8_t b : bytes) {
    stored.push_back(kDigits[b >> 4]);
    stored.push_back(kDigits[b & 0x0F]);
  }
  return stored;
}

}  // namespace client::core
