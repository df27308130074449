/*
 * Holds a terminal's registry in memory as a flat list of keys, each with its full normalised path
 * and its values, read from and saved to ".reg"-style text. Merge parses that text one logical
 * line at a time. Key headers create keys, or delete a key with everything below it, and value
 * lines set or remove values; names are matched without regard to case. Parents are not stored: a
 * key exists when it or any path below it is listed, and SubKeys derives child names from those
 * paths. Each setter, CreateKey and DeleteValue saves the whole file when the registry has one.
 */
#include "platform/device/terminal/registry.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <system_error>

#include "common/bounded_read.h"
#include "common/whole_file.h"
#include "platform/device/terminal/text.h"

namespace platform::device::terminal {
namespace {

// Drops leading, repeated and trailing backslashes, then expands a first component of HKLM or HKCU
// in any case. For example, "\hklm\\Software\" becomes "HKEY_LOCAL_MACHINE\Software". Other hive
// names keep their spelling.
std::wstring NormaliseKey(std::wstring_view path) {
  std::wstring out;
  for (wchar_t c : path) {
    if (c == L'\\' && (out.empty() || out.back() == L'\\')) {
      continue;
    }
    out.push_back(c);
  }
  while (!out.empty() && out.back() == L'\\') {
    out.pop_back();
  }
  auto first = out.find(L'\\');
  std::wstring hive = out.substr(0, first);
  if (EqualsIgnoreCase(hive, L"HKLM")) {
    out.replace(0, hive.size(), L"HKEY_LOCAL_MACHINE");
  } else if (EqualsIgnoreCase(hive, L"HKCU")) {
    out.replace(0, hive.size(), L"HKEY_CURRENT_USER");
  }
  return out;
}

// True when `path` lies below `parent` (at any depth).
bool IsBelow(std::wstring_view path, std::wstring_view parent) {
  // At least one character must follow the separator: "A\B" lies below "A", but "AB" does not.
  return path.size() > parent.size() + 1 && path[parent.size()] == L'\\' &&
         EqualsIgnoreCase(path.substr(0, parent.size()), parent);
}

// Lower-case bytes joined by commas, such as "01,ff"; no bytes give an empty string.
std::string HexBytes(const std::vector<std::uint8_t>& data) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < data.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", data[i]);
    if (i != 0) {
      out += ',';
    }
    out += buf;
  }
  return out;
}

// Escapes only backslash and double quote, which are exactly the escapes that ReadQuoted undoes.
std::string QuoteText(std::wstring_view text) {
  std::string out = "\"";
  for (char c : ToUtf8(text)) {
    if (c == '\\' || c == '"') {
      out += '\\';
    }
    out += c;
  }
  out += '"';
  return out;
}

// A small cursor over one logical line of ".reg" text.
class LineReader {
 public:
  explicit LineReader(std::string_view line) : line_(line) {}

  bool AtEnd() const { return pos_ >= line_.size(); }
  char Peek() const { return AtEnd() ? '\0' : line_[pos_]; }
  // substr clamps at the end of the line, so a token longer than the rest simply fails to match.
  bool Consume(std::string_view token) {
    if (line_.substr(pos_, token.size()) == token) {
      pos_ += token.size();
      return true;
    }
    return false;
  }
  void SkipBlanks() {
    while (!AtEnd() && (line_[pos_] == ' ' || line_[pos_] == '\t')) {
      ++pos_;
    }
  }
  // A quoted string with \\ and \" escapes; the cursor stands on the quote.
  bool ReadQuoted(std::string* out) {
    // Any character after a backslash is taken literally. With no closing quote the result is
    // false, and out keeps what was read.
    if (!Consume("\"")) {
      return false;
    }
    while (!AtEnd()) {
      char c = line_[pos_++];
      if (c == '"') {
        return true;
      }
      if (c == '\\' && !AtEnd()) {
        c = line_[pos_++];
      }
      out->push_back(c);
    }
    return false;
  }
  std::string_view Rest() const { return line_.substr(std::min(pos_, line_.size())); }

 private:
  std::string_view line_;
  std::size_t pos_ = 0;
};

