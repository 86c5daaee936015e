// PKCE (RFC 7636, method "S256") for the browser sign-in: a verifier of 32
// random bytes in unpadded base64url (43 characters) and its challenge, the
// unpadded base64url of SHA-256 over the verifier's 43 ASCII characters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tesk {

struct Pkce {
  std::string verifier;
  std::string challenge;

  // A fresh pair; nothing when the system's random source fails.
  static std::optional<Pkce> make();
};

// base64url without padding of SHA-256 over the text's bytes.
std::string pkce_challenge(std::string_view verifier);

// base64 with padding (RFC 4648 section 4) of SHA-256 over the text's bytes.
std::string sha256_base64(std::string_view text);

}  // namespace tesk
