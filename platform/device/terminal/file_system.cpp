#include "platform/device/terminal/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/device/terminal/folder_index.h"
#include "platform/device/terminal/text.h"

namespace platform::device::terminal {
namespace fs = std::filesystem;

namespace {

// Splits a CE path into its names; both separators count, since CE accepts
// either.  Returns false for names that cannot stay below the root.
bool SplitNames(std::wstring_view path, std::vector<std::wstring>* names) {
  std::wstring current;
  auto flush = [&]() -> bool {
    if (current.empty() || current == L".") {
      current.clear();
      return true;
    }
    if (current == L"..") {
      return false;
    }
    names->push_back(current);
    current.clear();
    return true;
  };
  for (wchar_t c : path) {
    if (c == L'\\' || c == L'/') {
      if (!flush()) {
        return false;
      }
      continue;
    }
    // A drive or stream name, and control characters, have no place in a
    // device path; refusing them keeps every name a plain file name.
    if (c == L':' || c < 0x20) {
      return false;
    }
    current.push_back(c);
  }
  return flush();
}

// Glob match without regard to case; "*" any run, "?" one character.
bool GlobMatch(std::wstring_view pattern, std::wstring_view name) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = std::wstring_view::npos;
  std::size_t resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() &&
               (pattern[p] == L'?' || FoldCase(pattern[p]) == FoldCase(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::wstring_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') {
    ++p;
  }
  return p == pattern.size();
}

// The device's rule on top of the glob: a pattern ending ".*" also matches
// names without any extension, so "*.*" lists every name.
bool NameMatches(std::wstring_view pattern, std::wstring_view name) {
  if (GlobMatch(pattern, name)) {
    return true;
  }
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == L".*" &&
      name.find(L'.') == std::wstring_view::npos) {
    return GlobMatch(pattern.substr(0, pattern.size() - 2), name);
  }
  return false;
}

bool HostReadOnly(const fs::path& host) {
  std::error_code ec;
  auto status = fs::status(host, ec);
  return !ec && (status.permissions() & fs::perms::owner_write) == fs::perms::none;
}

// Hidden and system flags of every process sharing the terminal go through
// one file; this lock keeps the threads of one process from interleaving.
std::mutex& AttributeFileMutex() {
  static std::mutex mutex;
  return mutex;
}

constexpr std::uint32_t kStoredFlags = kAttributeHidden | kAttributeSystem;

struct stat NoEntry() {
  struct stat none {};
  return none;
}

bool ReadOnlyMode(const struct stat& info) { return (info.st_mode & S_IWUSR) == 0; }

// "attributes.txt" read once: the flags of each path below the root that
// has any.
std::unordered_map<std::string, std::uint32_t> ReadFlagLines(const fs::path& file) {
  std::unordered_map<std::string, std::uint32_t> flags;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t blank = line.find(' ');
    if (blank == std::string::npos) {
      continue;
    }
    std::uint32_t value = 0;
    std::from_chars(line.data(), line.data() + blank, value);
    flags.emplace(line.substr(blank + 1), value & kStoredFlags);  // the first line counts
  }
  return flags;
}

// Rewrites the flags file without the lines whose path `drop` picks, and
// with `added` (when not empty) at its end; leaves the file alone when that
// changes nothing.
template <typename Drop>
bool RewriteFlagLines(const fs::path& file, Drop drop, const std::string& added) {
  std::vector<std::string> kept;
  bool changed = false;
  {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      std::size_t blank = line.find(' ');
      if (blank != std::string::npos && drop(line.substr(blank + 1))) {
        changed = true;
        continue;
      }
      kept.push_back(line);
    }
  }
  if (!added.empty()) {
    kept.push_back(added);
    changed = true;
  }
  if (!changed) {
    return true;
  }
  std::ofstream out(file, std::ios::trunc);
  for (const auto& line : kept) {
    out << line << '\n';
  }
  return static_cast<bool>(out.flush());
}

}  // namespace

FileSystem::FileSystem(fs::path root) : root_(std::move(root)) {}

std::optional<fs::path> FileSystem::Resolve(std::wstring_view ce_path) const {
  return Resolve(ce_path, nullptr);
}