// Items are separated by any mix of blanks, tabs and commas, and each item has one or two hex
// digits. "0a, ff,1" gives 0a ff 01; "123", a lone "g" or any other non-hex character fails. Empty
// text succeeds with no bytes.
bool ParseHexList(std::string_view text, std::vector<std::uint8_t>* out) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ',')) {
      ++i;
    }
    if (i >= text.size()) {
      break;
    }
    unsigned value = 0;
    int digits = 0;
    // Reading stops at a third digit so that an overlong run is caught before value can grow.
    while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])) && digits < 3) {
      char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
      value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
      ++digits;
      ++i;
    }
    if (digits == 0 || digits > 2) {
      return false;
    }
    out->push_back(static_cast<std::uint8_t>(value));
  }
  return true;
}

// Gathers one logical line from `*pos` on: hex lists continue over lines
// ending in "\\".  `*line_number` counts the lines read.
std::string NextLogicalLine(std::string_view text, std::size_t* pos, int* line_number) {
  // Continues only while the gathered line contains "=hex" and ends in a backslash; the backslash
  // is dropped, along with the leading blanks of each following piece. For example,
  // "\"a\"=hex:01,\\" followed by "  02" gives "\"a\"=hex:01,02". line_number counts physical
  // lines.
  std::string line;
  while (*pos < text.size()) {
    std::size_t end = text.find('\n', *pos);
    std::string_view piece =
        text.substr(*pos, end == std::string_view::npos ? text.npos : end - *pos);
    *pos = end == std::string_view::npos ? text.size() : end + 1;
    ++*line_number;
    // A carriage return before the line break is dropped.
    if (!piece.empty() && piece.back() == '\r') {
      piece.remove_suffix(1);
    }
    if (!line.empty()) {
      while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) {
        piece.remove_prefix(1);
      }
    }
    line.append(piece);
    bool continues = !line.empty() && line.back() == '\\' && line.find("=hex") != std::string::npos;
    if (!continues) {
      break;
    }
    line.pop_back();
  }
  return line;
}

// At most eight digits, so stoul's result fits 32 bits.
bool IsHexNumber(std::string_view digits) {
  return !digits.empty() && digits.size() <= 8 &&
         digits.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// A value's type and data from the text after its "=": nullptr, or why the
// text is refused.
const char* ReadValueData(LineReader& reader, RegValue* value) {
  if (reader.Peek() == '"') {
    std::string data;
    if (!reader.ReadQuoted(&data)) {
      return "unterminated string";
    }
    value->type = RegType::kString;
    value->data = Registry::EncodeString(FromUtf8(data));
  } else if (reader.Consume("dword:")) {
    // Only trailing blanks are stripped, so a blank right after "dword:" fails.
    std::string digits(reader.Rest());
    while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) {
      digits.pop_back();
    }
    if (!IsHexNumber(digits)) {
      return "bad dword";
    }
    auto number = static_cast<std::uint32_t>(std::stoul(digits, nullptr, 16));
    value->type = RegType::kDword;
    // Little-endian: 0x12345678 is stored as 78 56 34 12.
    value->data = {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
                   static_cast<std::uint8_t>(number >> 16),
                   static_cast<std::uint8_t>(number >> 24)};
  } else if (reader.Consume("hex")) {
    value->type = RegType::kBinary;
    // hex(n) gives type n, read in hex; plain "hex:" stays binary.
    if (reader.Consume("(")) {
      std::string digits;
      while (!reader.AtEnd() && reader.Peek() != ')') {
        digits.push_back(reader.Peek());
        // Consuming the character just peeked always matches and moves the cursor one place.
        reader.Consume(std::string_view(&digits.back(), 1));
      }
      if (!reader.Consume(")") || !IsHexNumber(digits)) {
        return "bad hex type";
      }
      value->type = static_cast<RegType>(std::stoul(digits, nullptr, 16));
    }
    if (!reader.Consume(":") || !ParseHexList(reader.Rest(), &value->data)) {
      return "bad hex list";
    }
  } else {
    return "unknown value form";
  }
  return nullptr;
}

}  // namespace

