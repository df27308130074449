// The device hands a program its command line as one text; a Linux process
// gets words.  JoinArguments rebuilds the text from the words so that the
// option scanner sees what the agent's launch line said: a word holding a
// blank lost its quotes to the shell, so they are put back around its value
// ("-d\My Dir\" becomes -d"\My Dir\", "@\a b.cmd" becomes @"\a b.cmd").
#pragma once

#include <string>
#include <vector>

namespace client::core {

std::wstring JoinArguments(const std::vector<std::string>& words);

}  // namespace client::core
