/*
 * Splits device paths into drive, folder, name and extension. It also joins a folder and a file
 * name into server or device paths. Results longer than kMaxPath or kMaxFolder are refused rather
 * than cut.
 */
#include "client/config/split_path.h"

#include "client/config/client_state.h"

namespace client::core {

bool SplitPath(std::wstring_view path, std::wstring* drive, std::wstring* folder,
               std::wstring* name, std::wstring* extension) {
  // The outputs are cleared first, so a failed call leaves them all empty.
  for (std::wstring* out : {drive, folder, name, extension}) {
    if (out != nullptr) {
      out->clear();
    }
  }
  if (path.size() > kMaxPath) {
    return false;
  }
  std::wstring_view rest = path;
  // Everything up to the first colon is the drive: "C:\dir\a.b" gives "C:".
  if (std::size_t colon = rest.find(L':'); colon != std::wstring_view::npos) {
    if (drive != nullptr) {
      drive->assign(rest.substr(0, colon + 1));
    }
    rest.remove_prefix(colon + 1);
  }
  // A folder is taken only when the rest starts with "\". "dir\name.ext" has no folder and gives
  // the name "dir\name".
  if (!rest.empty() && rest[0] == L'\\') {
    std::size_t last = rest.rfind(L'\\');
    if (folder != nullptr) {
      folder->assign(rest.substr(0, last + 1));
    }
    rest.remove_prefix(last + 1);
  }
  // The first dot splits: "a.tar.gz" gives "a" and ".tar.gz".
  std::size_t dot = rest.find(L'.');
  if (name != nullptr) {
    name->assign(rest.substr(0, dot));
  }
  if (extension != nullptr && dot != std::wstring_view::npos) {
    extension->assign(rest.substr(dot));
  }
  return true;
}

std::optional<std::wstring> JoinServerPath(std::wstring_view folder, std::wstring_view name) {
  std::wstring path(folder);
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') {
    // "pkg\dir" takes "\", while "pkg/dir" takes "/". An empty folder gets no separator, so the
    // result is the name alone.
    path.push_back(path.find(L'\\') != std::wstring::npos ? L'\\' : L'/');
  }
  path.append(name);
  if (path.size() > kMaxFolder) {
    return std::nullopt;
  }
  return path;
}

std::optional<std::wstring> JoinDevicePath(std::wstring_view folder, std::wstring_view name) {
  std::wstring path(folder);
  // An empty folder gives "\name", unlike JoinServerPath.
  if (path.empty() || path.back() != L'\\') {
    path.push_back(L'\\');
  }
  path.append(name);
  if (path.size() > kMaxFolder) {
    return std::nullopt;
  }
  return path;
}

}  // namespace client::core