// `last`, when given, receives what lstat said of the last name (st_mode 0
// when it does not exist), so callers need not ask the host again.  A name
// found is never a symbolic link, so that is also what stat would say.
// Each name is looked up in its folder's index first: a name the folder does
// not hold costs no call to the host, nor does a folder the index knows to be
// one (never a link); every other name found is checked with lstat.
std::optional<fs::path> FileSystem::Resolve(std::wstring_view ce_path, struct stat* last) const {
  std::vector<std::wstring> names;
  if (!SplitNames(ce_path, &names)) {
    return std::nullopt;
  }
  struct stat info {};
  fs::path host = root_;
  bool exists = true;
  if (names.empty() && ::stat(host.c_str(), &info) != 0) {
    info = {};
  }
  bool drain = true;  // the index catches up once a lookup
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::wstring& name = names[i];
    if (!exists) {
      host /= ToUtf8(name);
      continue;
    }
    auto stored = LookUpIgnoringCase(host, name, drain);
    drain = false;
    if (!stored) {
      exists = false;
      info = {};
      host /= ToUtf8(name);
      continue;
    }
    fs::path next = host / stored->name;
    const bool wanted = i + 1 == names.size() && last != nullptr;
    if (stored->is_folder && !wanted) {
      host = std::move(next);
      continue;
    }
    if (::lstat(next.c_str(), &info) == 0) {
      if (S_ISLNK(info.st_mode)) {
        return std::nullopt;
      }
      host = std::move(next);
    } else {
      // Gone since the index last heard: the name stays as given.
      exists = false;
      info = {};
      host /= ToUtf8(name);
    }
  }
  if (last != nullptr) {
    *last = exists ? info : NoEntry();
  }
  return host;
}

bool FileSystem::Exists(std::wstring_view ce_path) const {
  struct stat info {};
  return Resolve(ce_path, &info) && info.st_mode != 0;
}

bool FileSystem::IsDirectory(std::wstring_view ce_path) const {
  struct stat info {};
  return Resolve(ce_path, &info) && S_ISDIR(info.st_mode);
}

