// The terminal's file system: CE paths ("\Windows\pkg.txt") mapped below one
// host folder.  Names are looked up without regard to case, as the device
// does; a path that could leave the folder ("..", a drive, a symbolic link)
// is refused rather than resolved.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::device::terminal {

// File attributes with the device's bit values.  Read-only is the host
// file's write permission, so a person looking at the folder sees it; hidden
// and system live in "attributes.txt" beside the file-system root.
enum FileAttribute : std::uint32_t {
  kAttributeReadOnly = 0x01,
  kAttributeHidden = 0x02,
  kAttributeSystem = 0x04,
  kAttributeDirectory = 0x10,
  kAttributeArchive = 0x20,
  kAttributeNormal = 0x80,
  kAttributeCompressed = 0x800,
};

struct FoundFile {
  std::wstring name;  // as stored, without its folder
  bool is_directory = false;
  std::uint32_t attributes = kAttributeNormal;
  std::uint64_t size = 0;  // bytes of a file; 0 for a folder
};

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
  // Refuses a read-only file, as the device does.
  bool DeleteFile(std::wstring_view ce_path) const;
  // Deletes files of one folder as DeleteFile would one by one (folders,
  // links and read-only files stay), in one pass over the folder: for a
  // folder's worth of names as FindFiles listed them.  A name not stored
  // under that spelling is looked up under any case.  Returns how many went.
  std::size_t DeleteFiles(std::wstring_view ce_folder,
                          const std::vector<std::wstring>& names) const;
  // Moves a file over another in one step: a reader sees the old file or
  // the new one, never a part.
  bool ReplaceFile(std::wstring_view from, std::wstring_view to) const;
  // Creates a folder and any missing parents.
  bool CreateDirectory(std::wstring_view ce_path) const;
  // Removes an empty folder that is not read-only.
  bool RemoveDirectory(std::wstring_view ce_path) const;

  // The attributes of a file or folder; nothing when it does not exist.
  std::optional<std::uint32_t> GetAttributes(std::wstring_view ce_path) const;
  // Sets read-only, hidden and system (kAttributeNormal clears them all).
  bool SetAttributes(std::wstring_view ce_path, std::uint32_t attributes) const;

  // The entries of one folder whose names match the pattern's last name,
  // where "*" stands for any run of characters and "?" for one, compared
  // without regard to case; "*.*" matches every name, with a dot or not.
  // "." and ".." are never listed.  Sorted by name, so runs repeat.
  std::vector<FoundFile> FindFiles(std::wstring_view ce_pattern) const;
  // The entries FindFiles would list, from the folder's listing alone, for
  // callers that need only names and which of them are folders: sizes stay
  // 0, and attributes say only whether an entry is a folder.
  std::vector<FoundFile> ListNames(std::wstring_view ce_pattern) const;

  // Whole entries, for an installer that writes a tree beside a folder and
  // then moves it in (file_system_entries.cpp).

  // Opens a file for writing without emptying it: the host descriptor, or
  // -1.  A name the folder does not hold yet is created, in one step; a file
  // there under any case is opened as it is, `*existed` set; a read-only
  // file or a folder is refused, as the device refuses them.
  int OpenForWriting(std::wstring_view ce_path, bool* existed) const;
  // Opens a plain file for reading: the host descriptor, or -1; its size
  // through `size`.
  int OpenForReading(std::wstring_view ce_path, std::uint64_t* size) const;
  // The entry a path names, as FindFiles lists it (its name as stored);
  // nothing when there is none.
  std::optional<FoundFile> LookUp(std::wstring_view ce_path) const;
  // The files and folders of a folder in the host's order, with their names
  // as stored and whether each is a folder (sizes stay 0).  False when the
  // folder cannot be read or holds anything else (a link), which a tree
  // moved whole must not carry along.
  bool ListEntries(std::wstring_view ce_folder, std::vector<FoundFile>* entries) const;
  // Moves a file or folder to another path in one step.  `to` is looked up
  // as every path is: a file there under another spelling is replaced and
  // its spelling kept (an empty folder is replaced too).  Where `to` names
  // `from` itself under another spelling, the entry takes that spelling.
  bool MoveEntry(std::wstring_view from, std::wstring_view to) const;
  // Swaps two entries in one step: neither path is ever missing.
  bool ExchangeEntries(std::wstring_view a, std::wstring_view b) const;
  // Gives `to` the host permissions of `from` (the read-only attribute
  // among them): a folder that takes another's place keeps its look.
  bool CopyPermissions(std::wstring_view from, std::wstring_view to) const;
  // Removes a file, or a folder with everything below it; a link is
  // removed, never followed.  Never the root.
  bool RemoveTree(std::wstring_view ce_path) const;

 private:
  std::vector<FoundFile> Find(std::wstring_view ce_pattern, bool details) const;
  std::optional<std::filesystem::path> Resolve(std::wstring_view ce_path, struct stat* last) const;
  std::uint32_t StoredFlags(const std::filesystem::path& host) const;
  // An existing entry's attributes: its stored flags, read-only from its
  // mode, directory from its kind.
  std::uint32_t AttributesOf(const std::filesystem::path& host, const struct stat& info) const;
  bool StoreFlags(const std::filesystem::path& host, std::uint32_t flags) const;
  // Takes the lines of these paths out of the flags file, in one rewrite.
  bool ForgetFlags(const std::vector<std::filesystem::path>& hosts) const;
  std::filesystem::path AttributeFile() const;
  bool HasAttributeFile() const;

  std::filesystem::path root_;
};

}  // namespace platform::device::terminal
