// The batch command line from arbitrary arguments (the input split at NUL
// bytes): parsing must end with one of its statuses and never read outside
// its arguments.  Archive specifications (-W) are left out, since they
// build archives on the disk at once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "builder/core/builder_state.h"
#include "builder/rlm/batch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '-' && (text[i + 1] == 'W' || text[i + 1] == 'w')) return 0;
  }
  std::vector<std::string> arguments;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\0', start);
    arguments.push_back(
        text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  builder::core::BuilderState state;
  builder::rlm::Requests requests;
  const auto status = builder::rlm::ParseCommandLine(state, arguments, requests);
  if (status != 0 && status != 13 && status != 19 && status != 20) __builtin_trap();
  if (status != 0 && requests.culprit.empty()) __builtin_trap();
  if (state.settings.version.size() > builder::core::kVersionMax) __builtin_trap();
  if (state.project.projectPath.size() > builder::core::kPathMax) __builtin_trap();
  return 0;
}