// UTF-16 little-endian with a terminating zero unit; code points at or above 0x10000 become
// surrogate pairs. For example, U+1F600 becomes D83D DE00, and an empty text becomes two zero
// bytes.
std::vector<std::uint8_t> Registry::EncodeString(std::wstring_view text) {
  std::vector<std::uint8_t> out;
  auto put = [&out](std::uint32_t unit) {
    out.push_back(static_cast<std::uint8_t>(unit));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  };
  for (wchar_t c : text) {
    auto code = static_cast<std::uint32_t>(c);
    if (code >= 0x10000) {
      code -= 0x10000;
      put(0xD800 + (code >> 10));
      put(0xDC00 + (code & 0x3FF));
    } else {
      put(code);
    }
  }
  put(0);
  return out;
}

// Stops at the first zero unit and ignores an odd trailing byte. A high surrogate without a
// following low one is kept as it is.
std::wstring Registry::DecodeString(const std::vector<std::uint8_t>& data) {
  std::wstring out;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    std::uint32_t unit = data[i] | (data[i + 1] << 8);
    if (unit == 0) {
      break;
    }
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < data.size()) {
      std::uint32_t low = data[i + 2] | (data[i + 3] << 8);
      if (low >= 0xDC00 && low < 0xE000) {
        out.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<wchar_t>(unit));
  }
  return out;
}

// A missing file gives an empty registry bound to that file, so the first save creates it. A read
// or parse failure gives nothing and, when requested, a message.
std::optional<Registry> Registry::Open(const std::filesystem::path& file, std::string* error) {
  Registry registry;
  registry.file_ = file;
  std::string text;
  std::string why;
  switch (
      common::ReadBoundedFile(file.string(), kLargestFile, "a terminal's registry", &text, &why)) {
    case common::BoundedRead::kMissing:
      return registry;
    case common::BoundedRead::kFailed:
      if (error != nullptr) *error = "the registry " + why;
      return std::nullopt;
    case common::BoundedRead::kRead:
      break;
  }
  std::string merge_error;
  if (!registry.Merge(text, &merge_error)) {
    if (error != nullptr) *error = "the registry " + file.string() + ", " + merge_error;
    return std::nullopt;
  }
  return registry;
}

std::optional<Registry> Registry::FromText(std::string_view text, std::string* error) {
  Registry registry;
  if (!registry.Merge(text, error)) {
    return std::nullopt;
  }
  return registry;
}

// Applies on top of the keys already held. When a line is refused, the changes from the lines
// before it stay applied.
bool Registry::Merge(std::string_view text, std::string* error) {
  auto fail = [error](int line_number, const std::string& why) {
    if (error != nullptr) {
      *error = "line " + std::to_string(line_number) + ": " + why;
    }
    return false;
  };
  Key* current = nullptr;
  std::size_t pos = 0;
  int line_number = 0;
  while (pos < text.size()) {
    // The first physical line of the logical line, which is the number reported in errors.
    int first_line = line_number + 1;
    std::string line = NextLogicalLine(text, &pos, &line_number);
    if (line_number == 1 && line.starts_with("\xEF\xBB\xBF")) {
      line.erase(0, 3);
    }
    LineReader reader(line);
    reader.SkipBlanks();
    // Header lines are skipped wherever they appear. A ';' comment may follow leading blanks.
    if (reader.AtEnd() || reader.Peek() == ';' || line.starts_with("Windows Registry Editor") ||
        line.starts_with("REGEDIT4")) {
      continue;
    }
    if (reader.Consume("[")) {
      std::string_view rest = reader.Rest();
      // The last ']' closes the name, so a name may contain ']'; any text after it is ignored.
      auto close = rest.rfind(']');
      if (close == std::string_view::npos) {
        return fail(first_line, "key without ']'");
      }
      std::string_view name = rest.substr(0, close);
      // "[-NAME]" deletes that key and every key below it. current is cleared, so value lines fail
      // until the next header.
      if (name.starts_with('-')) {
        std::wstring doomed = NormaliseKey(FromUtf8(name.substr(1)));
        std::erase_if(keys_, [&](const Key& key) {
          return EqualsIgnoreCase(key.path, doomed) || IsBelow(key.path, doomed);
        });
        current = nullptr;
        continue;
      }
      // An existing key whose name differs only in case is reused.
      current = &MakeKey(FromUtf8(name));
      continue;
    }
    if (current == nullptr) {
      return fail(first_line, "value outside a key");
    }
    RegValue value;
    std::string name;
    // "@" names the default value, which has an empty name.
    if (reader.Consume("@")) {
      name.clear();
    } else if (!reader.ReadQuoted(&name)) {
      return fail(first_line, "bad value name");
    }
    value.name = FromUtf8(name);
    reader.SkipBlanks();
    if (!reader.Consume("=")) {
      return fail(first_line, "missing '='");
    }
    reader.SkipBlanks();
    auto same_name = [&](const RegValue& v) { return EqualsIgnoreCase(v.name, value.name); };
    // "\"name\"=-" removes the value, and an absent value is no error.
    if (reader.Consume("-")) {
      std::erase_if(current->values, same_name);
      continue;
    }
    if (const char* why = ReadValueData(reader, &value)) {
      return fail(first_line, why);
    }
    // An existing value is replaced in place, keeping its position; a new one is appended.
    auto existing = std::find_if(current->values.begin(), current->values.end(), same_name);
    if (existing != current->values.end()) {
      *existing = std::move(value);
    } else {
      current->values.push_back(std::move(value));
    }
  }
  return true;
}

