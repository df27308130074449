// A scratch folder of this fuzzer process's own: below the test run's
// scratch folder when CTest names one (TEST_TMPDIR), else below the system's
// temporary folder; removed when the process exits, so that runs do not
// leave one folder each behind.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace client::core::fuzz {

inline std::filesystem::path& ScratchPath() {
  static std::filesystem::path path;
  return path;
}

inline void RemoveScratch() {
  std::error_code ec;
  std::filesystem::remove_all(ScratchPath(), ec);
}

inline const std::filesystem::path& Scratch(const char* name) {
  std::filesystem::path& path = ScratchPath();
  if (path.empty()) {
    const char* base = std::getenv("TEST_TMPDIR");
    path = (base != nullptr && *base != '\0' ? std::filesystem::path(base)
                                             : std::filesystem::temp_directory_path()) /
           (std::string(name) + "-" + std::to_string(::getpid()));
    std::atexit(RemoveScratch);
  }
  return path;
}

}  // namespace client::core::fuzz
