// Any response file: the reader must end with one of its codes and never
// hold more entries or longer names than the table allows.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/config/response_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  client::core::ClientState state;
  int status = client::core::ReadResponseText(
      std::string_view(reinterpret_cast<const char*>(data), size), state);
  if (status != client::core::kOk && status != client::core::kErrResponseSyntax &&
      status != client::core::kErrTooManyEntries) {
    __builtin_trap();
  }
  if (state.entryCount > client::core::kMaxEntries) {
    __builtin_trap();
  }
  for (std::size_t i = 0; i < state.entryCount; ++i) {
    if (state.entries[i].name.size() > client::core::kMaxEntryName) {
      __builtin_trap();
    }
  }
  return 0;
}
