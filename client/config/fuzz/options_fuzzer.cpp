// Any option text: the scanner must end with a status, never read or write
// outside the text or the state's fields.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/config/options.h"
#include "client/targets/reference_profile.h"
#include "platform/device/terminal/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first byte decides whether the input is a command file's content
  // (with trailing command-line text) or the command line itself.
  bool as_file = !bytes.empty() && (bytes[0] & 1) != 0;
  if (!bytes.empty()) {
    bytes.remove_prefix(1);
  }
  client::core::ClientState state;
  client::core::OptionActions actions;
  actions.letters = client::targets::kReference.options;
  int calls = 0;
  actions.set_skip_copy_merge = [&calls] { ++calls; };
  std::wstring text;
  int status = client::core::kOk;
  if (as_file) {
    std::size_t split = bytes.find('|');
    std::string_view file = bytes.substr(0, split);
    std::wstring trailing =
        split == std::string_view::npos
            ? std::wstring()
            : platform::device::terminal::WidenCodePage(bytes.substr(split + 1));
    status = client::core::ComposeCommandFileText(file, trailing, &text);
  } else {
    text = platform::device::terminal::WidenCodePage(bytes);
  }
  if (status == client::core::kOk) {
    status = client::core::ScanOptions(text, state, actions);
  }
  client::core::FinishOptions(state);
  if (status != client::core::kOk && status != client::core::kErrSyntax) {
    __builtin_trap();
  }
  if (state.packageName.size() > client::core::kMaxPackageName ||
      state.keepList.size() > client::core::kMaxKeepList ||
      state.deleteList.size() > client::core::kMaxDeleteList || state.entryCount > 1) {
    __builtin_trap();
  }
  return 0;
}
