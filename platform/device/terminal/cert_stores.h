// The terminal's certificate stores, as folders of PEM files in the terminal
// folder:
//
//   <folder>/Root/NAME.pem   certificates the terminal trusts as roots
//   <folder>/MY/NAME.pem     the terminal's own certificates (the end
//                            certificate first, then any chain certificates)
//   <folder>/MY/NAME.key     the private key of MY/NAME.pem (mode 0600)
//
// "First" in a store is file-name order.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace platform::device::terminal {

struct OwnCertificate {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

class CertificateStores {
 public:
  explicit CertificateStores(std::filesystem::path terminal_folder);

  std::filesystem::path root_folder() const { return folder_ / "Root"; }
  std::filesystem::path my_folder() const { return folder_ / "MY"; }

  // The PEM files of Root, in file-name order.
  std::vector<std::filesystem::path> RootFiles() const;
  // The certificates of MY that have their key beside them, in file-name
  // order.
  std::vector<OwnCertificate> MyCertificates() const;

  // Copies a CA certificate (PEM, one or more certificates) into Root.
  bool AddRoot(const std::filesystem::path& ca_pem, std::string* error) const;
  // Copies a certificate (PEM, end certificate first) and its private key
  // (PEM) into MY; refused when the key does not belong to the certificate.
  bool AddMy(const std::filesystem::path& certificate_pem, const std::filesystem::path& key_pem,
             std::string* error) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace platform::device::terminal