// Keys are written in list order. A string is written quoted only if it re-encodes to the same
// bytes and holds no line break; otherwise, like any type other than dword and binary, it goes out
// as hex(n) with its type number.
std::string Registry::ToText() const {
  std::string out = "Windows Registry Editor Version 5.00\n";
  for (const auto& key : keys_) {
    out += "\n[" + ToUtf8(key.path) + "]\n";
    for (const auto& value : key.values) {
      out += value.name.empty() ? std::string("@") : QuoteText(value.name);
      out += '=';
      std::wstring text = DecodeString(value.data);
      bool plain_string = value.type == RegType::kString && EncodeString(text) == value.data &&
                          text.find_first_of(L"\r\n") == std::wstring::npos;
      if (plain_string) {
        out += QuoteText(text);
      } else if (value.type == RegType::kDword && value.data.size() == 4) {
        char buf[16];
        // The top byte is widened first so that shifting it by 24 stays unsigned.
        std::uint32_t number = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                               (static_cast<std::uint32_t>(value.data[3]) << 24);
        std::snprintf(buf, sizeof buf, "dword:%08x", number);
        out += buf;
      } else if (value.type == RegType::kBinary) {
        out += "hex:" + HexBytes(value.data);
      } else {
        char buf[24];
        std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(value.type));
        out += buf + HexBytes(value.data);
      }
      out += '\n';
    }
  }
  return out;
}

// A registry without a file, such as one from FromText, reports success without writing anything.
bool Registry::Save() const {
  if (file_.empty()) {
    return true;
  }
  // Whole or as it was: a reader never sees half a registry.
  const std::string text = ToText();
  std::string error;
  return common::WriteWholeFile(file_.string(), text.data(), text.size(), &error);
}

bool Registry::Persist() const { return Save(); }

Registry::Key* Registry::FindKey(std::wstring_view path) {
  std::wstring wanted = NormaliseKey(path);
  for (auto& key : keys_) {
    if (EqualsIgnoreCase(key.path, wanted)) {
      return &key;
    }
  }
  return nullptr;
}

const Registry::Key* Registry::FindKey(std::wstring_view path) const {
  return const_cast<Registry*>(this)->FindKey(path);
}

Registry::Key& Registry::MakeKey(std::wstring_view path) {
  if (Key* key = FindKey(path)) {
    return *key;
  }
  keys_.push_back(Key{NormaliseKey(path), {}});
  return keys_.back();
}

// Also true for a key that is only implied: with just "A\B\C" listed, "A\B" exists.
bool Registry::KeyExists(std::wstring_view key) const {
  std::wstring wanted = NormaliseKey(key);
  for (const auto& k : keys_) {
    if (EqualsIgnoreCase(k.path, wanted) || IsBelow(k.path, wanted)) {
      return true;
    }
  }
  return false;
}

