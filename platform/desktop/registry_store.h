// The desktop's stand-in for the machine registry: keys and values kept in a
// text file of the familiar ".reg" layout, so a person can read and edit it.
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\RLM]
//   "ProgDir"="/opt/rlm/"
//   "RECENT_SESSION_PASSWORD_0"=hex:52,4c,...
//
// Key and value names are matched without regard to case.  String values
// escape "\" and the double quote with a backslash; binary values are
// "hex:" byte lists (continued over lines with a trailing "\"); "dword:"
// values are read as well.  The file is written whole or kept as it was
// (common/whole_file.h), with mode 0600 because it may hold protected
// secrets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::desktop {

struct RegistryValue {
  enum class Kind { kString, kBinary, kDword };
  Kind kind = Kind::kString;
  std::string text;                 // kString
  std::vector<std::uint8_t> bytes;  // kBinary
  std::uint32_t dword = 0;          // kDword
};

class RegistryStore {
 public:
  // The environment variable that names the store file (tests and portable
  // installs); without it the file is "registry.reg" in UserConfigFolder().
  static constexpr const char* kPathVariable = "ROMLIFT_DESKTOP_REGISTRY";
  static std::filesystem::path DefaultPath();

  explicit RegistryStore(std::filesystem::path path) : path_(std::move(path)) {}

  // The largest store file read: the builder keeps a few recent lists in
  // it.  A larger one (or /dev/zero named as the store) is refused, not read.
  static constexpr std::size_t kLargestFile = 1 << 20;

  // Reads the file.  A missing file is an empty store (true); a file that
  // exists but cannot be read (a folder, one larger than kLargestFile)
  // gives false, `*error` naming the file and the cause, and leaves the
  // store empty.
  bool Load(std::string* error = nullptr);
  // Writes the whole store; false when any step fails (the old file then
  // stays as it was).
  bool Save() const;

  bool KeyExists(std::string_view key) const;
  std::optional<RegistryValue> Get(std::string_view key, std::string_view name) const;
  std::optional<std::string> GetString(std::string_view key, std::string_view name) const;

  void CreateKey(std::string_view key);
  void SetString(std::string_view key, std::string_view name, std::string_view value);
  void SetBinary(std::string_view key, std::string_view name, std::vector<std::uint8_t> bytes);
  void Remove(std::string_view key, std::string_view name);

  const std::filesystem::path& path() const { return path_; }

 private:
  struct NamedValue {
    std::string name;
    RegistryValue value;
  };
  struct Key {
    std::string name;
    std::vector<NamedValue> values;
  };

  Key* FindKey(std::string_view key);
  const Key* FindKey(std::string_view key) const;
  void Set(std::string_view key, std::string_view name, RegistryValue value);

  std::filesystem::path path_;
  std::vector<Key> keys_;
};

}  // namespace platform::desktop
