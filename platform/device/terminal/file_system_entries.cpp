// Whole entries of the terminal's file system: files opened for a writer
// that keeps the descriptor, and the folder operations of an installer that
// writes a tree beside a folder and moves it in.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/text.h"

namespace platform::device::terminal {
namespace fs = std::filesystem;

// Tries an exclusive create first, so a new name costs no attribute lookup; only when the host
// answers EEXIST are the attributes read, and the existing file is then reopened without O_TRUNC
// so its bytes stay.
int FileSystem::OpenForWriting(std::wstring_view ce_path, bool* existed) const {
  *existed = false;
  auto host = Resolve(ce_path);
  if (!host) {
    return -1;
  }
  // A name the folder does not hold yet is created in one step, without
  // asking the host anything more.
  int fd = ::open(host->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    auto attributes = GetAttributes(ce_path);
    // When GetAttributes finds nothing, because the entry went away between the two steps, nothing
    // is refused here and the reopen below decides.
    if (attributes && (*attributes & (kAttributeReadOnly | kAttributeDirectory))) {
      return -1;
    }
    // O_NOFOLLOW makes this open fail when the last name is a symbolic link, in keeping with the
    // refusal of links.
    fd = ::open(host->c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    *existed = true;
  }
  return fd;
}

int FileSystem::OpenForReading(std::wstring_view ce_path, std::uint64_t* size) const {
  auto host = Resolve(ce_path);
  if (!host) {
    return -1;
  }
  const int fd = ::open(host->c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  // The size and kind come from fstat on the opened descriptor rather than the path, so they
  // describe the very file returned; a folder or anything else not regular is closed and refused,
  // and *size is left untouched.
  if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
    ::close(fd);
    return -1;
  }
  if (fd >= 0) {
    *size = static_cast<std::uint64_t>(info.st_size);
  }
  return fd;
}

std::optional<FoundFile> FileSystem::LookUp(std::wstring_view ce_path) const {
  struct stat info {};
  auto host = Resolve(ce_path, &info);
  // info starts zeroed, so an st_mode still 0 after Resolve is read as nothing existing at that
  // path.
  if (!host || info.st_mode == 0) {
    return std::nullopt;
  }
  FoundFile entry;
  // The name comes from the resolved host path, so it is the spelling stored in the folder, not
  // the one the caller gave.
  entry.name = FromUtf8(host->filename().string());
  entry.is_directory = S_ISDIR(info.st_mode);
  entry.size = S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
  entry.attributes = AttributesOf(*host, info);
  return entry;
}

bool FileSystem::ListEntries(std::wstring_view ce_folder, std::vector<FoundFile>* entries) const {
  auto host = Resolve(ce_folder);
  DIR* dir = host ? ::opendir(host->c_str()) : nullptr;
  if (dir == nullptr) {
    return false;
  }
  bool plain = true;
  while (const dirent* item = ::readdir(dir)) {
    std::string_view name(item->d_name);
    if (name == "." || name == "..") {
      continue;
    }
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW judges a link itself rather than its target; a link, another kind of
    // entry or a failed stat ends the listing with false, leaving the entries gathered so far in
    // *entries.
    if (::fstatat(::dirfd(dir), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(S_ISDIR(info.st_mode) || S_ISREG(info.st_mode))) {
      plain = false;
      break;
    }
    FoundFile entry;
    entry.name = FromUtf8(name);
    entry.is_directory = S_ISDIR(info.st_mode);
    entry.attributes = entry.is_directory ? kAttributeDirectory : kAttributeNormal;
    entries->push_back(std::move(entry));
  }
  ::closedir(dir);
  return plain;
}

bool FileSystem::MoveEntry(std::wstring_view from, std::wstring_view to) const {
  auto source = Resolve(from);
  auto target = Resolve(to);
  if (!source || !target) {
    return false;
  }
  // Equal host paths mean `to` named `from` under another spelling; the target is rebuilt from the
  // last name of `to` as given, e.g. from "\a\Foo" and to "\a\FOO" both resolve to a/Foo, the
  // target becomes a/FOO, and the rename changes only its case.
  if (*target == *source) {
    // The same entry under another spelling: it takes the one given.
    const std::size_t cut = to.find_last_of(L"\\/");
    target =
        target->parent_path() / ToUtf8(cut == std::wstring_view::npos ? to : to.substr(cut + 1));
    // The spelling given is already the stored one: there is nothing to rename.
    if (*target == *source) {
      return true;
    }
  }
  return ::rename(source->c_str(), target->c_str()) == 0;
}

bool FileSystem::ExchangeEntries(std::wstring_view a, std::wstring_view b) const {
  auto first = Resolve(a);
  auto second = Resolve(b);
  return first && second &&
         ::renameat2(AT_FDCWD, first->c_str(), AT_FDCWD, second->c_str(), RENAME_EXCHANGE) == 0;
}

bool FileSystem::CopyPermissions(std::wstring_view from, std::wstring_view to) const {
  auto source = Resolve(from);
  auto target = Resolve(to);
  struct stat info {};
  // lstat reads the source's own mode; only the permission bits (07777) are passed to chmod.
  return source && target && ::lstat(source->c_str(), &info) == 0 &&
         ::chmod(target->c_str(), info.st_mode & 07777) == 0;
}

bool FileSystem::RemoveTree(std::wstring_view ce_path) const {
  auto host = Resolve(ce_path);
  // A path that resolves to the root itself is refused, so the whole file system is never emptied.
  if (!host || *host == root_) {
    return false;
  }
  std::error_code ec;
  // The error_code form reports failure through ec instead of throwing; a path with nothing there
  // removes nothing and still returns true.
  fs::remove_all(*host, ec);  // never follows a link
  return !ec;
}

}  // namespace platform::device::terminal
