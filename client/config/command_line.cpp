#include "client/config/command_line.h"

#include "platform/device/terminal/text.h"

namespace client::core {

std::wstring JoinArguments(const std::vector<std::string>& words) {
  // An agent hands over the launch line as one argument: that is the line,
  // blanks and all ("-pSample     -y5 -z10 " is three options, not one).
  if (words.size() == 1) {
    return platform::device::terminal::FromUtf8(words.front());
  }
  std::wstring line;
  for (const auto& word : words) {
    std::wstring text = platform::device::terminal::FromUtf8(word);
    if (!line.empty()) {
      line.push_back(L' ');
    }
    bool needs_quotes =
        text.find(L' ') != std::wstring::npos && text.find(L'"') == std::wstring::npos;
    if (!needs_quotes) {
      line += text;
    } else if (text.size() >= 2 && (text[0] == L'-' || text[0] == L'@')) {
      std::size_t head = text[0] == L'@' ? 1 : 2;
      line += text.substr(0, head) + L'"' + text.substr(head) + L'"';
    } else {
      line += L'"' + text + L'"';
    }
  }
  return line;
}

}  // namespace client::core
