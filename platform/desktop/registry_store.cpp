/*
 * Keeps settings as keys of named string, binary or dword values, read from and written to a
 * registry-export text file. Load first joins hex values continued over several lines, then walks
 * the lines. Each [key] header picks the current key, and each "name"=value line is stored through
 * Set. Keys and value names match without regard to case; the first spelling seen is the one kept,
 * and later entries with another spelling merge into it. Save writes the same format with CRLF
 * line ends, in insertion order.
 */
#include "platform/desktop/registry_store.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "common/bounded_read.h"
#include "common/whole_file.h"
#include "platform/desktop/paths.h"

namespace platform::desktop {
namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// Reads a quoted text starting at text[0] == '"'; returns the unescaped text
// and the position after the closing quote, or nothing when it never closes.
std::optional<std::pair<std::string, std::size_t>> ReadQuoted(std::string_view text) {
  std::string out;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    // A backslash takes the next character literally, so an escaped quote or backslash is kept and
    // anything else simply loses the backslash. Escape below is its inverse.
    if (c == '\\' && i + 1 < text.size()) {
      out.push_back(text[++i]);
    } else if (c == '"') {
      return std::make_pair(out, i + 1);
    } else {
      out.push_back(c);
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> ParseHexList(std::string_view list) {
  std::vector<std::uint8_t> bytes;
  std::size_t pos = 0;
  while (pos < list.size()) {
    while (pos < list.size() && (list[pos] == ' ' || list[pos] == ',')) ++pos;
    if (pos >= list.size()) break;
    unsigned value = 0;
    int digits = 0;
    while (pos < list.size() && digits < 2 &&
           std::isxdigit(static_cast<unsigned char>(list[pos]))) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(list[pos])));
      value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
      ++digits;
      ++pos;
    }
    // Any other character, such as 'z', makes the whole list fail, and Load then skips that value.
    if (digits == 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return bytes;
}

std::string Escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::filesystem::path RegistryStore::DefaultPath() {
  // A non-empty environment variable overrides the default settings location.
  if (const char* path = std::getenv(kPathVariable); path != nullptr && *path != '\0') {
    return path;
  }
  return UserConfigFolder() / "registry.reg";
}

bool RegistryStore::Load(std::string* error) {
  // The keys are cleared first, so a failed load leaves the store empty, and a missing file gives
  // an empty store that counts as success.
  keys_.clear();
  std::string text;
  std::string why;
  switch (common::ReadBoundedFile(path_.string(), kLargestFile, "a settings file", &text, &why)) {
    case common::BoundedRead::kMissing:
      return true;
    case common::BoundedRead::kFailed:
      if (error != nullptr) *error = why;
      return false;
    case common::BoundedRead::kRead:
      break;
  }

  // Join continued hex lines first, so each logical line is whole.
  std::vector<std::string> lines;
  std::string pending;
  std::size_t start = 0;
  // Using <= makes text ending in '\n' yield one last empty line, which is skipped later.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = TrimRight(std::string_view(text).substr(start, end - start));
    start = end + 1;
    // Only continuation lines lose their leading blanks. Example: `"a"=hex:01,\` followed by `
    // 02` joins to `"a"=hex:01,02`.
    if (!pending.empty()) {
      const auto first = line.find_first_not_of(" \t");
      line = first == std::string_view::npos ? std::string_view{} : line.substr(first);
    }
    // A trailing backslash continues a line only for a hex value or a line already being joined;
    // on other lines it is kept.
    if (!line.empty() && line.back() == '\\' &&
        (!pending.empty() || line.find("=hex") != std::string_view::npos)) {
      pending.append(line.substr(0, line.size() - 1));
      continue;
    }
    pending.append(line);
    lines.push_back(std::move(pending));
    pending.clear();
  }

  Key* current = nullptr;
  for (const std::string& line : lines) {
    if (line.empty() || line.front() == ';' || line == kHeader) continue;
    if (line.front() == '[') {
      // rfind takes the last ']', so a key name may itself hold ']'. A header without any ']'
      // leaves no current key, and the values after it are ignored until the next header.
      const auto close = line.rfind(']');
      if (close == std::string::npos) {
        current = nullptr;
        continue;
      }
      CreateKey(std::string_view(line).substr(1, close - 1));
      // The key is looked up again after CreateKey, because CreateKey adds nothing when a key of
      // any case already exists. `current` stays valid below because Set only finds this existing
      // key and never adds one.
      current = FindKey(std::string_view(line).substr(1, close - 1));
      continue;
    }
    if (current == nullptr || line.front() != '"') continue;
    const auto name = ReadQuoted(line);
    // The name must be followed directly by '='; other lines are ignored.
    if (!name || name->second >= line.size() || line[name->second] != '=') continue;
    const std::string_view data = std::string_view(line).substr(name->second + 1);
    RegistryValue value;
    if (!data.empty() && data.front() == '"') {
      const auto text_value = ReadQuoted(data);
      if (!text_value) continue;
      value.kind = RegistryValue::Kind::kString;
      value.text = text_value->first;
    } else if (data.substr(0, 4) == "hex:") {
      auto bytes = ParseHexList(data.substr(4));
      if (!bytes) continue;
      value.kind = RegistryValue::Kind::kBinary;
      value.bytes = std::move(*bytes);
    } else if (data.substr(0, 6) == "dword:") {
      value.kind = RegistryValue::Kind::kDword;
      // strtoul reads hex; text with no hex digits gives 0, and the result is cut to 32 bits.
      value.dword = static_cast<std::uint32_t>(
          std::strtoul(std::string(data.substr(6)).c_str(), nullptr, 16));
    } else {
      // Any other value type is skipped.
      continue;
    }
    Set(current->name, name->first, std::move(value));
  }
  return true;
}

bool RegistryStore::Save() const {
  std::string text(kHeader);
  text += "\r\n";
  for (const auto& key : keys_) {
    // Each key is preceded by a blank line, as registry exports are.
    text += "\r\n[" + key.name + "]\r\n";
    for (const auto& [name, value] : key.values) {
      text += "\"" + Escape(name) + "\"=";
      switch (value.kind) {
        case RegistryValue::Kind::kString:
          text += "\"" + Escape(value.text) + "\"";
          break;
        case RegistryValue::Kind::kBinary: {
          text += "hex:";
          char hex[4];
          for (std::size_t i = 0; i < value.bytes.size(); ++i) {
            // Bytes are written in lowercase and joined by commas on one line, which the
            // continuation joining in Load also accepts.
            std::snprintf(hex, sizeof hex, "%02x", value.bytes[i]);
            if (i != 0) text += ",";
            text += hex;
          }
          break;
        }
        case RegistryValue::Kind::kDword: {
          char hex[16];
          std::snprintf(hex, sizeof hex, "dword:%08x", value.dword);
          text += hex;
          break;
        }
      }
      text += "\r\n";
    }
  }

  std::error_code ignored;
  const auto folder = path_.parent_path();
  if (!folder.empty()) {
    std::filesystem::create_directories(folder, ignored);
    // When the folder cannot be created the file is not written.
    if (ignored) return false;
  }
  // Mode 0600 whatever the file had: it may hold protected secrets.
  common::WholeFile::Options options;
  options.mode = 0600;
  options.keep_mode = false;
  std::string error;
  // The error text from the write is discarded; callers see only false.
  return common::WriteWholeFile(path_.string(), text.data(), text.size(), &error, options);
}

RegistryStore::Key* RegistryStore::FindKey(std::string_view key) {
  for (auto& entry : keys_) {
    if (EqualsNoCase(entry.name, key)) return &entry;
  }
  return nullptr;
}

const RegistryStore::Key* RegistryStore::FindKey(std::string_view key) const {
  for (const auto& entry : keys_) {
    if (EqualsNoCase(entry.name, key)) return &entry;
  }
  return nullptr;
}

bool RegistryStore::KeyExists(std::string_view key) const { return FindKey(key) != nullptr; }

std::optional<RegistryValue> RegistryStore::Get(std::string_view key, std::string_view name) const {
  if (const Key* found = FindKey(key)) {
    for (const auto& value : found->values) {
      if (EqualsNoCase(value.name, name)) return value.value;
    }
  }
  return std::nullopt;
}

std::optional<std::string> RegistryStore::GetString(std::string_view key,
                                                    std::string_view name) const {
  auto value = Get(key, name);
  if (!value || value->kind != RegistryValue::Kind::kString) return std::nullopt;
  return value->text;
}

void RegistryStore::CreateKey(std::string_view key) {
  // The first spelling of a key is kept; a later name differing only in case finds it.
  if (FindKey(key) == nullptr) keys_.push_back(Key{std::string(key), {}});
}

void RegistryStore::Set(std::string_view key, std::string_view name, RegistryValue value) {
  CreateKey(key);
  Key* found = FindKey(key);
  for (auto& entry : found->values) {
    if (EqualsNoCase(entry.name, name)) {
      // An existing value of any case is replaced in place, keeping its name's first spelling and
      // its position.
      entry.value = std::move(value);
      return;
    }
  }
  found->values.push_back(NamedValue{std::string(name), std::move(value)});
}

void RegistryStore::SetString(std::string_view key, std::string_view name, std::string_view value) {
  RegistryValue entry;
  entry.kind = RegistryValue::Kind::kString;
  entry.text = std::string(value);
  Set(key, name, std::move(entry));
}

void RegistryStore::SetBinary(std::string_view key, std::string_view name,
                              std::vector<std::uint8_t> bytes) {
  RegistryValue entry;
  entry.kind = RegistryValue::Kind::kBinary;
  entry.bytes = std::move(bytes);
  Set(key, name, std::move(entry));
}

void RegistryStore::Remove(std::string_view key, std::string_view name) {
  if (Key* found = FindKey(key)) {
    // Every value whose name matches is erased; the key itself stays, even when it is left empty.
    std::erase_if(found->values, [&](const NamedValue& v) { return EqualsNoCase(v.name, name); });
  }
}

}  // namespace platform::desktop
