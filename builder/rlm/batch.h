// The start of rlm: program folder, device catalogue, command line and the
// batch run with its exit codes.
//
//   rlm -N <project.rlp> [-G -V <version>] [-D] [-I <n> -S <server> -U <user> -P <password>]
//       [-B] [-M] [-J <name>] [-O <client>] [-L <library>] [-C <dir>] [-F <dir>] [-K <dir>]
//       [-T <loader settings>] [-W <kind>;<input>;<output>]
//
// Switch letters are taken in either case; a value follows its letter
// directly or as the next argument.  The operations run in the order G, D,
// I while the status is 0; the exit code is the first failure's status, or 0.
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
  // What a status of parsing (13, 19, 20) or of the -W specification did
  // not accept, said the way the user wrote it: "unknown switch: -X".
  std::string culprit;
};

// The command line as the shell split it.  A switch's value follows its
// letter in the same argument or is the next argument.  Behind the letter
// it is read the way the one-line command line of the desktop system was:
// a value that starts with a double quote ends at the next one (-N"a b.rlp"),
// and the rest of the argument is read on as more switches; any other value
// runs to the end of its argument.  A value that is an argument of its own
// is taken as it stands, double quotes and blanks included, so a password or
// path that holds a double quote can be given that way (-P 'pa"ss').
//
// One pass over the arguments (without the program's name), setting the
// settings of `state` and the requests.  Returns 0, 13, 19 or 20, with the
// culprit in `requests`.  -W builds its archive at once.
std::int32_t ParseCommandLine(core::BuilderState& state, const std::vector<std::string>& arguments,
                              Requests& requests);

// The batch run after parsing; returns the exit code.  `detail`, when
// given, receives what the status text alone does not say: the project file
// that could not be read, or the FTP server that could not be reached.
std::int32_t RunBatch(core::BuilderState& state, const Requests& requests, std::int32_t parseStatus,
                      std::string* detail = nullptr);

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
