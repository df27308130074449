/*
 * Keeps the terminal's Root and MY certificate stores as PEM files in folders, listing them in
 * sorted path order and adding new ones. Adding reads the given file whole, checks with OpenSSL
 * that it parses (and, for MY, that the private key matches the certificate), picks a name not yet
 * used in the store, and writes each file new and whole through common::WriteNewWholeFile. Listing
 * MY pairs each .pem with the .key of the same stem, leaving out a certificate without its key.
 */
#include "platform/device/terminal/cert_stores.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/new_whole_file.h"

namespace platform::device::terminal {

namespace {

// Deleters for unique_ptr, so each OpenSSL object is freed on every return path.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

bool ReadFile(const std::filesystem::path& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  *bytes = text.str();
  return static_cast<bool>(in) || in.eof();
}

// The BIO reads straight from `bytes` without copying, so the string must outlive it.
std::unique_ptr<BIO, BioFree> MemoryBio(const std::string& bytes) {
  return std::unique_ptr<BIO, BioFree>(
      BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// A missing folder reports through ec and yields an empty list; sorting whole paths of one folder
// gives file-name order.
std::vector<std::filesystem::path> SortedFiles(const std::filesystem::path& folder,
                                               const std::string& extension) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.is_regular_file(ec) && entry.path().extension() == extension)
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A name in `folder` for `stem` + `extension` that is not taken yet, so an
// added certificate never replaces one already there.
std::string FreeStem(const std::filesystem::path& folder, const std::string& stem) {
  // A stem counts as taken when either its .pem or its .key exists; with ca.pem present, "ca"
  // becomes "ca-2", then "ca-3"; an empty stem starts from "certificate".
  std::string candidate = stem.empty() ? std::string("certificate") : stem;
  for (int n = 2; std::filesystem::exists(folder / (candidate + ".pem")) ||
                  std::filesystem::exists(folder / (candidate + ".key"));
       ++n) {
    candidate = (stem.empty() ? std::string("certificate") : stem) + "-" + std::to_string(n);
  }
  return candidate;
}

bool WriteFile(const std::filesystem::path& path, const std::string& bytes, mode_t mode,
               std::string* error) {
  // Whole and new: never over a certificate or key already there, never
  // half of one.
  common::WholeFile::Options options;
  options.mode = mode;
  // keep_mode off, so the file gets exactly `mode` (0644 for certificates, 0600 for keys).
  options.keep_mode = false;
  std::string why;
  if (!common::WriteNewWholeFile(path.string(), bytes.data(), bytes.size(), &why, nullptr,
                                 options)) {
    *error = "cannot write " + why;
    return false;
  }
  return true;
}

}  // namespace

CertificateStores::CertificateStores(std::filesystem::path terminal_folder)
    : folder_(std::move(terminal_folder)) {}

std::vector<std::filesystem::path> CertificateStores::RootFiles() const {
  return SortedFiles(root_folder(), ".pem");
}

std::vector<OwnCertificate> CertificateStores::MyCertificates() const {
  std::vector<OwnCertificate> found;
  for (const auto& certificate : SortedFiles(my_folder(), ".pem")) {
    auto key = certificate;
    // The key is looked for at the same path with .key in place of .pem.
    key.replace_extension(".key");
    if (std::filesystem::is_regular_file(key)) found.push_back({certificate, key});
  }
  return found;
}

bool CertificateStores::AddRoot(const std::filesystem::path& ca_pem, std::string* error) const {
  std::string bytes;
  if (!ReadFile(ca_pem, &bytes)) {
    *error = "cannot read " + ca_pem.string();
    return false;
  }
  auto bio = MemoryBio(bytes);
  // Only the first certificate is parsed as a check; the whole file, any further certificates
  // included, is what gets stored.
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    *error = ca_pem.string() + " holds no PEM certificate";
    return false;
  }
  std::error_code ec;
  // A failure here is not reported itself; it surfaces when the write fails.
  std::filesystem::create_directories(root_folder(), ec);
  // The store keeps the source file's name when it is free.
  const std::string stem = FreeStem(root_folder(), ca_pem.stem().string());
  return WriteFile(root_folder() / (stem + ".pem"), bytes, 0644, error);
}

bool CertificateStores::AddMy(const std::filesystem::path& certificate_pem,
                              const std::filesystem::path& key_pem, std::string* error) const {
  std::string cert_bytes;
  std::string key_bytes;
  if (!ReadFile(certificate_pem, &cert_bytes)) {
    *error = "cannot read " + certificate_pem.string();
    return false;
  }
  if (!ReadFile(key_pem, &key_bytes)) {
    *error = "cannot read " + key_pem.string();
    return false;
  }
  auto cert_bio = MemoryBio(cert_bytes);
  std::unique_ptr<X509, X509Free> cert(
      PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    *error = certificate_pem.string() + " holds no PEM certificate";
    return false;
  }
  auto key_bio = MemoryBio(key_bytes);
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    *error = key_pem.string() + " holds no PEM private key (or one with a pass phrase)";
    return false;
  }
  // X509_check_private_key returns 1 only when the key matches the certificate's public key.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    *error = key_pem.string() + " is not the key of " + certificate_pem.string();
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(my_folder(), ec);
  // MY holds private keys, so the folder is limited to its owner.
  std::filesystem::permissions(my_folder(), std::filesystem::perms::owner_all, ec);
  const std::string stem = FreeStem(my_folder(), certificate_pem.stem().string());
  // The key first: a certificate in MY without its key is never offered.
  if (!WriteFile(my_folder() / (stem + ".key"), key_bytes, 0600, error)) return false;
  if (!WriteFile(my_folder() / (stem + ".pem"), cert_bytes, 0644, error)) {
    // Removing the key leaves no trace of the failed add and frees the name again.
    std::filesystem::remove(my_folder() / (stem + ".key"), ec);
    return false;
  }
  return true;
}

}  // namespace platform::device::terminal
