// The client's command line and "@" command file.
//
// Every per-job option comes from one text: the process command line, or a
// command file named on it with "@" (the builder switches to one when the
// line would be too long).  Options are "-" and a letter anywhere in the text;
// see ScanOptions for the value forms.  Values that do not fit their field,
// and values holding a line break, are refused with kErrSyntax rather than
// cut, so a long name can never turn into a different, shorter one.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "client/config/client_state.h"
#include "client/config/profile.h"

namespace platform::device::terminal {
class FileSystem;
}

namespace client::core {

struct OptionActions {
  // -U acts while the text is scanned (re-enables the boot-time copy and
  // registry merge), so it has happened even when a later option fails.
  std::function<void()> set_skip_copy_merge;
  // The build's option letters, from its profile; any other letter is a
  // syntax error, and the inert ones are accepted without effect.  Left
  // empty, every option is refused.
  targets::OptionSet letters = {};
  // What the -# group's first value means in this build.
  targets::HashGroupMeaning hash_group = targets::HashGroupMeaning::kReference;
  // The text after "@file" on the command line is ignored rather than
  // appended to the file's options.
  bool command_file_alone = false;
  // When given, a failed parse says here what it did not accept: the
  // option as written, or the command file, for the message to the person.
  std::wstring* rejected = nullptr;
  // A -# group whose number is neither 0 nor 1, with its second and third
  // words: 0 or kErrSyntax.  None: every such number is kErrSyntax.
  std::function<int(std::int32_t number, std::wstring_view second, std::wstring_view third)>
      own_hash_group = {};
};

// Expands "@file [more options]" into the option text; any other command
// line is returned as it is.  kErrSyntax for a missing closing quote, a file
// that cannot be read, a file of 1000 bytes or more, or a result longer than
// kMaxOptionText characters.
int ExpandCommandLine(std::wstring_view command_line,
                      const platform::device::terminal::FileSystem& files, std::wstring* text);

// The text of a command file as the scanner gets it: the 8-bit file content
// (up to its first NUL) in wide text, and when the command line had more
// text after the file's name, one blank and that text.
int ComposeCommandFileText(std::string_view file_bytes, std::wstring_view trailing,
                           std::wstring* text);

// Scans the options into the state; 0 or kErrSyntax at the first error
// (values parsed before it stay set).
int ScanOptions(std::wstring_view text, ClientState& state, const OptionActions& actions);

// What follows every scan, also a failed one: the default response file and
// the rule that -1 only holds with unlimited retries.
void FinishOptions(ClientState& state);

// The whole first step of configuration: expand, scan, finish.
int ParseCommandLine(std::wstring_view command_line,
                     const platform::device::terminal::FileSystem& files, ClientState& state,
                     const OptionActions& actions);

}  // namespace client::core
