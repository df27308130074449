// Helpers shared by the builder core tests: a scratch folder per test, file
// helpers, a message recorder, and the independent Python decoder of
// package files and descriptors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "builder/core/builder_state.h"
#include "builder/core/status.h"

namespace builder::core::testing {

// A fresh folder named after the running test, removed at the start of
// the next run rather than at the end, so a failure leaves its files to see.
std::filesystem::path ScratchFolder();

std::string ReadText(const std::filesystem::path& path);
std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path);
void WriteText(const std::filesystem::path& path, std::string_view text);
// A file of `size` bytes with a recognisable pattern that depends on `seed`.
void WritePattern(const std::filesystem::path& path, std::size_t size, std::uint8_t seed = 0);

class RecordingSink : public MessageSink {
 public:
  void ShowWarning(std::string_view caption, std::string_view text) override {
    shown.emplace_back(std::string(caption), std::string(text));
  }
  std::vector<std::pair<std::string, std::string>> shown;
};

using Fields = std::map<std::string, std::string>;

// Runs the Python decoder ("apf" or "apd") over a file.  Fails the test with
// the decoder's complaint when it finds the file malformed.
Fields DecodeWithPython(std::string_view kind, const std::filesystem::path& path);

// Runs the decoder over every ".apf" and ".apd" file below `folder`, so no
// package file or descriptor a test leaves behind goes unchecked.
void DecodeEveryPackageIn(const std::filesystem::path& folder);

// What the decoder must print for a package file written from `record`
// (component bytes taken from each localPath).
Fields ExpectedPackageFields(const PackageRecord& record);

// Every field of `expected` has the same value in `actual` (which may hold
// more, such as data offsets).
void ExpectFields(const Fields& expected, const Fields& actual);

// Runs `body` in a child process whose files may grow to at most
// `fileSizeLimit` bytes (a full disk, as far as the code can tell) and
// returns the child's exit code.
int RunWithFileSizeLimit(std::uint64_t fileSizeLimit, int (*body)(void*), void* argument);

}  // namespace builder::core::testing
