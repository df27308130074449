/*
 * Provides the terminal's job steps. Closing applications, deleting files, housekeeping and
 * restoring the configuration do nothing or only write a trace line. The archive checks build a
 * GarEnvironment from the stored file system and trace for each call and forward it to the shared
 * extraction functions.
 */
#include "client/core/terminal_steps.h"

#include "client/core/gar_extract.h"
#include "client/core/trace.h"
#include "platform/device/terminal/text.h"

namespace client::core {

// The file system is held by reference and must outlive this object; trace may be null.
TerminalJobSteps::TerminalJobSteps(const platform::device::terminal::FileSystem& files, Trace* trace)
    : files_(files), trace_(trace) {}

// This terminal process shows no other programs' windows, so a pass finds
// nothing to close.
int TerminalJobSteps::CloseApplicationsPass() {
  return 0;
}

void TerminalJobSteps::DeleteMatchingFiles(std::wstring_view pattern) {
  if (trace_) {
    trace_->Format("rlift deletion of %s not available in this build\r\n",
                   platform::device::terminal::ToUtf8(pattern).c_str());
  }
}

// Reports success without writing the descriptor copy, so the caller's string stays as it was.
int TerminalJobSteps::PackageHousekeeping(std::wstring*) {
  if (trace_) {
    trace_->Line("rlift package housekeeping not available in this build\r\n");
  }
  return 0;
}

void TerminalJobSteps::RestoreSystemConfig() {}

// The qualified name calls the free function, not this member, which would otherwise call itself.
int TerminalJobSteps::CheckGar(std::wstring_view archive, std::wstring_view folder) {
  GarEnvironment environment{files_, trace_};
  return client::core::CheckGar(environment, archive, folder);
}

int TerminalJobSteps::InstallGar(std::wstring_view archive, std::wstring_view folder) {
  GarEnvironment environment{files_, trace_};
  return client::core::InstallGar(environment, archive, folder);
}

}  // namespace client::core
