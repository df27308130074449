// Package descriptors for the client's tests, in the builder's layout: a
// header (format 3, the version, the size, the package bytes, the commands
// and the reserved texts) and one entry per server path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace client::core::testing {

inline std::string TestDescriptor(std::string_view version,
                                  const std::vector<std::string>& server_paths = {"nk.bin"}) {
  std::string out;
  auto u16 = [&out](std::uint16_t value) {
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value & 0xFF));
  };
  auto text = [&out](std::string_view value) {
    out.append(value);
    out.push_back('\0');
  };
  u16(3);
  text(version);
  u16(0);
  u16(static_cast<std::uint16_t>(1000 + server_paths.size()));
  out.append(std::string("\0\0\0\0\x01", 5));
  text("\\windows\\rlift-f.exe -pSample");
  text("");
  for (int i = 0; i < 10; ++i) text("");  // reserved, alternate storage, kind, options
  u16(static_cast<std::uint16_t>(server_paths.size()));
  for (const auto& path : server_paths) {
    text(path);
    text("\\windows\\" + path);
    out.append(std::string("\0\0\0\0\0\0", 6));  // type, erase mode, component bytes
    for (int i = 0; i < 10; ++i) text(i == 2 ? "1000" : "");
  }
  return out;
}

}  // namespace client::core::testing
