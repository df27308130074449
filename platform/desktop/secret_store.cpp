/*
 * Seals and opens secrets with AES-256-GCM through OpenSSL under a per-user key file. Protect and
 * Unprotect each get the key from ReadKey: Protect lets it create the key on first use, while
 * Unprotect only reads an existing one, so opening never makes a key. A blob is the magic, a
 * nonce, the ciphertext and the tag, and the magic is fed to the cipher as associated data in both
 * directions, before the text. Apart from the key file on disk, the calls share no state.
 */
#include "platform/desktop/secret_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "common/new_whole_file.h"
#include "common/posix_io.h"
#include "platform/desktop/paths.h"

namespace platform::desktop {
namespace {

// These bytes start each blob and are also fed to GCM as associated data, so a change to them
// leaves every earlier blob unopenable.
constexpr std::array<std::uint8_t, 4> kMagic{'R', 'L', 'S', '1'};
// The AES-256 key length; ReadKey refuses a key file of any other size.
constexpr std::size_t kKeySize = 32;
// GCM's usual nonce length, drawn afresh for each Protect call.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Frees the cipher context on every return path, including each early failure.
struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

}  // namespace

std::filesystem::path SecretBox::DefaultKeyPath() {
  // An empty variable counts as unset.
  if (const char* path = std::getenv(kKeyPathVariable); path != nullptr && *path != '\0') {
    return path;
  }
  return UserConfigFolder() / "secret.key";
}

std::optional<std::vector<std::uint8_t>> SecretBox::ReadKey(bool create) const {
  // O_NOFOLLOW makes a symbolic link at the key path fail the open instead of being followed.
  int fd = ::open(key_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // A key is made only when the file is missing and the caller asked for one; Unprotect never
  // asks.
  if (fd < 0 && errno == ENOENT && create) {
    std::error_code error;
    // A folder made here holds only this user's secrets; an existing one
    // (which may be shared) keeps its mode.
    if (key_path_.has_parent_path() &&
        std::filesystem::create_directories(key_path_.parent_path(), error)) {
      std::filesystem::permissions(key_path_.parent_path(), std::filesystem::perms::owner_all,
                                   error);
    }
    std::vector<std::uint8_t> key(kKeySize);
    // A failing random generator gives nothing rather than a key.
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::nullopt;
    // Whole and new: a key half written would lock the user out of every
    // secret sealed under it, and one made by another process meanwhile is
    // never replaced.
    common::WholeFile::Options options;
    // The key file is created with mode 0600 whatever the umask; a looser mode would make ReadKey
    // refuse the file later.
    options.mode = 0600;
    options.keep_mode = false;
    bool taken = false;
    std::string why;
    if (common::WriteNewWholeFile(key_path_.string(), key.data(), key.size(), &why, &taken,
                                  options)) {
      return key;
    }
    // Any failure other than the name already being taken gives nothing.
    if (!taken) return std::nullopt;
    // Another process made the key meanwhile: use theirs.
    fd = ::open(key_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  // Reached when the open failed for another reason, when the file is missing and create is false,
  // or when the reopen failed.
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::vector<std::uint8_t> key(kKeySize);
  // All five checks must pass. For example, a file of mode 0640 has 040 within 077 and is refused,
  // and a 33-byte file is refused by its size.
  const bool usable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                      info.st_uid == ::geteuid() && (info.st_mode & 077) == 0 &&
                      info.st_size == static_cast<off_t>(kKeySize) &&
                      common::ReadAll(fd, key.data(), key.size());
  ::close(fd);
  if (!usable) return std::nullopt;
  return key;
}

std::optional<std::vector<std::uint8_t>> SecretBox::Protect(std::string_view secret) const {
  const auto key = ReadKey(true);
  if (!key) return std::nullopt;
  // For a 10-byte secret the blob is 4 + 12 + 10 + 16 = 42 bytes.
  std::vector<std::uint8_t> blob(kMagic.size() + kNonceSize + secret.size() + kTagSize);
  std::memcpy(blob.data(), kMagic.data(), kMagic.size());
  std::uint8_t* nonce = blob.data() + kMagic.size();
  std::uint8_t* cipher_text = nonce + kNonceSize;
  // With a random nonce each call, sealing the same secret twice gives different blobs.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return std::nullopt;

  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  // The magic goes in as associated data (no output), the secret is encrypted straight into the
  // blob, Final adds no bytes for GCM, and the tag fills the last 16 bytes.
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
      EVP_EncryptUpdate(context.get(), nullptr, &length, kMagic.data(),
                        static_cast<int>(kMagic.size())) != 1 ||
      EVP_EncryptUpdate(context.get(), cipher_text, &length,
                        reinterpret_cast<const unsigned char*>(secret.data()),
                        static_cast<int>(secret.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), cipher_text + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          cipher_text + secret.size()) != 1) {
    return std::nullopt;
  }
  return blob;
}

std::optional<std::string> SecretBox::Unprotect(std::span<const std::uint8_t> blob) const {
  // Anything shorter than 32 bytes cannot hold the magic, nonce and tag, and wrong magic is turned
  // away before any key is read. A 32-byte blob opens to an empty string.
  if (blob.size() < kMagic.size() + kNonceSize + kTagSize ||
      std::memcmp(blob.data(), kMagic.data(), kMagic.size()) != 0) {
    return std::nullopt;
  }
  const auto key = ReadKey(false);
  if (!key) return std::nullopt;
  const std::uint8_t* nonce = blob.data() + kMagic.size();
  const std::uint8_t* cipher_text = nonce + kNonceSize;
  // A 42-byte blob gives 42 − 4 − 12 − 16 = 10 bytes of text.
  const std::size_t text_size = blob.size() - kMagic.size() - kNonceSize - kTagSize;
  // The tag is copied into a writable buffer because the ctrl call takes a non-const pointer while
  // the blob is const.
  std::array<std::uint8_t, kTagSize> tag{};
  std::memcpy(tag.data(), cipher_text + text_size, kTagSize);

  std::string secret(text_size, '\0');
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  // This mirrors Protect's order: the same associated data goes in first, and the tag must be set
  // before Final.
  if (!context ||
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
      EVP_DecryptUpdate(context.get(), nullptr, &length, kMagic.data(),
                        static_cast<int>(kMagic.size())) != 1 ||
      EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(secret.data()), &length,
                        cipher_text, static_cast<int>(text_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) != 1) {
    return std::nullopt;
  }
  int final_length = 0;
  // Final is where GCM checks the tag. A blob from another key, a changed byte or a cut blob fails
  // here, and the partly decrypted text is dropped.
  if (EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(secret.data()) + length,
                          &final_length) != 1) {
    return std::nullopt;
  }
  return secret;
}

}  // namespace platform::desktop
