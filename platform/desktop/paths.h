// Path helpers that understand both separators.  Builder paths may come from
// project files written on either kind of desktop, and device paths always
// use "\", so nothing here assumes the host's separator.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::desktop {

// Appends a separator to a non-empty text that does not already end with one.
// The separator is "/" when the text holds one, else "\" when it holds one,
// else `default_separator` ('\0' for none).  Returns the separator found in
// the text, or '\0' when it held neither (also for an empty text, which is
// left alone).
char AppendSeparator(std::string& text, char default_separator);

// A path taken apart the way the builder needs it: drive ("C:" or empty),
// folder (ending with its separator, or empty), name, and extension (with
// its dot, or empty).  Either separator ends a folder.
struct PathParts {
  std::string drive;
  std::string folder;
  std::string name;
  std::string extension;

  std::string DriveAndFolder() const { return drive + folder; }
  std::string NameAndExtension() const { return name + extension; }
};

PathParts SplitPath(std::string_view path);

bool EqualsNoCase(std::string_view a, std::string_view b);
bool EndsWithNoCase(std::string_view text, std::string_view suffix);

// Looks for an entry called `name` in `folder`, first with the exact spelling
// and then without regard to case, so folders made on a case-blind desktop
// are still found.  Returns the entry's path, or nothing.
std::optional<std::filesystem::path> FindEntryNoCase(const std::filesystem::path& folder,
                                                     std::string_view name);

// The first regular file in `folder` whose extension equals `extension`
// (with dot, without regard to case), in name order so the choice is the
// same on every run.  Nothing when the folder is missing or holds none.
std::optional<std::filesystem::path> FindFirstFileWithExtension(const std::filesystem::path& folder,
                                                                std::string_view extension);

// The folder that holds this user's builder settings: $XDG_CONFIG_HOME/romlift,
// else $HOME/.config/romlift, else ".romlift" in the current folder.
std::filesystem::path UserConfigFolder();

}  // namespace platform::desktop
