// Certificates made by a test: a key, a certificate signed by a given issuer
// (or by itself) with the names, usages and validity the test asks for, and
// PEM files of both.  Keys are P-256, so making one costs microseconds.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace platform::device::terminal::testing {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

struct CertSpec {
  std::string common_name;                // empty: no CN in the subject
  std::string organization;               // O of the subject, when not empty
  std::vector<std::string> dns_names;     // subject alternative name, DNS entries
  std::vector<std::string> ip_addresses;  // subject alternative name, IPv4 entries
  bool old_alt_name_oid = false;          // the names under 2.5.29.7 instead of 2.5.29.17
  // Extended key usage as dotted OIDs; empty: no extension (any usage).
  std::vector<std::string> usages;
  bool is_ca = false;
  long not_before_days = -1;  // relative to `now`
  long not_after_days = 365;
  std::time_t now = 0;  // 0: the current time
};

Key MakeKey();
// Signed by `issuer` with `issuer_key`; self-signed when issuer is null.
Cert MakeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key);

std::string CertPem(X509* cert);
std::string KeyPem(EVP_PKEY* key);
void WritePem(const std::filesystem::path& path, const std::string& pem);

// A CA with its key, for a test's certificate family.
struct TestCa {
  Key key;
  Cert cert;
  static TestCa Make(const std::string& name, X509* issuer = nullptr,
                     EVP_PKEY* issuer_key = nullptr);
  // An end certificate of this CA with its key.
  std::pair<Cert, Key> Issue(CertSpec spec) const;
};

inline constexpr const char* kServerAuth = "1.3.6.1.5.5.7.3.1";
inline constexpr const char* kClientAuth = "1.3.6.1.5.5.7.3.2";
inline constexpr const char* kMicrosoftSgc = "1.3.6.1.4.1.311.10.3.3";
inline constexpr const char* kNetscapeSgc = "2.16.840.1.113730.4.1";
inline constexpr const char* kCodeSigning = "1.3.6.1.5.5.7.3.3";

}  // namespace platform::device::terminal::testing
