/*
 * Reads the display's width, height and depth from the registry key named in `texts`, giving
 * nothing when the key, the width or the height is missing. The first failure is written to the
 * debug output and stops the read. The depth is optional, and a missing one comes back as 0.
 */
#include "flashlib/board_services.h"

#include <cstdio>

namespace flashlib {

std::optional<DisplayGeometry> ReadDisplayGeometry(
    RegistryReader& registry, const DisplayKeyTexts& texts,
    const std::function<void(std::string_view)>& debug_output) {
  // `debug_output` may be empty; messages are then dropped rather than called through an empty
  // function.
  auto say = [&](std::string_view text) {
    if (debug_output) debug_output(text);
  };
  if (!registry.KeyExists(texts.key)) {
    say(texts.open_failed);
    return std::nullopt;
  }
  // The longest message is 39 fixed characters, up to 8 hex digits and CRLF, so it fits in 64
  // bytes with its NUL.
  char text[64];
  const auto width = registry.ReadDword(texts.key, "CxScreen");
  if (!width.found) {
    std::snprintf(text, sizeof text, "Failed to get display x value, Error 0x%X\r\n", width.error);
    say(text);
    return std::nullopt;
  }
  const auto height = registry.ReadDword(texts.key, "CyScreen");
  if (!height.found) {
    std::snprintf(text, sizeof text, "Failed to get display y value, Error 0x%X\r\n", height.error);
    say(text);
    return std::nullopt;
  }
  const auto bpp = registry.ReadDword(texts.key, "Bpp");
  // A depth that cannot be read is not reported and reads as 0; unlike width and height, it never
  // fails the read.
  return DisplayGeometry{width.value, height.value, bpp.found ? bpp.value : 0};
}

}  // namespace flashlib
