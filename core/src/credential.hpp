// The identity provider as the sign-in sees it: its two endpoint origins, the
// custom-token sign-in (after the code exchange) and the renewal of the
// identity token from the refresh token, with the provider's error answers.
//
//   auto tokens = co_await credential::sign_in_with_custom_token(client, endpoints.accounts, key, custom);
//   auto renewed = co_await credential::renew(client, endpoints.token, key, refresh_token);
//
// Both calls carry the API key as the query parameter "key" and no
// authorization header; the client's own time-out applies.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/src/network.hpp"
#include "core/src/url.hpp"

namespace tesk::credential {

struct IdentityEndpoints {
  url::Url accounts;  // serves "/v1/accounts:signInWithCustomToken"
  url::Url token;     // serves "/v1/token"

  // The built-in origins of this build.
  static IdentityEndpoints production();
};

struct CredentialError {
  enum class Kind { Rejected, Revoked, Unreachable };
  Kind kind;
  // Rejected: the provider's upper-case code, "malformed_answer", or "http_" and the status.
  std::string code;

  static CredentialError rejected(std::string code) { return {Kind::Rejected, std::move(code)}; }
  static CredentialError revoked() { return {Kind::Revoked, {}}; }
  static CredentialError unreachable() { return {Kind::Unreachable, {}}; }
  friend bool operator==(const CredentialError&, const CredentialError&) = default;
};
std::string variant_name(const CredentialError& error);

// The codes with which the provider says the refresh token is no longer good.
inline constexpr std::array<std::string_view, 4> revoking_codes{"TOKEN_EXPIRED", "USER_DISABLED", "USER_NOT_FOUND",
                                                                 "INVALID_REFRESH_TOKEN"};

// The origin with its path replaced by `path` and the one query pair "key".
url::Url endpoint(const url::Url& origin, std::string_view path, std::string_view api_key);

// The "email" claim of an ID token's payload (the signature is not checked):
// nothing unless it is a non-empty text of at most 254 characters without
// control characters.
std::optional<std::string> email_of(std::string_view id_token);

// The provider's error code of an answer: the first word of
// {"error":{"message":...}} when it is made of "A"-"Z" and "_", otherwise
// "http_" followed by the status.
std::string error_code(const network::HttpResponse& answer);

// A failure of the client: Unreachable (the answer never came whole).
CredentialError unreachable_or(const network::HttpError& error);

struct SignedIn {
  std::string id_token;
  std::string refresh_token;
  std::optional<std::string> email;
};

struct Renewed {
  std::string id_token;
  std::string refresh_token;
  std::optional<std::string> email;
};

boost::asio::awaitable<std::expected<SignedIn, CredentialError>> sign_in_with_custom_token(
    const network::HttpClient& client, const url::Url& accounts, std::string api_key, std::string custom_token);

// A provider answer with one of the revoking codes gives Revoked.
boost::asio::awaitable<std::expected<Renewed, CredentialError>> renew(const network::HttpClient& client,
                                                                      const url::Url& token, std::string api_key,
                                                                      std::string refresh_token);

}  // namespace tesk::credential
