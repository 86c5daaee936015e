/*
 * Builds X.509 certificates with OpenSSL in memory and hands them out as PEM text. A CA is either
 * generated and self-signed or read back from PEM, and issue() then signs server certificates with
 * its key. Both kinds start in new_certificate, which leaves issuer, extensions and signature to
 * the caller; signing comes last because it covers everything set before it. A TestCa owns its key
 * and certificate through untyped pointers, and failed checks end in a std::runtime_error from
 * fail().
 */
#include "testkit/test_ca.hpp"

#include <arpa/inet.h>

#include <memory>
#include <stdexcept>
#include <utility>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tesk::testkit {
namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test CA: ") + what); }

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) fail("key generation");
  return key;
}

std::string to_pem(X509* cert) {
  // The smart pointer frees the BIO when fail() throws too. BIO_get_mem_data only points into the
  // BIO's own memory, so the text is copied into a string before the BIO goes.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!PEM_write_bio_X509(bio.get(), cert)) fail("PEM of certificate");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of_key(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher and no passphrase are passed, so the key is written unencrypted.
  if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) fail("PEM of key");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The value uses OpenSSL's configuration syntax. The context supplies the certificates that values
// such as "hash" and "keyid" are computed from, so a self-signed CA passes itself as both issuer
// and subject. X509_add_ext stores a copy, which is why the extension is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) fail("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_certificate(EVP_PKEY* subject_key, const std::string& common_name) {
  X509* cert = X509_new();
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit cleared, the serial's DER form needs no leading zero byte and stays within 16
  // bytes: a first byte of 0xF3 becomes 0x73.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Starting an hour back lets a client whose clock runs slightly behind accept a certificate made
  // just now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 24 * 3600);
  X509_set_pubkey(cert, subject_key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  return cert;
}

bool is_ip(const std::string& name) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

}  // namespace

TestCa::TestCa(std::string_view common_name) {
  EVP_PKEY* key = new_key();
  X509* cert = new_certificate(key, std::string(common_name));
  // Issuer equal to subject, together with signing by its own key below, makes the certificate
  // self-signed.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert, cert, NID_subject_key_identifier, "hash");
  if (!X509_sign(cert, key, EVP_sha256())) fail("signing the CA");
  key_ = key;
  cert_ = cert;
  pem_ = to_pem(cert);
}

// Takes ownership of both pointers; the caller must not free them afterwards.
TestCa::TestCa(void* key, void* cert) : key_(key), cert_(cert), pem_(to_pem(static_cast<X509*>(cert))) {}

TestCa TestCa::from_pem(const std::string& certificate_pem, const std::string& private_key_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new_mem_buf(certificate_pem.data(), int(certificate_pem.size())),
                                                      BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new_mem_buf(private_key_pem.data(), int(private_key_pem.size())),
                                                     BIO_free);
  X509* cert = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr);
  if (cert == nullptr) fail("the kept certificate does not read");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) {
    X509_free(cert);
    fail("the kept key does not read");
  }
  // Both parts may read well and still come from different CAs. Certificates signed with such a
  // key would fail against this CA certificate, so the mismatch is caught here.
  if (X509_check_private_key(cert, key) != 1) {
    X509_free(cert);
    EVP_PKEY_free(key);
    fail("the kept key is not the certificate's");
  }
  return TestCa(key, cert);
}

std::string TestCa::key_pem() const { return pem_of_key(static_cast<EVP_PKEY*>(key_)); }

// Both OpenSSL free functions accept null, so a moved-from object is destroyed without effect.
TestCa::~TestCa() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

TestCa::TestCa(TestCa&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)), cert_(std::exchange(other.cert_, nullptr)), pem_(std::move(other.pem_)) {}

TestCa& TestCa::operator=(TestCa&& other) noexcept {
  // Without this check a self-move would free the key and certificate and then keep the dangling
  // pointers.
  if (this != &other) {
    X509_free(static_cast<X509*>(cert_));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
    key_ = std::exchange(other.key_, nullptr);
    cert_ = std::exchange(other.cert_, nullptr);
    pem_ = std::move(other.pem_);
  }
  return *this;
}

ServerCertificate TestCa::issue(const std::vector<std::string>& names) const {
  if (names.empty()) fail("a server certificate needs a name");
  auto* ca_cert = static_cast<X509*>(cert_);
  auto* ca_key = static_cast<EVP_PKEY*>(key_);
  EVP_PKEY* key = new_key();
  X509* cert = new_certificate(key, names.front());
  X509_set_issuer_name(cert, X509_get_subject_name(ca_cert));
  std::string san;
  for (const auto& name : names) {
    if (!san.empty()) san += ",";
    san += (is_ip(name) ? "IP:" : "DNS:") + name;
  }
  add_extension(cert, ca_cert, NID_subject_alt_name, san);
  add_extension(cert, ca_cert, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert, ca_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_extension(cert, ca_cert, NID_ext_key_usage, "serverAuth");
  add_extension(cert, ca_cert, NID_subject_key_identifier, "hash");
  // Copies the subject key identifier out of the CA certificate, linking the leaf to its issuer.
  // With "always", a CA certificate lacking that identifier makes add_extension fail.
  add_extension(cert, ca_cert, NID_authority_key_identifier, "keyid:always");
  if (!X509_sign(cert, ca_key, EVP_sha256())) fail("signing the server certificate");
  // Both PEM texts are made before the frees below. The certificate keeps its own hold on the
  // public key, so certificate and key are released separately.
  ServerCertificate out{to_pem(cert), pem_of_key(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace tesk::testkit
