// The terminal's free space per folder, as GetDiskFreeSpaceEx reports it
// to the caller.  A real terminal has several stores (the object store, a
// flash disk, a storage card), each with its own free space; here the file
// "storage.conf" in the terminal folder names them, one line each:
//
//   free \Temp 1048576       a folder and everything below it has that many bytes free
//   fails \Storage Card      the query on that folder (and below) fails
//
// The longest matching folder wins (compared without regard to case);
// folders that no line names report the host file system's free space.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::device::terminal {

class FileSystem;

class StorageStandIn {
 public:
  static constexpr const char* kScriptFile = "storage.conf";

  // `terminal_folder` holds storage.conf; `files` is the terminal's file system.
  StorageStandIn(std::filesystem::path terminal_folder, const FileSystem& files);

  // Bytes free to the caller below `folder`; nothing when the query fails
  // (also for a folder that does not exist).
  std::optional<std::uint64_t> FreeBytesAvailable(std::wstring_view folder) const;

  // Writes storage.conf from (folder, bytes) pairs; bytes absent means the
  // query fails there.
  static bool Write(
      const std::filesystem::path& terminal_folder,
      const std::vector<std::pair<std::wstring, std::optional<std::uint64_t>>>& stores);

 private:
  std::filesystem::path terminal_folder_;
  const FileSystem& files_;
};

}  // namespace platform::device::terminal
