// The two bodies of the service's answer to the sign-in code exchange: the
// custom token on success, the refusal reason otherwise. Read strictly (no
// repeated key, nothing after the object); other keys are ignored.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/src/contract.hpp"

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

}  // namespace tesk::service
