// Helpers for tests that run the converters and their peers as processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace converters::testing {

struct RunResult {
  int exit_code = -1;  // the exit status, or -1 when the process did not exit normally
  std::string output;  // stdout and stderr together
};

// Runs `program` with `args` (no shell) in `folder` (the caller's when empty).
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::filesystem::path& folder = {});

// A converter of this build: <build>/converters/NAME/NAME.
std::string Converter(const std::string& name);

// Absolute path of a program on PATH, or "" when there is none.
std::string FindOnPath(const std::string& name);

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::vector<std::uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<std::uint8_t>& data);
void WriteFile(const std::string& path, const std::string& text);

// Deterministic test data: random bytes interleaved with long runs of one
// value (the record text's special characters among them).
std::vector<std::uint8_t> MixedImage(std::size_t size, std::uint32_t seed);

}  // namespace converters::testing
