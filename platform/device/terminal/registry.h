// The device registry, kept as a text file in the familiar ".reg" form so a
// person can read and edit it.  Values are held as the device holds them:
// strings as wide characters with their terminating NUL, so a value's size is
// the byte count the device reports and buffer limits behave as on the
// device.
//
// File form (UTF-8):
//   Windows Registry Editor Version 5.00
//   [HKEY_LOCAL_MACHINE\SOFTWARE\VELTRAK]
//   "SERVERIP"="10.1.2.5"            string
//   "SOFTKEY1"=dword:0000007b        32-bit value
//   "66"=hex:00,00,31,30             binary
//   "Name"=hex(7):...                any other type, as raw bytes
//   ; a comment
// Key and value names are matched without regard to case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::device::terminal {

enum class RegType : std::uint32_t {
  kNone = 0,
  kString = 1,
  kExpandString = 2,
  kBinary = 3,
  kDword = 4,
  kMultiString = 7,
};

struct RegValue {
  std::wstring name;  // empty for the key's default value
  RegType type = RegType::kNone;
  std::vector<std::uint8_t> data;  // as the device stores it (little-endian)
};

enum class RegStatus {
  kOk,
  kNoKey,
  kNoValue,
  kMoreData,  // the value is larger than the caller's buffer
};

class Registry {
 public:
  // An empty registry that saves nowhere.
  Registry() = default;

  // The largest registry file read; a larger one (or one that never ends)
  // is refused, naming it.
  static constexpr std::size_t kLargestFile = 4 << 20;

  // Loads the file (a missing file is an empty registry) and saves every
  // change back to it.  A file that cannot be read (a folder, one past
  // kLargestFile) or parsed leaves *error set, naming it, and nothing
  // loaded.
  static std::optional<Registry> Open(const std::filesystem::path& file, std::string* error);
  // Parses ".reg" text without a backing file.
  static std::optional<Registry> FromText(std::string_view text, std::string* error);

  std::string ToText() const;
  bool Save() const;

  // Key paths name the hive first: "HKEY_LOCAL_MACHINE\SOFTWARE\VELTRAK"
  // ("HKLM\..." is accepted as well).  A key exists when it was written or
  // when one below it was.
  bool KeyExists(std::wstring_view key) const;
  // Names of the keys directly below a key, in the order they were created.
  std::vector<std::wstring> SubKeys(std::wstring_view key) const;

  // Copies the value when it fits into buffer_bytes.
  RegStatus Query(std::wstring_view key, std::wstring_view name, std::size_t buffer_bytes,
                  RegValue* out) const;
  // A string value whose size (wide characters and NUL) fits the buffer;
  // anything else (missing, too large, not a string) is nothing.
  std::optional<std::wstring> QueryString(std::wstring_view key, std::wstring_view name,
                                          std::size_t buffer_bytes) const;
  std::optional<std::uint32_t> QueryDword(std::wstring_view key, std::wstring_view name) const;

  // Writers create the key when needed and save when a file backs the
  // registry; they return false only when that save fails.
  bool SetValue(std::wstring_view key, const RegValue& value);
  bool SetString(std::wstring_view key, std::wstring_view name, std::wstring_view text);
  bool SetDword(std::wstring_view key, std::wstring_view name, std::uint32_t value);
  bool SetBinary(std::wstring_view key, std::wstring_view name, std::vector<std::uint8_t> bytes);
  bool CreateKey(std::wstring_view key);
  bool DeleteValue(std::wstring_view key, std::wstring_view name);

  // Merges ".reg" text into this registry (later values replace earlier).
  bool Merge(std::string_view text, std::string* error);

  static std::vector<std::uint8_t> EncodeString(std::wstring_view text);
  static std::wstring DecodeString(const std::vector<std::uint8_t>& data);

 private:
  struct Key {
    std::wstring path;  // normalised: hive spelled out, no trailing "\"
    std::vector<RegValue> values;
  };

  Key* FindKey(std::wstring_view path);
  const Key* FindKey(std::wstring_view path) const;
  Key& MakeKey(std::wstring_view path);
  bool Persist() const;

  std::vector<Key> keys_;
  std::filesystem::path file_;
};

}  // namespace platform::device::terminal
