#include "client/job/package_watch.h"

#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/text.h"

namespace client::core {

namespace {

constexpr std::wstring_view kPackageFolder = L"\\application\\veltrak\\pkg";

}  // namespace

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
  if (!bytes || bytes->size() > kLargestDescriptor) return;
  // Without the agent's copy there is no version to hold the server to.
  reference_ = std::move(*bytes);
  server_path_ = DescriptorServerPath(state_);
}

int PackageWatch::Check() {
  TakeStagedCopy();
  if (server_path_.empty()) return 0;
  if (replaced_) return kErrPackageMissing;
  std::string bytes;
  std::string stamp;
  const int read = transfer_->ReadSmallFile(server_path_, kLargestDescriptor, &bytes, &stamp);
  if (read == Transfer::kReadNotOffered) return 0;
  if (read < 0) return read;
  const std::string path = platform::device::terminal::ToUtf8(server_path_);
  if (read == 0) {
    why_ = path + " is gone from the server";
  } else if (bytes != *reference_) {
    why_ = path + " on the server is not the descriptor the agent staged";
  } else if (stamp_ && stamp != *stamp_) {
    why_ = path + " was put up again (MDTM " + *stamp_ + ", now " + stamp + ")";
  } else {
    if (!stamp_) stamp_ = std::move(stamp);
    return 0;
  }
  replaced_ = true;
  return kErrPackageMissing;
}

std::string PackageWatch::ReplacedEvent() const {
  return "package " + platform::device::terminal::ToUtf8(state_.packageName) +
         " was replaced on the server while it was fetched: " + why_ +
         "; nothing more is written, the next run takes the new version";
}

}  // namespace client::core
