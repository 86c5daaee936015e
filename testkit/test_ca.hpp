// Certificates made at test time: a certificate authority of the test's own and
// server certificates it signs. Nothing is read from or written to disk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tesk::testkit {

struct ServerCertificate {
  std::string certificate_pem;  // the leaf, then nothing else (the CA is the anchor)
  std::string private_key_pem;  // PKCS#8
};

class TestCa {
 public:
  // A fresh P-256 key and a self-signed CA certificate valid from an hour ago
  // for two days.
  explicit TestCa(std::string_view common_name = "Tesk Test CA");
  ~TestCa();
  TestCa(TestCa&&) noexcept;
  TestCa& operator=(TestCa&&) noexcept;
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // A CA kept from an earlier run: its certificate and its private key as PEM
  // (what `pem()` and `key_pem()` gave). Throws when either does not read or
  // the two do not belong together.
  static TestCa from_pem(const std::string& certificate_pem, const std::string& private_key_pem);
  // The CA's private key as PEM (PKCS#8), to keep the CA for a later run.
  std::string key_pem() const;

  // The CA certificate as PEM: the trust anchor a client is given.
  const std::string& pem() const { return pem_; }

  // A server certificate for the given names: each one that reads as an IPv4
  // or IPv6 address becomes an IP subject alternative name, any other a DNS
  // name. The first name is also the common name.
  ServerCertificate issue(const std::vector<std::string>& names) const;

 private:
  TestCa(void* key, void* cert);
  void* key_ = nullptr;   // EVP_PKEY*
  void* cert_ = nullptr;  // X509*
  std::string pem_;
};

}  // namespace tesk::testkit
