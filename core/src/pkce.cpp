/*
 * Hashes text with SHA-256 through OpenSSL and encodes the digest as base64 or base64url;
 * Pkce::make derives its challenge from the encoded verifier text, not from the raw random bytes.
 */
#include "core/src/pkce.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>

#include <openssl/evp.h>

#include "base/src/base64.hpp"
#include "base/src/random.hpp"

namespace tesk {
namespace {

std::array<std::uint8_t, 32> sha256(std::string_view text) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // EVP_Digest returns 1 on success; any other result throws, so a zero-filled digest never passes
  // for a hash.
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    throw std::runtime_error("SHA-256 is not available");
  }
  return digest;
}

}  // namespace

std::string pkce_challenge(std::string_view verifier) { return base64::encode_url(sha256(verifier)); }

std::string sha256_base64(std::string_view text) { return base64::encode(sha256(text)); }

std::optional<Pkce> Pkce::make() {
  auto bytes = random_bytes(32);
  if (!bytes) return std::nullopt;
  Pkce pair;
  pair.verifier = base64::encode_url(*bytes);
  pair.challenge = pkce_challenge(pair.verifier);
  return pair;
}

}  // namespace tesk
