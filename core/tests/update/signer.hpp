// A minisign key pair made at test time (no private key is ever stored), and
// the signature files it writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "base/src/base64.hpp"

namespace tesk::update {

// A minisign key pair made for this test run.
class Signer {
 public:
  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
    std::size_t n = 32;
    raw_pub_.resize(32);
    EVP_PKEY_get_raw_public_key(key_, raw_pub_.data(), &n);
    for (int i = 0; i < 8; ++i) id_.push_back(static_cast<std::uint8_t>(0x11 * (i + 1)));
  }
  ~Signer() { EVP_PKEY_free(key_); }
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // The base64 of the two-line public key file.
  std::string public_key() const {
    std::vector<std::uint8_t> line = {'E', 'd'};
    line.insert(line.end(), id_.begin(), id_.end());
    line.insert(line.end(), raw_pub_.begin(), raw_pub_.end());
    const std::string file = "untrusted comment: minisign public key\n" + base64::encode(line) + "\n";
    return base64::encode(file);
  }

  // The base64 of a signature file over `message` naming `version`.
  // `shown_version`: the version the file's trusted comment shows, when it
  // differs from the one signed (a comment altered after signing).
  std::string sign(std::string_view message, std::string_view version, bool prehashed = false,
                   std::optional<std::string_view> shown_version = std::nullopt) const {
    std::vector<std::uint8_t> body(message.begin(), message.end());
    if (prehashed) {
      std::vector<std::uint8_t> digest(64);
      unsigned int size = 0;
      EVP_Digest(body.data(), body.size(), digest.data(), &size, EVP_blake2b512(), nullptr);
      body = digest;
    }
    auto sig = raw_sign(body);
    std::vector<std::uint8_t> line = {'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    line.insert(line.end(), id_.begin(), id_.end());
    line.insert(line.end(), sig.begin(), sig.end());
    const std::string trusted = "timestamp:1767000000\tfile:tesk\tversion:" + std::string(version);
    std::vector<std::uint8_t> global_input(sig.begin(), sig.end());
    global_input.insert(global_input.end(), trusted.begin(), trusted.end());
    const std::string shown =
        shown_version ? "timestamp:1767000000\tfile:tesk\tversion:" + std::string(*shown_version) : trusted;
    const std::string file = "untrusted comment: signature\n" + base64::encode(line) + "\ntrusted comment: " +
                             shown + "\n" + base64::encode(raw_sign(global_input)) + "\n";
    return base64::encode(file);
  }

 private:
  std::vector<std::uint8_t> raw_sign(const std::vector<std::uint8_t>& message) const {
    std::vector<std::uint8_t> sig(64);
    std::size_t n = 64;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig.data(), &n, message.data(), message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
  EVP_PKEY* key_ = nullptr;
  std::vector<std::uint8_t> raw_pub_;
  std::vector<std::uint8_t> id_;
};

}  // namespace tesk::update