// Takes the first component below the parent, deduplicated without regard to case, in list order.
// With "A\B\C" and "A\b" listed, SubKeys of "A" gives only "B".
std::vector<std::wstring> Registry::SubKeys(std::wstring_view key) const {
  std::wstring parent = NormaliseKey(key);
  std::vector<std::wstring> names;
  for (const auto& k : keys_) {
    if (!IsBelow(k.path, parent)) {
      continue;
    }
    std::wstring_view rest = std::wstring_view(k.path).substr(parent.size() + 1);
    std::wstring child(rest.substr(0, rest.find(L'\\')));
    bool seen = false;
    for (const auto& name : names) {
      seen = seen || EqualsIgnoreCase(name, child);
    }
    if (!seen) {
      names.push_back(child);
    }
  }
  return names;
}

// An implied key has no values, so it gives kNoValue rather than kNoKey. A buffer smaller than the
// data gives kMoreData and leaves out untouched.
RegStatus Registry::Query(std::wstring_view key, std::wstring_view name, std::size_t buffer_bytes,
                          RegValue* out) const {
  const Key* k = FindKey(key);
  if (k == nullptr) {
    return KeyExists(key) ? RegStatus::kNoValue : RegStatus::kNoKey;
  }
  for (const auto& value : k->values) {
    if (EqualsIgnoreCase(value.name, name)) {
      if (value.data.size() > buffer_bytes) {
        return RegStatus::kMoreData;
      }
      if (out != nullptr) {
        *out = value;
      }
      return RegStatus::kOk;
    }
  }
  return RegStatus::kNoValue;
}

std::optional<std::wstring> Registry::QueryString(std::wstring_view key, std::wstring_view name,
                                                  std::size_t buffer_bytes) const {
  RegValue value;
  if (Query(key, name, buffer_bytes, &value) != RegStatus::kOk) {
    return std::nullopt;
  }
  // DecodeString stops at the first zero unit, so a multi-string yields only its first string.
  if (value.type != RegType::kString && value.type != RegType::kExpandString &&
      value.type != RegType::kMultiString) {
    return std::nullopt;
  }
  return DecodeString(value.data);
}

std::optional<std::uint32_t> Registry::QueryDword(std::wstring_view key,
                                                  std::wstring_view name) const {
  RegValue value;
  // Data longer than four bytes gives kMoreData from Query and therefore nothing.
  if (Query(key, name, 4, &value) != RegStatus::kOk || value.type != RegType::kDword ||
      value.data.size() != 4) {
    return std::nullopt;
  }
  return value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
         (static_cast<std::uint32_t>(value.data[3]) << 24);
}

// Creates the key if needed and replaces a value of the same name in any case, taking the new
// spelling. The result is the save's, so memory is changed even when the save fails.
bool Registry::SetValue(std::wstring_view key, const RegValue& value) {
  Key& k = MakeKey(key);
  auto existing = std::find_if(k.values.begin(), k.values.end(), [&](const RegValue& v) {
    return EqualsIgnoreCase(v.name, value.name);
  });
  if (existing != k.values.end()) {
    *existing = value;
  } else {
    k.values.push_back(value);
  }
  return Persist();
}

bool Registry::SetString(std::wstring_view key, std::wstring_view name, std::wstring_view text) {
  return SetValue(key, RegValue{std::wstring(name), RegType::kString, EncodeString(text)});
}

bool Registry::SetDword(std::wstring_view key, std::wstring_view name, std::uint32_t number) {
  return SetValue(
      key,
      RegValue{std::wstring(name),
               RegType::kDword,
               {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
                static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)}});
}

bool Registry::SetBinary(std::wstring_view key, std::wstring_view name,
                         std::vector<std::uint8_t> bytes) {
  return SetValue(key, RegValue{std::wstring(name), RegType::kBinary, std::move(bytes)});
}

// Saves even when the key already existed.
bool Registry::CreateKey(std::wstring_view key) {
  MakeKey(key);
  return Persist();
}

// Fails only for a key that is not listed itself, which includes one that is only implied. A
// missing value still leads to a save, whose result is returned.
bool Registry::DeleteValue(std::wstring_view key, std::wstring_view name) {
  Key* k = FindKey(key);
  if (k == nullptr) {
    return false;
  }
  std::erase_if(k->values, [&](const RegValue& v) { return EqualsIgnoreCase(v.name, name); });
  return Persist();
}

}  // namespace platform::device::terminal
