// Protection of secrets that the builder keeps between runs (saved FTP
// passwords).  A secret is sealed with AES-256-GCM under a key that belongs
// to the user: 32 random bytes in a key file of mode 0600 in the user's
// config folder, made on first use.  A sealed blob is
//
//   "RLS1" | 12-byte nonce | ciphertext | 16-byte tag
//
// with the four magic bytes as associated data, so a blob from another key,
// a cut blob or a changed byte never opens.  A key file that others may read
// or that is not the user's own is refused rather than trusted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::desktop {

class SecretBox {
 public:
  // The environment variable that names the key file (tests); without it the
  // key is "secret.key" in UserConfigFolder().
  static constexpr const char* kKeyPathVariable = "ROMLIFT_SECRET_KEY_FILE";
  static std::filesystem::path DefaultKeyPath();

  explicit SecretBox(std::filesystem::path key_path) : key_path_(std::move(key_path)) {}

  // Seals a secret; makes the key file when there is none.  Nothing when no
  // usable key can be had.
  std::optional<std::vector<std::uint8_t>> Protect(std::string_view secret) const;
  // Opens a sealed blob; nothing when it is not a blob of this user's key.
  std::optional<std::string> Unprotect(std::span<const std::uint8_t> blob) const;

 private:
  std::optional<std::vector<std::uint8_t>> ReadKey(bool create) const;

  std::filesystem::path key_path_;
};

}  // namespace platform::desktop
