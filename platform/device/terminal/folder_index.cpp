#include "platform/device/terminal/folder_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/posix_io.h"
#include "platform/device/terminal/text.h"

namespace platform::device::terminal {
namespace fs = std::filesystem;

namespace {

std::wstring Folded(std::wstring_view name) {
  std::wstring folded(name);
  for (wchar_t& c : folded) {
    c = FoldCase(c);
  }
  return folded;
}

// Lists a folder with each entry's kind as the directory says it; false when
// the folder cannot be read to its end.
template <typename Visit>
bool ListFolder(const std::string& folder, Visit visit) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    return false;
  }
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") {
      visit(std::string(name), entry->d_type == DT_DIR);
    }
    errno = 0;
  }
  const bool complete = errno == 0;
  closedir(dir);
  return complete;
}

// The folder listed again for one name: where no index can be kept.
std::optional<StoredName> ScanFolder(const fs::path& folder, std::wstring_view name) {
  std::optional<StoredName> found;
  const std::string exact = ToUtf8(name);
  ListFolder(folder.string(), [&](std::string stored, bool is_folder) {
    if (EqualsIgnoreCase(FromUtf8(stored), name) && (!found || stored == exact)) {
      found = StoredName{std::move(stored), is_folder};
    }
  });
  return found;
}

constexpr std::uint32_t kWatchedEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

constexpr std::size_t kMostFolders = 1024;

// One event with the longest name a folder can hold.
constexpr std::size_t kLargestEvent = sizeof(inotify_event) + NAME_MAX + 1;

// Every index of the process, behind one lock; the watches share one
// descriptor, read without blocking before each lookup.
class FolderIndexes {
 public:
  static FolderIndexes& Get() {
    static FolderIndexes* indexes = new FolderIndexes();  // lives until exit
    return *indexes;
  }

  std::optional<StoredName> Find(const fs::path& folder, std::wstring_view name, bool drain) {
    std::lock_guard lock(mutex_);
    if (watches_ < 0) {
      return ScanFolder(folder, name);
    }
    if (drain) {
      Drain();
    }
    Folder* index = Lookup(folder);
    if (index == nullptr) {
      return ScanFolder(folder, name);
    }
    auto found = index->names.find(Folded(name));
    if (found == index->names.end() || found->second.empty()) {
      return std::nullopt;
    }
    const std::vector<StoredName>& stored = found->second;
    if (stored.size() > 1) {
      const std::string exact = ToUtf8(name);
      for (const StoredName& entry : stored) {
        if (entry.name == exact) {
          return entry;
        }
      }
    }
    return stored.front();
  }

 private:
  struct Folder {
    int watch = -1;
    // The folder the index was listed from: a folder removed and made again
    // under the same name while something still holds the old one open is
    // not heard of (its watch stays quiet until the last holder lets go).
    dev_t device = 0;
    ino_t inode = 0;
    // Folded name -> the entries stored under it (two only where something
    // outside made both).
    std::unordered_map<std::wstring, std::vector<StoredName>> names;
  };

  FolderIndexes() { watches_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }

  // The folder's name in its plain form; lookups come in runs through one
  // folder, so the last one is kept.
  const std::string& KeyOf(const fs::path& folder) {
    if (folder.native() != last_folder_) {
      last_key_ = folder.lexically_normal().string();
      last_folder_ = folder.native();
    }
    return last_key_;
  }

  static std::string ParentOf(std::string_view key) {
    while (key.size() > 1 && key.back() == '/') {
      key.remove_suffix(1);
    }
    const std::size_t slash = key.rfind('/');
    return std::string(slash == std::string_view::npos ? std::string_view()
                                                       : key.substr(0, slash == 0 ? 1 : slash));
  }

  Folder* Lookup(const fs::path& folder) {
    const std::string key = KeyOf(folder);
    if (auto it = folders_.find(key); it != folders_.end()) {
      // A folder whose parent is indexed too is heard removed or moved
      // through the parent's watch; only one whose parent is not (the top
      // folder of a path) is asked of the host.
      if (folders_.count(ParentOf(key)) != 0) {
        return &it->second;
      }
      struct stat now {};
      if (::stat(key.c_str(), &now) == 0 && now.st_dev == it->second.device &&
          now.st_ino == it->second.inode) {
        return &it->second;
      }
      Forget(it->second.watch, true);
    }
    if (folders_.size() >= kMostFolders) {
      ForgetAll();  // a long run through many folders: start again
    }
    // Watch first, then list: a change made while listing is seen twice at
    // worst, never missed.
    int watch = inotify_add_watch(watches_, key.c_str(), kWatchedEvents);
    if (watch < 0) {
      return nullptr;
    }
    if (auto old = by_watch_.find(watch); old != by_watch_.end()) {
      folders_.erase(old->second);  // the same folder under another spelling
    }
    Folder index;
    index.watch = watch;
    struct stat listed_folder {};
    if (::stat(key.c_str(), &listed_folder) != 0) {
      inotify_rm_watch(watches_, watch);
      by_watch_.erase(watch);
      return nullptr;
    }
    index.device = listed_folder.st_dev;
    index.inode = listed_folder.st_ino;
    const bool listed =
        ListFolder(key, [&](std::string stored, bool is_folder) { Add(index, stored, is_folder); });
    if (!listed) {
      inotify_rm_watch(watches_, watch);
      by_watch_.erase(watch);
      return nullptr;
    }
    by_watch_[watch] = key;
    return &folders_.emplace(key, std::move(index)).first->second;
  }

