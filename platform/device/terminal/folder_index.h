// Finding a name in a host folder without regard to case, in time that does
// not grow with the folder.  Each folder looked into is listed once into an
// index of case-folded names; a kernel watch on the folder keeps the index in
// step with every create, rename and delete made after that, by this process
// or any other.  Where no watch can be had (the per-user limits), the folder
// is listed again on each lookup instead: slower, never wrong.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::device::terminal {

// An entry of a folder as the index knows it.
struct StoredName {
  std::string name;  // as stored
  // True only for a folder known to be one (listed as a folder, or made as
  // one since): never a symbolic link.  False says nothing: ask the host.
  bool is_folder = false;
};

// The entry of `folder` whose name equals `name` without regard to case (the
// one spelt exactly as `name` where something outside made two), or nothing
// when the folder holds no such entry (or cannot be read).  With `drain`
// false the changes queued since the last lookup are not applied first: for
// a run of lookups made in one step, of which the first drained.
std::optional<StoredName> LookUpIgnoringCase(const std::filesystem::path& folder,
                                             std::wstring_view name, bool drain = true);

// The name as stored in `folder` that equals `name` without regard to case,
// or nothing when the folder holds no such entry (or cannot be read).
std::optional<std::string> FindNameIgnoringCase(const std::filesystem::path& folder,
                                                std::wstring_view name);

}  // namespace platform::device::terminal
