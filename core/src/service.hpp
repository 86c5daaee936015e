// The two bodies of the service's answer to the sign-in code exchange: the
// custom token on success, the refusal reason otherwise. Read strictly (no
// repeated key, nothing after the object); other keys are ignored.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/src/contract.hpp"
#include "core/src/network.hpp"
#include "core/src/url.hpp"

namespace tesk::service {

struct TokenBody {
  std::string token;  // "token": the custom token
};

struct RefusalBody {
  contract::RefusalReason reason;  // "reason"
};

// Why a body was not read: a short English description, never the body.
struct BodyError {
  std::string message;
};
inline std::string variant_name(const BodyError&) { return "UnreadableBody"; }

std::expected<TokenBody, BodyError> read_token_body(std::string_view text);
// A reason text that names no RefusalReason makes the body unreadable.
std::expected<RefusalBody, BodyError> read_refusal_body(std::string_view text);

// ---- the code exchange ----

// Why the code exchange gave no custom token.
struct ExchangeError {
  enum class Kind { Refused, BadRequest, Unreachable, Unexpected };
  Kind kind;
  contract::RefusalReason reason = contract::RefusalReason::SignInRevoked;  // Refused
  unsigned status = 0;                                                        // Unexpected
  friend bool operator==(const ExchangeError&, const ExchangeError&) = default;
};
std::string variant_name(const ExchangeError& error);  // "Refused", "BadRequest", "Unreachable", "Unexpected"

// POST of {"code","code_verifier","destination"} to "/sign-in/token" under
// the service origin, without authorization. Only a 200 with a token body
// gives the token; a 403 with a refusal body is Refused, 400 BadRequest, no
// answer or a 5xx Unreachable, anything else Unexpected with its status.
boost::asio::awaitable<std::expected<std::string, ExchangeError>> exchange_code(const network::HttpClient& client,
                                                                                const url::Url& service_origin,
                                                                                std::string code, std::string verifier,
                                                                                std::string destination);

}  // namespace tesk::service
