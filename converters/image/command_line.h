// Command-line conventions shared by the converters.
//
// The converters accept options that begin with "-" or "/".  On Linux "/"
// begins every absolute path, so "/" introduces options only when the
// argument is "/" followed by nothing but known option letters (no attached
// value) and no file or folder of that name exists; "/tmp/x.bin" and "/d"
// next to an existing "/d" stay file names.  "-" always introduces options.
#pragma once

#include <cstdint>
#include <string_view>

namespace converters::image {

// True when `arg` is to be read as options; `letters` are the program's
// option letters (compared without regard to case).
bool IsOptionArgument(std::string_view arg, std::string_view letters);

// Decimal, hexadecimal after "0x"/"0X", octal after a leading 0; the whole
// text must be a number that fits 32 bits.
bool ParseCNumber(std::string_view text, std::uint32_t& value);

}  // namespace converters::image
