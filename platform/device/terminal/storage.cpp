/*
 * Answers free-space queries by scanning storage.conf on every call for the longest listed folder
 * that covers the folder asked about. A matching "fails" line, or a count that is not plain
 * digits, makes the query fail. When no line matches, the host file system's free space at the
 * resolved folder is returned. FolderKey normalises both sides, so case, slash direction and
 * trailing separators do not matter. Write produces the file.
 */
#include "platform/device/terminal/storage.h"

#include <cwctype>
#include <fstream>
#include <sstream>

#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/text.h"

namespace platform::device::terminal {
namespace {

// "\Temp\" and "\temp" name the same folder.
std::wstring FolderKey(std::wstring_view folder) {
  // For example, "/Temp/" becomes "\temp", "Temp" becomes "\temp" and "" becomes "\".
  std::wstring key;
  for (wchar_t c : folder) {
    key.push_back(c == L'/' ? L'\\' : static_cast<wchar_t>(std::towlower(c)));
  }
  while (!key.empty() && key.back() == L'\\') {
    key.pop_back();
  }
  if (key.empty() || key.front() != L'\\') {
    key.insert(key.begin(), L'\\');
  }
  return key;
}

bool Below(const std::wstring& path, const std::wstring& folder) {
  // A line for the root folder covers every path.
  if (folder == L"\\") {
    return true;
  }
  // Requires a whole-component prefix: "\temp" covers "\temp" and "\temp\a" but not "\tempx".
  return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == L'\\');
}

}  // namespace

StorageStandIn::StorageStandIn(std::filesystem::path terminal_folder, const FileSystem& files)
    : terminal_folder_(std::move(terminal_folder)), files_(files) {}

std::optional<std::uint64_t> StorageStandIn::FreeBytesAvailable(std::wstring_view folder) const {
  const std::wstring path = FolderKey(folder);
  // An empty folder asks about the root; the original spelling is kept for the file-system calls.
  const std::wstring query = folder.empty() ? std::wstring(L"\\") : std::wstring(folder);
  // A folder that does not exist fails before storage.conf is read.
  if (!files_.IsDirectory(query)) {
    return std::nullopt;
  }
  // A missing storage.conf simply yields no lines, which leads to the host fallback.
  std::ifstream in(terminal_folder_ / kScriptFile);
  std::string line;
  std::size_t best_length = 0;
  bool matched = false;
  std::optional<std::uint64_t> best;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    std::string word;
    std::string rest;
    if (line.rfind("free ", 0) == 0) {
      // The last blank separates the folder from the count, so folder names may contain blanks:
      // "free \Storage Card 1024" gives the folder "\Storage Card" and the count "1024".
      auto blank = line.rfind(' ');
      word = line.substr(blank + 1);
      rest = line.substr(5, blank - 5);
    } else if (line.rfind("fails ", 0) == 0) {
      rest = line.substr(6);
    } else {
      continue;
    }
    const std::wstring store = FolderKey(FromUtf8(rest));
    // Shorter matches are skipped, but an equal-length one replaces the earlier, so when a folder
    // is listed twice the last line wins.
    if (!Below(path, store) || (matched && store.size() < best_length)) {
      continue;
    }
    matched = true;
    best_length = store.size();
    // Cleared first, so a "fails" line, or a count that is not digits, leaves the query failing.
    best.reset();
    // At most 19 digits always fit in 64 bits, so stoull cannot throw here.
    if (!word.empty() && word.find_first_not_of("0123456789") == std::string::npos &&
        word.size() <= 19) {
      best = std::stoull(word);
    }
  }
  // Once a line matches, its answer stands even when it is a failure; the host is not consulted.
  if (matched) {
    return best;
  }
  // Falls back to the host folder the terminal path maps to; a path that cannot be resolved, or a
  // space error, fails the query.
  auto host = files_.Resolve(query);
  std::error_code ec;
  auto space = host ? std::filesystem::space(*host, ec) : std::filesystem::space_info{};
  if (!host || ec) {
    return std::nullopt;
  }
  return space.available;
}

bool StorageStandIn::Write(
    const std::filesystem::path& terminal_folder,
    const std::vector<std::pair<std::wstring, std::optional<std::uint64_t>>>& stores) {
  // Truncates any earlier script; binary mode keeps the "\n" line ends as written.
  std::ofstream out(terminal_folder / kScriptFile, std::ios::binary | std::ios::trunc);
  for (const auto& [folder, bytes] : stores) {
    if (bytes) {
      out << "free " << ToUtf8(folder) << ' ' << *bytes << '\n';
    } else {
      out << "fails " << ToUtf8(folder) << '\n';
    }
  }
  // False when the file could not be opened or written.
  return static_cast<bool>(out.flush());
}

}  // namespace platform::device::terminal
