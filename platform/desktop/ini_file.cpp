/*
 * Reads INI text into sections and entries kept in file order and answers lookups against them.
 * Load reads the whole file and hands the text to Parse; any file it cannot read gives a default
 * IniFile. Every query finds its section with FindSection, which takes the first name that matches
 * without regard to case. The query then trims its answer to the caller's buffer size: GetString
 * truncates the text, and FitNames cuts the name lists.
 */
#include "platform/desktop/ini_file.h"

#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>

#include "platform/desktop/paths.h"

namespace platform::desktop {
namespace {

// Only blanks and tabs are trimmed; a line holding nothing else becomes empty.
std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Keeps the names that fit whole into a list buffer of `buffer_chars`.
std::vector<std::string> FitNames(const std::vector<std::string>& names, std::size_t buffer_chars) {
  std::vector<std::string> fitting;
  // A zero-size buffer has no room even for the final NUL, so no names fit.
  if (buffer_chars == 0) return fitting;
  std::size_t used = 1;  // the list's final NUL
  for (const auto& name : names) {
    // The loop stops at the first name that does not fit, so later, shorter names are dropped too
    // and order is kept. Example with 10 chars and "ab", "cde", "f": used goes 1, 4, 8, 10, and
    // all three fit.
    if (used + name.size() + 1 > buffer_chars) break;
    used += name.size() + 1;
    fitting.push_back(name);
  }
  return fitting;
}

}  // namespace

IniFile IniFile::Load(const std::filesystem::path& path) {
  // A folder opens as a stream but fails at the first read, which the
  // stream reports by throwing: it is no file to load.
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return IniFile{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return IniFile{};
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return IniFile{};
  }
  // The stream is checked after reading; a hard read error gives the same empty result as a
  // missing file.
  if (in.bad()) return IniFile{};
  return Parse(text);
}

IniFile IniFile::Parse(std::string_view text) {
  IniFile ini;
  // Text that is empty or holds no sections still counts as loaded; only a Load failure leaves
  // this false.
  ini.loaded_ = true;
  Section* current = nullptr;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is still parsed. Stripping the '\r' lets CRLF files parse the
    // same as LF ones.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    // A line is a comment only when ';' is its first non-blank character; a later ';' stays part
    // of the value.
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      // Text after ']' is ignored, and a header with no ']' takes the rest of the line. Example:
      // "[ Dev ] x" gives section "Dev".
      const auto name =
          Trim(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1));
      ini.sections_.push_back(Section{std::string(name), {}});
      // push_back may move earlier sections, but `current` is reset right after every push, so it
      // always points to the last section.
      current = &ini.sections_.back();
      continue;
    }
    if (current == nullptr) continue;
    const auto equals = line.find('=');
    Entry entry;
    // Without '=', substr(0, npos) takes the whole line as the key and the value stays empty.
    entry.key = std::string(Trim(line.substr(0, equals)));
    if (equals != std::string_view::npos) {
      auto value = Trim(line.substr(equals + 1));
      // One quote character alone, or mismatched quotes such as 'a", is kept as it is.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      entry.value = std::string(value);
    }
    // A line such as "=x" has an empty key and is dropped.
    if (entry.key.empty()) continue;
    current->entries.push_back(std::move(entry));
  }
  return ini;
}

const IniFile::Section* IniFile::FindSection(std::string_view name) const {
  for (const auto& section : sections_) {
    if (EqualsNoCase(section.name, name)) return &section;
  }
  return nullptr;
}

std::vector<std::string> IniFile::SectionNames(std::size_t buffer_chars) const {
  std::vector<std::string> names;
  for (const auto& section : sections_) names.push_back(section.name);
  return FitNames(names, buffer_chars);
}

std::vector<std::string> IniFile::KeyNames(std::string_view section,
                                           std::size_t buffer_chars) const {
  std::vector<std::string> names;
  if (const auto* found = FindSection(section)) {
    for (const auto& entry : found->entries) names.push_back(entry.key);
  }
  return FitNames(names, buffer_chars);
}

std::string IniFile::GetString(std::string_view section, std::string_view key,
                               std::string_view default_value, std::size_t buffer_chars) const {
  std::string_view value = default_value;
  if (const auto* found = FindSection(section)) {
    for (const auto& entry : found->entries) {
      if (EqualsNoCase(entry.key, key)) {
        value = entry.value;
        break;
      }
    }
  }
  // A zero-size buffer returns empty text even when the default was used. With size 4, "hello"
  // becomes "hel".
  if (buffer_chars == 0) return {};
  return std::string(value.substr(0, buffer_chars - 1));
}

}  // namespace platform::desktop
