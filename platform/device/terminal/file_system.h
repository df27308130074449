// The terminal's file system: CE paths ("\Windows\pkg.txt") mapped below one
// host folder.  Names are looked up without regard to case, as the device
// does; a path that could leave the folder ("..", a drive, a symbolic link)
// is refused rather than resolved.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::device::terminal {

class FileSystem {
 public:
  explicit FileSystem(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }

  // The host path of a CE path, or nothing when the path is refused.  Folders
  // and files that exist are found under any case; the rest of the path keeps
  // the case it was given in, so a later create makes that name.
  std::optional<std::filesystem::path> Resolve(std::wstring_view ce_path) const;

  bool Exists(std::wstring_view ce_path) const;
  bool IsDirectory(std::wstring_view ce_path) const;
  std::optional<std::uint64_t> FileSize(std::wstring_view ce_path) const;

  // Reads at most max_bytes from the start of a file.
  std::optional<std::string> ReadFile(std::wstring_view ce_path,
                                      std::size_t max_bytes = SIZE_MAX) const;
  // Creates or replaces a file; its folder must exist.
  bool WriteFile(std::wstring_view ce_path, std::string_view bytes) const;
  // Copies a file over another, replacing it.
  bool CopyFile(std::wstring_view from, std::wstring_view to) const;
  bool DeleteFile(std::wstring_view ce_path) const;
  // Moves a file over another in one step: a reader sees the old file or
  // the new one, never a part.
  bool ReplaceFile(std::wstring_view from, std::wstring_view to) const;
  // Creates a folder and any missing parents.
  bool CreateDirectory(std::wstring_view ce_path) const;

 private:
  std::filesystem::path root_;
};

}  // namespace platform::device::terminal
