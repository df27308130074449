// The device hands a program its command line as one text; a Linux process
// gets words.  An agent starts the client with the launch line as one word:
// that word is the line as it stands.  Several words come from a person at a
// shell, and JoinArguments rebuilds the text from them so that the option
// scanner sees what was meant: a word holding a blank lost its quotes to
// the shell, so they are put back around its value ("-d\My Dir\" becomes
// -d"\My Dir\", "@\a b.cmd" becomes @"\a b.cmd").
#pragma once

#include <string>
#include <vector>

namespace client::core {

std::wstring JoinArguments(const std::vector<std::string>& words);

}  // namespace client::core
