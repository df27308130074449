/*
 * Splits and compares builder and device paths byte by byte, accepting '/' or '\' wherever one
 * appears, and searches folders for entries without regard to case. The folder searches collect
 * every match and return the smallest path, so repeated runs over the same folder give the same
 * answer. UserConfigFolder picks the settings folder from the environment.
 */
#include "platform/desktop/paths.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace platform::desktop {

char AppendSeparator(std::string& text, char default_separator) {
  if (text.empty()) return '\0';
  char found = '\0';
  // When both kinds appear, '/' wins: "C:\a/b" gets '/' appended.
  if (text.find('/') != std::string::npos) {
    found = '/';
  } else if (text.find('\\') != std::string::npos) {
    found = '\\';
  }
  const char separator = found != '\0' ? found : default_separator;
  // Example: "dir" with default '/' becomes "dir/", but the function returns '\0' because the text
  // held no separator.
  if (separator != '\0' && text.back() != separator) text.push_back(separator);
  return found;
}

PathParts SplitPath(std::string_view path) {
  PathParts parts;
  // A drive is only a letter and a colon at the very start. Example: "C:\x\y.tar.gz" gives "C:",
  // "\x\", "y.tar", ".gz".
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    parts.drive = std::string(path.substr(0, 2));
    path.remove_prefix(2);
  }
  const auto last_separator = path.find_last_of("/\\");
  std::string_view file = path;
  if (last_separator != std::string_view::npos) {
    parts.folder = std::string(path.substr(0, last_separator + 1));
    file = path.substr(last_separator + 1);
  }
  // The dot is searched only in the file part, so "a.b/c" has no extension. ".profile" gives an
  // empty name and extension ".profile".
  const auto dot = file.find_last_of('.');
  if (dot == std::string_view::npos) {
    parts.name = std::string(file);
  } else {
    parts.name = std::string(file.substr(0, dot));
    parts.extension = std::string(file.substr(dot));
  }
  return parts;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // Case is folded one byte at a time with std::tolower, so multibyte letters are compared
  // exactly.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

std::optional<std::filesystem::path> FindEntryNoCase(const std::filesystem::path& folder,
                                                     std::string_view name) {
  std::error_code error;
  const auto exact = folder / std::string(name);
  // An error from exists() is ignored and the case-blind scan below runs.
  if (std::filesystem::exists(exact, error)) return exact;
  std::vector<std::filesystem::path> matches;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (EqualsNoCase(it->path().filename().string(), name)) matches.push_back(it->path());
  }
  if (matches.empty()) return std::nullopt;
  // When several spellings match, such as "Dev" and "dev", the smallest path wins, so the choice
  // does not depend on directory order.
  return *std::min_element(matches.begin(), matches.end());
}

std::optional<std::filesystem::path> FindFirstFileWithExtension(const std::filesystem::path& folder,
                                                                std::string_view extension) {
  std::error_code error;
  std::vector<std::filesystem::path> matches;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code type_error;
    if (!it->is_regular_file(type_error)) continue;
    // filesystem's extension() takes only the last dot ("a.tar.gz" gives ".gz"), and a name like
    // ".bin" has no extension, so it never matches.
    if (EqualsNoCase(it->path().extension().string(), extension)) matches.push_back(it->path());
  }
  if (matches.empty()) return std::nullopt;
  return *std::min_element(matches.begin(), matches.end());
}

std::filesystem::path UserConfigFolder() {
  // The XDG value is used only when it is an absolute path; a relative value falls through to
  // HOME.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    return std::filesystem::path(xdg) / "romlift";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".config" / "romlift";
  }
  return std::filesystem::path(".romlift");
}

}  // namespace platform::desktop
