// A fresh folder per test run, so runs in parallel (two build trees, or
// CTest with -j) never share flash files.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace platform::device::hardware::testing_support {

inline std::filesystem::path MakeTempFolder(const std::string& stem) {
  std::string pattern = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

}  // namespace platform::device::hardware::testing_support
