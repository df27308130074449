// The client's path helpers: SplitPath takes a device path apart, and the
// join helpers build the server and device paths the job uses, refusing any
// that would not fit the device's fields instead of cutting them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace client::core {

// Splits "C:\dir\name.ext" into drive ("C:"), folder ("\dir\"), name
// ("name") and extension (".ext", from the first "."); each output may be
// null.  False, with every output cleared, for a path over 255 characters.
bool SplitPath(std::wstring_view path, std::wstring* drive, std::wstring* folder,
               std::wstring* name, std::wstring* extension);

// A package file's path below the download folder: the folder, a separator
// unless it is empty or ends in one ("\" when the folder holds a "\",
// otherwise "/"), and the name.  Nothing when it exceeds 199 characters.
std::optional<std::wstring> JoinServerPath(std::wstring_view folder, std::wstring_view name);

// A file below a device folder: the folder, "\" unless it ends in one, and
// the name.  Nothing when it exceeds 199 characters.
std::optional<std::wstring> JoinDevicePath(std::wstring_view folder, std::wstring_view name);

}  // namespace client::core
