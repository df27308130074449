/*
 * Decides whether a command-line argument is a group of options, and parses 32-bit numbers written
 * the way C writes them; neither function keeps any state.
 */
#include "converters/image/command_line.h"

#include <sys/stat.h>

#include <cctype>
#include <string>

namespace converters::image {

bool IsOptionArgument(std::string_view arg, std::string_view letters) {
  if (arg.size() < 2) return false;
  // Any argument of two or more characters that starts with '-' counts as options, whatever
  // follows.
  if (arg[0] == '-') return true;
  if (arg[0] != '/') return false;
  for (std::size_t i = 1; i < arg.size(); ++i) {
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(arg[i])));
    if (letters.find(lower) == std::string_view::npos) return false;
  }
  // Reached only when every character after '/' is an option letter; "/d" with letters "dv" is
  // then an option unless stat() finds something named "/d".
  struct stat info {};
  return ::stat(std::string(arg).c_str(), &info) != 0;
}

bool ParseCNumber(std::string_view text, std::uint32_t& value) {
  unsigned base = 10;
  // A bare "0x" is too short for hex, so it goes to the octal branch and fails on 'x'; a lone "0"
  // stays decimal and gives 0.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  std::uint64_t result = 0;
  for (const char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    if (digit >= base) return false;
    result = result * base + digit;
    // Checked after each digit, so the result is at most 0xFFFFFFFF before the next multiply, and
    // the 64-bit value cannot overflow.
    if (result > 0xFFFFFFFFu) return false;
  }
  value = static_cast<std::uint32_t>(result);
  return true;
}

}  // namespace converters::image
