// The start of rlm: program folder, device catalogue, command line and the
// batch run with its exit codes.
//
//   rlm -N <project.rlp> [-G -V <version>] [-D] [-I <n> -S <server> -U <user> -P <password>]
//       [-B] [-M] [-J <name>] [-O <client>] [-L <library>] [-C <dir>] [-F <dir>] [-K <dir>]
//       [-T <loader settings>] [-W <kind>;<input>;<output>]
//
// Switch letters are taken in either case; a value follows its letter
// directly or after blanks.  The operations run in the order G, D, I while
// the status is 0; the exit code is the first failure's status, or 0.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "builder/core/builder_state.h"

namespace builder::rlm {

inline constexpr std::int32_t kExitNoGui = 1;

// The command line as one text, as the original program received it: an
// argument holding a blank (or empty) is put in double quotes, after the
// switch letter when it is a switch with its value ("-N/a b/p.rlp" becomes
// -N"/a b/p.rlp").  An argument holding a double quote cannot be carried
// and yields nothing (the caller ends with 20).
std::optional<std::string> JoinArguments(const std::vector<std::string>& arguments);

// Cuts the next token out of `text` from `position` on: skips blanks; a
// token starting with a double quote runs to the next double quote, any
// other to the next blank.  `end` is set when the token reaches the end of
// the text.  An empty result means no token was left.
std::string NextToken(std::string_view text, std::size_t& position, bool& end);

struct Requests {
  int switches = 0;
  bool generate = false;
  bool descriptor = false;
  bool install = false;
  bool projectGiven = false;
  std::optional<std::string> packageName;  // -J
  std::optional<std::string> utilityPath;  // -O
  std::optional<std::string> libraryPath;  // -L
  // The first -W build that failed; it ends the run before G, D and I.
  std::int32_t archiveStatus = 0;
};

// One pass over the command line, setting the settings of `state` and the
// requests.  Returns 0, 13, 19 or 20.  -W builds its archive at once.
std::int32_t ParseCommandLine(core::BuilderState& state, std::string_view text, Requests& requests);

// The batch run after parsing; returns the exit code.  `detail`, when
// given, receives what the status text alone does not say: the project file
// that could not be read, or the FTP server that could not be reached.
std::int32_t RunBatch(core::BuilderState& state, const Requests& requests,
                      std::int32_t parseStatus, std::string* detail = nullptr);

// What the desktop window supplies to Main: the window itself, run when no
// switch was given, and where messages go before it is up ("Unable to open
// rlm.ini").  Batch mode uses neither.
struct GuiStart {
  std::function<int(core::BuilderState&)> run;
  core::MessageSink* startupMessages = nullptr;
};

// The whole program: the process exit code.
int Main(const std::vector<std::string>& arguments, const GuiStart& gui = {});

}  // namespace builder::rlm
