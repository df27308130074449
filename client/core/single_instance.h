// The start-up test for a second copy of the client, over the terminal's
// process table.  Whatever goes wrong while looking, the answer never reads
// as success: a snapshot that cannot be taken gives -933, and a first
// entry that cannot be read gives its error code, or -933 when that code
// would be 0.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/device/terminal/processes.h"

namespace client::core {

constexpr int kErrProcessSnapshot = -933;  // "Invalid Process Handle"
constexpr int kAnotherInstance = -1;       // the running copy is brought to the front instead
constexpr std::uint32_t kNoMoreFiles = 18;  // what reading the first entry of an empty snapshot reports

struct InstanceCheck {
  int exitCode = 0;  // 0: go on; otherwise end the process with it
  int count = 0;     // processes of the client's own file name
};

// The exit code for a first snapshot entry that could not be read.
int FirstEntryExitCode(std::uint32_t lastError);

// Counts the processes whose file name equals `ownFile` (any case).
InstanceCheck CheckSingleInstance(const platform::device::terminal::ProcessTable& processes,
                                  std::wstring_view ownFile);

}  // namespace client::core
