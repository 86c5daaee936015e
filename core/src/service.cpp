#include "core/src/service.hpp"

#include "base/src/json.hpp"

namespace tesk::service {
namespace {

std::expected<nlohmann::json, BodyError> object_of(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(BodyError{parsed.error()});
  if (!parsed->is_object()) return std::unexpected(BodyError{"the body is not an object"});
  return std::move(*parsed);
}

}  // namespace

std::expected<TokenBody, BodyError> read_token_body(std::string_view text) {
  auto body = object_of(text);
  if (!body) return std::unexpected(std::move(body.error()));
  auto it = body->find("token");
  if (it == body->end()) return std::unexpected(BodyError{"missing field `token`"});
  if (!it->is_string()) return std::unexpected(BodyError{"`token` is not a string"});
  return TokenBody{it->get<std::string>()};
}

std::expected<RefusalBody, BodyError> read_refusal_body(std::string_view text) {
  auto body = object_of(text);
  if (!body) return std::unexpected(std::move(body.error()));
  auto it = body->find("reason");
  if (it == body->end()) return std::unexpected(BodyError{"missing field `reason`"});
  auto reason = contract::read<contract::RefusalReason>(*it);
  if (!reason) return std::unexpected(BodyError{reason.error().message});
  return RefusalBody{*reason};
}

}  // namespace tesk::service
