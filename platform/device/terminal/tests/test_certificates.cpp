/*
 * Builds certificates and keys for tests with OpenSSL. MakeKey makes a P-256 key; MakeCert fills a
 * version 3 certificate from a CertSpec, adds the extensions it asks for and signs it with
 * SHA-256. CertPem and KeyPem render PEM text through memory BIOs, and TestCa keeps a CA key and
 * certificate that Issue uses to sign end certificates. Any failed step throws std::runtime_error
 * through Check instead of returning null.
 */
#include "platform/device/terminal/tests/test_certificates.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

namespace platform::device::terminal::testing {

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Takes ownership of the BIO: the text is copied out before the BIO is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

// The context's issuer is the certificate itself when no issuer is given, so a self-signed
// certificate gets its key identifiers from its own key.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(extension != nullptr, "extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

}  // namespace

Key MakeKey() {
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key");
  return key;
}

Cert MakeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  // Static and atomic, so serial numbers stay distinct across calls and threads in one process,
  // starting at 1000.
  static std::atomic<long> serial{1000};
  Cert cert(X509_new());
  // The stored value 2 marks an X.509 version 3 certificate.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Validity offsets are days from this instant: with not_before_days -30, the certificate becomes
  // valid 30 days before now.
  std::time_t now = spec.now != 0 ? spec.now : std::time(nullptr);
  X509_time_adj_ex(X509_getm_notBefore(cert.get()), static_cast<int>(spec.not_before_days), 0,
                   &now);
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(spec.not_after_days), 0, &now);
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!spec.organization.empty()) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(spec.organization.c_str()),
                               -1, -1, 0);
  }
  if (!spec.common_name.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1,
                               -1, 0);
  }
  // A self-signed certificate names its own subject as issuer.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);

  AddExtension(cert.get(), issuer, NID_basic_constraints,
               spec.is_ca ? "critical,CA:TRUE" : "CA:FALSE");
  AddExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
  // The authority key identifier is added only when a separate issuer signs.
  if (issuer != nullptr) AddExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid");
  if (spec.is_ca) AddExtension(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!spec.usages.empty()) {
    std::string value;
    // Joins the usages with commas, so {kServerAuth, kClientAuth} becomes
    // "1.3.6.1.5.5.7.3.1,1.3.6.1.5.5.7.3.2".
    for (const auto& usage : spec.usages) value += (value.empty() ? "" : ",") + usage;
    AddExtension(cert.get(), issuer, NID_ext_key_usage, value.c_str());
  }
  // The alternative names are encoded to DER here so the same value can go under either OID chosen
  // by old_alt_name_oid. Each set0 call hands its string to the entry and each entry is pushed
  // onto names, so freeing names releases them all.
  if (!spec.dns_names.empty() || !spec.ip_addresses.empty()) {
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    for (const auto& dns : spec.dns_names) {
      GENERAL_NAME* entry = GENERAL_NAME_new();
      ASN1_IA5STRING* text = ASN1_IA5STRING_new();
      ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size()));
      GENERAL_NAME_set0_value(entry, GEN_DNS, text);
      sk_GENERAL_NAME_push(names, entry);
    }
    for (const auto& ip : spec.ip_addresses) {
      unsigned char bytes[4];
      // Only IPv4 text is accepted; anything else throws.
      Check(inet_pton(AF_INET, ip.c_str(), bytes) == 1, "ip address");
      GENERAL_NAME* entry = GENERAL_NAME_new();
      ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(octets, bytes, 4);
      GENERAL_NAME_set0_value(entry, GEN_IPADD, octets);
      sk_GENERAL_NAME_push(names, entry);
    }
    unsigned char* der = nullptr;
    const int length = i2d_GENERAL_NAMES(names, &der);
    GENERAL_NAMES_free(names);
    Check(length > 0, "alt names");
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(data, der, length);
    OPENSSL_free(der);
    ASN1_OBJECT* oid = OBJ_txt2obj(spec.old_alt_name_oid ? "2.5.29.7" : "2.5.29.17", 1);
    X509_EXTENSION* extension = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, data);
    X509_add_ext(cert.get(), extension, -1);
    X509_EXTENSION_free(extension);
    ASN1_OBJECT_free(oid);
    ASN1_OCTET_STRING_free(data);
  }
  // Signed with the issuer's key when one is given, else with the certificate's own key.
  Check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  return BioText(bio);
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio);
}

void WritePem(const std::filesystem::path& path, const std::string& pem) {
  std::ofstream(path, std::ios::binary) << pem;
}

// A CA valid from 30 days back for 3650 days ahead; self-signed unless an issuer is passed, which
// makes it an intermediate.
TestCa TestCa::Make(const std::string& name, X509* issuer, EVP_PKEY* issuer_key) {
  TestCa ca;
  ca.key = MakeKey();
  CertSpec spec;
  spec.common_name = name;
  spec.is_ca = true;
  spec.not_before_days = -30;
  spec.not_after_days = 3650;
  ca.cert = MakeCert(spec, ca.key.get(), issuer, issuer_key);
  return ca;
}

// Each call makes a new key and signs the certificate with this CA's certificate and key.
std::pair<Cert, Key> TestCa::Issue(CertSpec spec) const {
  Key issued_key = MakeKey();
  Cert issued = MakeCert(spec, issued_key.get(), cert.get(), key.get());
  return {std::move(issued), std::move(issued_key)};
}

}  // namespace platform::device::terminal::testing
