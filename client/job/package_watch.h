// Whether the package on the server is still the one the agent staged on
// the terminal.  A deploy takes the package's descriptor off the server
// before it changes the first file of the package folder and puts the new
// descriptor up last, so an entry fetched between two checks that both find
// the descriptor unchanged is of the staged version.  Unchanged means the
// same bytes as the copy the agent keeps in "\application\veltrak\pkg"
// (every version text and component size is in them) and, where the server
// gives one, the same MDTM stamp as at the first check of the process: a
// deploy that puts the same descriptor up again still gets a new stamp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "client/config/client_state.h"
#include "client/job/job_services.h"

namespace platform::device::terminal {
class FileSystem;
}

namespace client::core {

class PackageWatch {
 public:
  // Descriptors are read up to this size; the builder writes a few hundred
  // bytes per component.
  static constexpr std::size_t kLargestDescriptor = 1 << 20;

  PackageWatch(const ClientState& state, const platform::device::terminal::FileSystem& files,
               Transfer* transfer);

  // Takes the agent's copy of the own descriptor before the housekeeping
  // may copy or delete it; once per process, later calls keep the first.
  void TakeStagedCopy();

  // 0 while the package is the staged one (or cannot be watched: local
  // mode, no package name, no copy staged by the agent, a transfer without
  // the read), kErrPackageMissing
  // once it was found gone or changed (and from then on, for the whole
  // process), or the transfer's code when the descriptor could not be read.
  int Check();

  // Why the last Check gave kErrPackageMissing.
  const std::string& why() const { return why_; }
  // The event-log line of the last Check that gave kErrPackageMissing:
  // the package, why it counts as replaced, and what happens next.
  std::string ReplacedEvent() const;
  // The descriptor's path on the server; empty when the package is not
  // watched.
  const std::wstring& server_path() const { return server_path_; }

 private:
  const ClientState& state_;
  const platform::device::terminal::FileSystem& files_;
  Transfer* transfer_;
  std::wstring server_path_;
  bool staged_taken_ = false;
  std::optional<std::string> reference_;  // the agent's copy of the descriptor
  std::optional<std::string> stamp_;      // its MDTM stamp at the first check
  bool replaced_ = false;
  std::string why_;
};

// The server path of a package's descriptor: PACKAGEDIR, its separator, the
// package name and ".apd"; empty without a package name.
std::wstring DescriptorServerPath(const ClientState& state);

}  // namespace client::core
