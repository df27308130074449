// Whether the package on the server is still the one the agent staged on
// the terminal.  A deploy takes the package's descriptor off the server
// before it changes the first file of the package folder and puts the new
// descriptor up last, so an entry fetched between two checks that both find
// the descriptor unchanged is of the staged version.  Unchanged means the
// same bytes as the copy the agent keeps in "\application\veltrak\pkg"
// (every version text and component size is in them) and, where the server
// gives one, the same MDTM stamp as at the first check of the process: a
// deploy that puts the same descriptor up again still gets a new stamp.
//
// The watch tells four answers apart, and only evidence makes "replaced":
// - same: the descriptor was read whole, holds the staged bytes, and its
//   stamp (where the server gives stamps) is the first one read whole;
// - replaced: a descriptor that parses whole (DescriptorIsWhole) and
//   differs from the staged copy, or the staged bytes under a stamp read
//   whole that differs from the first one read whole, or the server saying
//   the descriptor is not there (550) twice, the second time on a fresh
//   connection;
// - unreadable: anything less (a broken or refused MDTM or RETR, a stamp
//   not given whole, a copy that does not parse whole, as a read the server
//   ended early gives, a single 550, a failed TFTP read); a load error with
//   the transfer's code, which the job retries like a failed fetch;
// - not watched: local mode, no package name, no staged copy that parses
//   whole, a transfer without the read.
// Once replaced, the package stays replaced for the whole process; no other
// answer is remembered beyond the stamp of the first check.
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

enum class WatchResult { kSame, kReplaced, kUnreadable, kNotWatched };

struct WatchAnswer {
  WatchResult result = WatchResult::kNotWatched;
  // kErrPackageMissing when replaced, the load error (a negative transfer
  // code) when unreadable, else 0.
  int code = 0;

  bool operator==(const WatchAnswer&) const = default;
};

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

  // Reads the descriptor on the server (on a connected transfer) and
  // answers.  Asking again on a fresh connection disconnects and connects
  // the transfer with the state's settings; the caller's connection is then
  // that new one.
  WatchAnswer Check();

  // Why the last Check answered replaced.
  const std::string& why() const { return why_; }
  // The event-log line of the last Check that answered replaced: the
  // package, why it counts as replaced, and what happens next.
  std::string ReplacedEvent() const;
  // The descriptor's path on the server; empty when the package is not
  // watched.
  const std::wstring& server_path() const { return server_path_; }

 private:
  // One read of the descriptor: ReadSmallFile's result, bytes and stamp.
  struct Read {
    int result = 0;
    std::string bytes;
    std::string stamp;
  };
  Read ReadDescriptor();
  WatchAnswer Judge(const Read& read);
  WatchAnswer Replaced(std::string why);

  const ClientState& state_;
  const platform::device::terminal::FileSystem& files_;
  Transfer* transfer_;
  std::wstring server_path_;
  bool staged_taken_ = false;
  std::optional<std::string> reference_;  // the agent's copy of the descriptor
  std::optional<std::string> stamp_;      // its MDTM stamp at the first check
  // The server answered MDTM as a command it does not have on two
  // connections and had given no stamp before: bytes alone are compared.
  bool without_stamps_ = false;
  bool replaced_ = false;
  std::string why_;
};

// The server path of a package's descriptor: PACKAGEDIR, its separator, the
// package name and ".apd"; empty without a package name.
std::wstring DescriptorServerPath(const ClientState& state);

}  // namespace client::core