std::optional<std::uint64_t> FileSystem::FileSize(std::wstring_view ce_path) const {
  struct stat info {};
  if (!Resolve(ce_path, &info) || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(info.st_size);
}

std::optional<std::string> FileSystem::ReadFile(std::wstring_view ce_path,
                                                std::size_t max_bytes) const {
  auto host = Resolve(ce_path);
  std::error_code ec;
  if (!host || !fs::is_regular_file(*host, ec)) {
    return std::nullopt;
  }
  std::ifstream in(*host, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string data;
  char chunk[65536];
  while (data.size() < max_bytes && in) {
    std::size_t want = std::min(sizeof chunk, max_bytes - data.size());
    in.read(chunk, static_cast<std::streamsize>(want));
    data.append(chunk, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) {
    return std::nullopt;
  }
  return data;
}

bool FileSystem::WriteFile(std::wstring_view ce_path, std::string_view bytes) const {
  auto host = Resolve(ce_path);
  if (!host) {
    return false;
  }
  std::ofstream out(*host, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

bool FileSystem::CopyFile(std::wstring_view from, std::wstring_view to) const {
  auto source = Resolve(from);
  auto target = Resolve(to);
  std::error_code ec;
  if (!source || !target || !fs::is_regular_file(*source, ec)) {
    return false;
  }
  return fs::copy_file(*source, *target, fs::copy_options::overwrite_existing, ec) && !ec;
}

bool FileSystem::DeleteFile(std::wstring_view ce_path) const {
  struct stat info {};
  auto host = Resolve(ce_path, &info);
  if (!host || !S_ISREG(info.st_mode) || ReadOnlyMode(info)) {
    return false;
  }
  std::error_code ec;
  if (!fs::remove(*host, ec) || ec) {
    return false;
  }
  StoreFlags(*host, 0);
  return true;
}

std::size_t FileSystem::DeleteFiles(std::wstring_view ce_folder,
                                    const std::vector<std::wstring>& names) const {
  auto folder = Resolve(ce_folder);
  if (!folder || names.empty()) {
    return 0;
  }
  // The folder is opened once, never through a link; each name is then one
  // status and one unlink relative to it.
  const int dir = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    return 0;
  }
  // Only a flags file needs to hear which files went.
  const bool flagged = HasAttributeFile();
  std::wstring base(ce_folder);
  if (base.empty() || (base.back() != L'\\' && base.back() != L'/')) {
    base += L'\\';
  }
  struct Share {
    std::size_t deleted = 0;
    std::vector<fs::path> gone;
  };
  auto delete_names = [&](std::size_t from, std::size_t to, Share& share) {
    for (std::size_t i = from; i < to; ++i) {
      const std::wstring& name = names[i];
      std::wstring_view plain(name);
      if (plain.empty() || plain == L"." || plain == L".." ||
          plain.find_first_of(L"\\/:") != std::wstring_view::npos) {
        continue;
      }
      const std::string stored = ToUtf8(name);
      struct stat info {};
      if (::fstatat(dir, stored.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        share.deleted += DeleteFile(base + name) ? 1 : 0;  // another spelling, or gone
        continue;
      }
      if (!S_ISREG(info.st_mode) || ReadOnlyMode(info) || ::unlinkat(dir, stored.c_str(), 0) != 0) {
        continue;
      }
      if (flagged) {
        share.gone.push_back(*folder / stored);
      }
      ++share.deleted;
    }
  };
  // Most of an unlink is the host freeing the file, which two threads do
  // side by side (in half the time, measured on a folder of 8,000 files): a
  // long list is cut in two.
  constexpr std::size_t kSplitAt = 256;
  Share first;
  Share second;
  std::size_t half = names.size();
  std::thread helper;
  if (names.size() >= kSplitAt) {
    half = names.size() / 2;
    try {
      helper = std::thread(delete_names, half, names.size(), std::ref(second));
    } catch (const std::system_error&) {
      half = names.size();  // no thread to be had: all in this one
    }
  }
  delete_names(0, half, first);
  if (helper.joinable()) {
    helper.join();
  }
  ::close(dir);
  first.gone.insert(first.gone.end(), std::make_move_iterator(second.gone.begin()),
                    std::make_move_iterator(second.gone.end()));
  ForgetFlags(first.gone);
  return first.deleted + second.deleted;
}

bool FileSystem::ReplaceFile(std::wstring_view from, std::wstring_view to) const {
  auto source = Resolve(from);
  auto target = Resolve(to);
  std::error_code ec;
  if (!source || !target || !fs::is_regular_file(*source, ec) || fs::is_directory(*target, ec)) {
    return false;
  }
  fs::rename(*source, *target, ec);
  return !ec;
}

bool FileSystem::CreateDirectory(std::wstring_view ce_path) const {
  auto host = Resolve(ce_path);
  if (!host) {
    return false;
  }
  std::error_code ec;
  fs::create_directories(*host, ec);
  return !ec && fs::is_directory(*host, ec);
}

}  // namespace platform::device::terminal

namespace platform::device::terminal {

bool FileSystem::RemoveDirectory(std::wstring_view ce_path) const {
  auto host = Resolve(ce_path);
  std::error_code ec;
  if (!host || *host == root_ || !fs::is_directory(*host, ec) || HostReadOnly(*host) ||
      !fs::is_empty(*host, ec)) {
    return false;
  }
  if (!fs::remove(*host, ec) || ec) {
    return false;
  }
  StoreFlags(*host, 0);
  return true;
}

std::optional<std::uint32_t> FileSystem::GetAttributes(std::wstring_view ce_path) const {
  struct stat info {};
  auto host = Resolve(ce_path, &info);
  if (!host || info.st_mode == 0) {
    return std::nullopt;
  }
  return AttributesOf(*host, info);
}

std::uint32_t FileSystem::AttributesOf(const fs::path& host, const struct stat& info) const {
  std::uint32_t attributes = StoredFlags(host);
  if (ReadOnlyMode(info)) {
    attributes |= kAttributeReadOnly;
  }
  if (S_ISDIR(info.st_mode)) {
    attributes |= kAttributeDirectory;
  }
  return attributes == 0 ? kAttributeNormal : attributes;
}

bool FileSystem::SetAttributes(std::wstring_view ce_path, std::uint32_t attributes) const {
  auto host = Resolve(ce_path);
  std::error_code ec;
  if (!host || *host == root_ || !fs::exists(*host, ec)) {
    return false;
  }
  fs::permissions(
      *host, fs::perms::owner_write,
      (attributes & kAttributeReadOnly) ? fs::perm_options::remove : fs::perm_options::add, ec);
  if (ec) {
    return false;
  }
  return StoreFlags(*host, attributes & kStoredFlags);
}

std::vector<FoundFile> FileSystem::FindFiles(std::wstring_view ce_pattern) const {
  return Find(ce_pattern, true);
}

std::vector<FoundFile> FileSystem::ListNames(std::wstring_view ce_pattern) const {
  return Find(ce_pattern, false);
}

std::vector<FoundFile> FileSystem::Find(std::wstring_view ce_pattern, bool details) const {
  std::vector<FoundFile> found;
  std::size_t cut = ce_pattern.find_last_of(L"\\/");
  std::wstring_view folder =
      cut == std::wstring_view::npos ? std::wstring_view() : ce_pattern.substr(0, cut);
  std::wstring_view pattern =
      cut == std::wstring_view::npos ? ce_pattern : ce_pattern.substr(cut + 1);
  auto host = Resolve(folder);
  if (!host || pattern.empty()) {
    return found;
  }
  // The flags file is read once for the whole listing, not once a name.
  std::unordered_map<std::string, std::uint32_t> flags;
  if (details && HasAttributeFile()) {
    std::lock_guard lock(AttributeFileMutex());
    flags = ReadFlagLines(AttributeFile());
  }
  DIR* dir = opendir(host->c_str());
  if (dir == nullptr) {
    return found;
  }
  while (const dirent* item = readdir(dir)) {
    const std::string stored(item->d_name);
    if (stored == "." || stored == ".." || item->d_type == DT_LNK) {
      continue;
    }
    std::wstring name = FromUtf8(stored);
    if (!NameMatches(pattern, name)) {
      continue;
    }
    FoundFile entry;
    entry.name = std::move(name);
    if (!details && (item->d_type == DT_REG || item->d_type == DT_DIR)) {
      // The listing's kind is all a caller without details needs.
      entry.is_directory = item->d_type == DT_DIR;
      entry.attributes = entry.is_directory ? kAttributeDirectory : kAttributeNormal;
      found.push_back(std::move(entry));
      continue;
    }
    struct stat info {};
    if (::fstatat(dirfd(dir), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISLNK(info.st_mode)) {
      continue;  // gone since the listing, or a link
    }
    entry.is_directory = S_ISDIR(info.st_mode);
    std::uint32_t attributes = entry.is_directory ? std::uint32_t{kAttributeDirectory} : 0;
    if (details) {
      entry.size = S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
      if (!flags.empty()) {
        if (auto stored_flags =
                flags.find((*host / stored).lexically_relative(root_).generic_string());
            stored_flags != flags.end()) {
          attributes |= stored_flags->second;
        }
      }
      if (ReadOnlyMode(info)) {
        attributes |= kAttributeReadOnly;
      }
    }
    entry.attributes = attributes == 0 ? kAttributeNormal : attributes;
    found.push_back(std::move(entry));
  }
  closedir(dir);
  std::sort(found.begin(), found.end(),
            [](const FoundFile& a, const FoundFile& b) { return a.name < b.name; });
  return found;
}

fs::path FileSystem::AttributeFile() const { return root_.parent_path() / "attributes.txt"; }

// Asked of the terminal folder's index, so that a terminal whose files never
// had flags costs no open per lookup.
bool FileSystem::HasAttributeFile() const {
  fs::path folder = root_.parent_path();
  auto found = LookUpIgnoringCase(folder.empty() ? fs::path(".") : folder, L"attributes.txt");
  return found && found->name == "attributes.txt";
}

// "attributes.txt": one "<flags> <path below the root>" a line.
std::uint32_t FileSystem::StoredFlags(const fs::path& host) const {
  if (!HasAttributeFile()) {
    return 0;
  }
  std::lock_guard lock(AttributeFileMutex());
  std::ifstream in(AttributeFile());
  std::string relative = host.lexically_relative(root_).generic_string();
  std::string line;
  while (std::getline(in, line)) {
    std::size_t blank = line.find(' ');
    if (blank != std::string::npos && line.substr(blank + 1) == relative) {
      std::uint32_t flags = 0;
      std::from_chars(line.data(), line.data() + blank, flags);
      return flags & kStoredFlags;
    }
  }
  return 0;
}

bool FileSystem::ForgetFlags(const std::vector<fs::path>& hosts) const {
  if (hosts.empty() || !HasAttributeFile()) {
    return true;
  }
  std::unordered_set<std::string> forgotten;
  for (const auto& host : hosts) {
    forgotten.insert(host.lexically_relative(root_).generic_string());
  }
  std::lock_guard lock(AttributeFileMutex());
  return RewriteFlagLines(
      AttributeFile(), [&](const std::string& path) { return forgotten.count(path) != 0; }, "");
}

bool FileSystem::StoreFlags(const fs::path& host, std::uint32_t flags) const {
  if (flags == 0 && !HasAttributeFile()) {
    return true;  // no line to take out
  }
  std::string relative = host.lexically_relative(root_).generic_string();
  std::lock_guard lock(AttributeFileMutex());
  return RewriteFlagLines(
      AttributeFile(), [&](const std::string& path) { return path == relative; },
      flags != 0 ? std::to_string(flags) + " " + relative : std::string());
}

}  // namespace platform::device::terminal
