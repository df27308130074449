// Read-only INI files with the lookup rules the device catalogue and the
// project file were written against:
//  - sections and keys keep file order;
//  - section and key names are matched without regard to case, and the first
//    match wins (a repeated section or key is never consulted);
//  - blanks and tabs around names and values are trimmed, and a value
//    enclosed in a matching pair of double or single quotes loses them;
//  - a line inside a section without "=" is a key with an empty value, lines
//    starting with ";" are comments, lines before the first section belong
//    to no section and are never seen;
//  - every query has a buffer size in characters, the terminating NUL
//    included, as the callers' fixed buffers have: a value keeps at most
//    size - 1 characters, and a name list (each name followed by a NUL, the
//    list by one more) holds only the names that fit whole.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform::desktop {

class IniFile {
 public:
  // A missing or unreadable file gives an empty IniFile (`loaded()` false);
  // the callers treat that the same as a file without sections.
  static IniFile Load(const std::filesystem::path& path);
  static IniFile Parse(std::string_view text);

  bool loaded() const { return loaded_; }

  std::vector<std::string> SectionNames(std::size_t buffer_chars) const;
  std::vector<std::string> KeyNames(std::string_view section, std::size_t buffer_chars) const;
  std::string GetString(std::string_view section, std::string_view key,
                        std::string_view default_value, std::size_t buffer_chars) const;

 private:
  struct Entry {
    std::string key;
    std::string value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };

  const Section* FindSection(std::string_view name) const;

  bool loaded_ = false;
  std::vector<Section> sections_;
};

}  // namespace platform::desktop
