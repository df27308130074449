#include "client/job/package_watch.h"

#include "client/job/housekeeping.h"
#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/text.h"

namespace client::core {

std::wstring DescriptorServerPath(const ClientState& state) {
  if (state.packageName.empty()) return {};
  std::wstring path = state.packageDir;
  const wchar_t separator = path.find(L'\\') != std::wstring::npos ? L'\\' : L'/';
  if (!path.empty() && path.back() != separator) path.push_back(separator);
  return path + state.packageName + L".apd";
}

PackageWatch::PackageWatch(const ClientState& state,
                           const platform::device::terminal::FileSystem& files, Transfer* transfer)
    : state_(state), files_(files), transfer_(transfer) {}

void PackageWatch::TakeStagedCopy() {
  if (staged_taken_) return;
  staged_taken_ = true;
  if (!state_.networkMode || transfer_ == nullptr || state_.packageName.empty()) return;
  const std::wstring own = std::wstring(kPackageFolder) + L"\\" + state_.packageName + L".apd";
  auto bytes = files_.ReadFile(own, kLargestDescriptor + 1);
  // Without a copy that is a descriptor there is no version to hold the
  // server to (and a whole copy is what makes a cut read of the server's
  // descriptor tell itself apart: no whole descriptor begins another).
  if (!bytes || bytes->size() > kLargestDescriptor || !DescriptorIsWhole(*bytes)) return;
  reference_ = std::move(*bytes);
  server_path_ = DescriptorServerPath(state_);
}

PackageWatch::Read PackageWatch::ReadDescriptor() {
  Read read;
  read.result = transfer_->ReadSmallFile(server_path_, kLargestDescriptor, &read.bytes,
                                         without_stamps_ ? nullptr : &read.stamp);
  return read;
}

WatchAnswer PackageWatch::Check() {
  TakeStagedCopy();
  if (server_path_.empty()) return {WatchResult::kNotWatched, 0};
  if (replaced_) return {WatchResult::kReplaced, kErrPackageMissing};
  Read read = ReadDescriptor();
  if (read.result == Transfer::kReadNotOffered) return {WatchResult::kNotWatched, 0};
  if (read.result == 0 || read.result == Transfer::kReadNoStamp) {
    // One answer of one connection may be that connection's fault: the
    // server has to say it again on a fresh one.
    const int first = read.result;
    transfer_->ftp_disconnect();
    if (const int connected = transfer_->ftp_connect(state_); connected != 0) {
      return {WatchResult::kUnreadable, connected};
    }
    read = ReadDescriptor();
    if (read.result == 0 && first == 0) {
      return Replaced(platform::device::terminal::ToUtf8(server_path_) +
                      " is gone from the server (550 on two connections)");
    }
    if (read.result == Transfer::kReadNoStamp && first == Transfer::kReadNoStamp) {
      // A server without MDTM; one that gave a stamp before does not lose it.
      if (stamp_) return {WatchResult::kUnreadable, kErrTransfer};
      without_stamps_ = true;
      read = ReadDescriptor();
    }
  }
  return Judge(read);
}

WatchAnswer PackageWatch::Judge(const Read& read) {
  if (read.result < 0) return {WatchResult::kUnreadable, read.result};
  if (read.result != 1) return {WatchResult::kUnreadable, kErrTransfer};
  const std::string path = platform::device::terminal::ToUtf8(server_path_);
  if (read.bytes != *reference_) {
    // A copy cut short (a data connection the server ended early, a TFTP
    // read that stopped) differs too: only a whole descriptor is another
    // version.
    if (!DescriptorIsWhole(read.bytes)) return {WatchResult::kUnreadable, kErrTransfer};
    return Replaced(path + " on the server is not the descriptor the agent staged");
  }
  if (!read.stamp.empty()) {
    if (stamp_ && read.stamp != *stamp_) {
      return Replaced(path + " was put up again (MDTM " + *stamp_ + ", now " + read.stamp + ")");
    }
    if (!stamp_) stamp_ = read.stamp;
  }
  return {WatchResult::kSame, 0};
}

WatchAnswer PackageWatch::Replaced(std::string why) {
  why_ = std::move(why);
  replaced_ = true;
  return {WatchResult::kReplaced, kErrPackageMissing};
}

std::string PackageWatch::ReplacedEvent() const {
  return "package " + platform::device::terminal::ToUtf8(state_.packageName) +
         " was replaced on the server while it was fetched: " + why_ +
         "; nothing more is written, the next run takes the new version";
}

}  // namespace client::core
