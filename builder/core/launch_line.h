// What starts the update client on the terminal: the option string and
// launch line of package-file mode (with the command file when the line
// would pass 99 characters), and the shortcut and files of local mode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "builder/core/builder_state.h"

namespace builder::core {

// The option parts that depend only on the project; each is empty unless
// its condition holds.
struct OptionParts {
  std::string a;  // "-a -k<packageName>"  Clear Alternate Storage
  std::string c;  // "-c"                  Close Applications off
  std::string o;  // "-o"                  Clear Persistent Storage
  std::string v;  // "-v<deviceName>"      Verify Device
};

OptionParts BuildOptionParts(const BuilderState& state);

// Part Q, "-q\"<folder>\" ", for the device types whose client takes its
// directory; empty for the others.
std::string ClientDirOption(const BuilderState& state, std::string_view folder);
// Part U, "-4 ", when a loader settings file is shipped.
std::string LoaderSettingsOption(const BuilderState& state);

// The client's device folder in package-file mode: `clientDir` without its
// first character for the 6161 device types (when set), else "windows".
std::string ClientFolder(const BuilderState& state);

// "-p%s %s %s %s %s -y%d -z%d " + Q + U + custom options.
std::string BuildOptionString(const BuilderState& state, const OptionParts& parts);

struct LaunchLine {
  std::string text;
  bool usesCommandFile = false;
  std::string commandFilePath;  // outputFolder + packageName + ".cmd" when used
};

// The install command of package-file mode.  With L = length(clientFolder)
// + length(clientName) + length(option string) + 4, up to 100 gives
// "\<clientFolder>\<clientName> <options>" (at most 99 characters); above,
// "\<clientFolder>\<clientName> @\<clientFolder>\<packageName>.cmd" and the
// command file holding exactly the option string.  A command file that
// cannot be written whole is removed, so the package's component step
// reports it instead of shipping a cut file.
LaunchLine BuildLaunchLine(BuilderState& state, const OptionParts& parts,
                           std::string_view clientName);

// The local-mode command (without the "%d#" prefix); `localModeDir` must
// already end with its separator.
std::string BuildLocalModeCommand(const BuilderState& state, const OptionParts& parts,
                                  std::string_view clientFileName);

struct CopyStep {
  std::string source;
  std::string target;
  std::string waitText;
};

// The files local mode copies into `outputFolder`, in order; sets
// `hasGarImage` when a copied image is a ".gar" file.
std::vector<CopyStep> LocalModeCopyList(BuilderState& state);

// Writes the shortcut `outputFolder` + `packageName` + ".lnk" ("%d#%s") and
// copies the files: 0; 109 when the shortcut cannot be created; 1 (source
// cannot be read) or 2 (target cannot be written) with the path when a copy
// fails, so an incomplete layout is never taken for a whole one; 131 when the
// package name is not one IsValidPackageName accepts.
std::int32_t WriteLocalModeLayout(BuilderState& state, const OptionParts& parts);

}  // namespace builder::core