  // A name made again (or renamed over) takes the kind of its new entry.
  static void Add(Folder& index, const std::string& stored, bool is_folder) {
    auto& names = index.names[Folded(FromUtf8(stored))];
    auto same = std::find_if(names.begin(), names.end(),
                             [&](const StoredName& entry) { return entry.name == stored; });
    if (same == names.end()) {
      names.push_back(StoredName{stored, is_folder});
    } else {
      same->is_folder = is_folder;
    }
  }

  static void Remove(Folder& index, const std::string& stored) {
    auto it = index.names.find(Folded(FromUtf8(stored)));
    if (it == index.names.end()) {
      return;
    }
    std::erase_if(it->second, [&](const StoredName& entry) { return entry.name == stored; });
    if (it->second.empty()) {
      index.names.erase(it);
    }
  }

  // A folder gone or moved takes the indexes below it along: their keys
  // name paths that no longer lead to them, and their own watches say
  // nothing (a folder moved with its parent stays where it is in it).
  void Forget(int watch, bool remove_watch) {
    auto it = by_watch_.find(watch);
    if (it == by_watch_.end()) {
      return;
    }
    const std::string key = it->second;
    folders_.erase(key);
    by_watch_.erase(it);
    if (remove_watch) {
      inotify_rm_watch(watches_, watch);
    }
    ForgetBelow(key);
  }

  void ForgetBelow(const std::string& key) {
    const std::string prefix = key + "/";
    for (auto it = folders_.begin(); it != folders_.end();) {
      if (it->first.compare(0, prefix.size(), prefix) == 0) {
        inotify_rm_watch(watches_, it->second.watch);
        by_watch_.erase(it->second.watch);
        it = folders_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void ForgetAll() {
    for (const auto& [watch, key] : by_watch_) {
      inotify_rm_watch(watches_, watch);
    }
    by_watch_.clear();
    folders_.clear();
  }

  // Applies every change the kernel has queued since the last lookup.
  void Drain() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t got =
          common::RetryOnEintr([&] { return read(watches_, buffer, sizeof buffer); });
      if (got <= 0) {
        return;  // EAGAIN: nothing more queued
      }
      // The kernel hands out as many queued events as fit: with room left
      // for one more of any length, the queue was empty when it was read,
      // and asking again would only hear EAGAIN.
      const bool emptied = static_cast<std::size_t>(got) + kLargestEvent <= sizeof buffer;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          ForgetAll();  // changes were lost: list again on next use
          continue;
        }
        if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
          Forget(event->wd, (event->mask & IN_IGNORED) == 0);
          continue;
        }
        auto watched = by_watch_.find(event->wd);
        if (watched == by_watch_.end() || event->len == 0) {
          continue;
        }
        Folder& index = folders_.at(watched->second);
        std::string stored(event->name);  // NUL-padded by the kernel
        if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
          Add(index, stored, (event->mask & IN_ISDIR) != 0);
        } else if (event->mask & (IN_DELETE | IN_MOVED_FROM)) {
          // Two entries that swapped places in one step are each heard
          // moved away after the other arrived: a name moved away is
          // dropped only when the folder no longer holds it.
          struct stat still {};
          const std::string path = watched->second + "/" + stored;
          if ((event->mask & IN_MOVED_FROM) != 0 && ::lstat(path.c_str(), &still) == 0) {
            Add(index, stored, S_ISDIR(still.st_mode));
          } else {
            Remove(index, stored);
          }
          if ((event->mask & IN_ISDIR) != 0) {
            // Whatever the path leads to now, it is not the folder indexed
            // under it.
            if (auto moved = folders_.find(path); moved != folders_.end()) {
              Forget(moved->second.watch, true);
            } else {
              ForgetBelow(path);
            }
          }
        }
      }
      if (emptied) {
        return;
      }
    }
  }

  std::mutex mutex_;
  int watches_ = -1;
  std::string last_folder_;
  std::string last_key_;
  std::unordered_map<std::string, Folder> folders_;
  std::unordered_map<int, std::string> by_watch_;
};

}  // namespace

std::optional<StoredName> LookUpIgnoringCase(const fs::path& folder, std::wstring_view name,
                                             bool drain) {
  return FolderIndexes::Get().Find(folder, name, drain);
}

std::optional<std::string> FindNameIgnoringCase(const fs::path& folder, std::wstring_view name) {
  auto found = FolderIndexes::Get().Find(folder, name, true);
  if (!found) {
    return std::nullopt;
  }
  return std::move(found->name);
}

}  // namespace platform::device::terminal
