/*
 * Trades a sign-in code for a custom token and reads the two JSON bodies the service may answer
 * with. Both readers parse through object_of, then check one required key and return a BodyError
 * instead of throwing. exchange_code sends a single POST and sorts the answer by status before it
 * looks at the body, so a body is read only for a 200 or a 403.
 */
#include "core/src/service.hpp"

#include "base/src/json.hpp"

namespace tesk::service {
namespace {

// The shared first step of both readers: strict parse, then the check for an object, so that the
// key lookup after it never meets an array or a plain value.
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
  const nlohmann::json* it = json::member(*body, "token");
  if (!it) return std::unexpected(BodyError{"missing field `token`"});
  if (!it->is_string()) return std::unexpected(BodyError{"`token` is not a string"});
  return TokenBody{it->get<std::string>()};
}

std::expected<RefusalBody, BodyError> read_refusal_body(std::string_view text) {
  auto body = object_of(text);
  if (!body) return std::unexpected(std::move(body.error()));
  const nlohmann::json* it = json::member(*body, "reason");
  if (!it) return std::unexpected(BodyError{"missing field `reason`"});
  // The shared enum reader checks type and vocabulary at once, so a number and an unknown text
  // both end up as the BodyError below.
  auto reason = contract::read<contract::RefusalReason>(*it);
  if (!reason) return std::unexpected(BodyError{reason.error().message});
  return RefusalBody{*reason};
}

// ---- the code exchange ----

std::string variant_name(const ExchangeError& error) {
  switch (error.kind) {
    case ExchangeError::Kind::Refused: return "Refused";
    case ExchangeError::Kind::BadRequest: return "BadRequest";
    case ExchangeError::Kind::Unreachable: return "Unreachable";
    case ExchangeError::Kind::Unexpected: return "Unexpected";
  }
  // Reached only by a value outside the enum; the switch has no default, so compilers can warn
  // when a new kind is not handled.
  return "Unexpected";
}

boost::asio::awaitable<std::expected<std::string, ExchangeError>> exchange_code(const network::HttpClient& client,
                                                                                const url::Url& service_origin,
                                                                                std::string code, std::string verifier,
                                                                                std::string destination) {
  using Kind = ExchangeError::Kind;
  // Works on a copy, because the caller's origin must stay as it is. Path, query and fragment are
  // all replaced, so nothing but the origin itself carries over into the address.
  url::Url where = service_origin;
  where.path = "/sign-in/token";
  where.query.reset();
  where.fragment.reset();
  // ordered_json keeps the keys in insertion order, where nlohmann's plain json would sort them by
  // name.
  nlohmann::ordered_json body;
  body["code"] = std::move(code);
  body["code_verifier"] = std::move(verifier);
  body["destination"] = std::move(destination);
  network::HttpRequest request;
  request.method = "POST";
  request.url = where.href();
  request.headers.emplace_back("content-type", "application/json");
  request.body = json::dump_compact(body);
  auto sending = client.send(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(ExchangeError{Kind::Unreachable});
  const unsigned status = answer->status;
  if (status >= 500 && status <= 599) co_return std::unexpected(ExchangeError{Kind::Unreachable});
  if (status == 400) co_return std::unexpected(ExchangeError{Kind::BadRequest});
  if (status == 403) {
    // A body that broke off is not parsed. Such a 403, like one with an unreadable reason, is
    // reported as Unexpected with status 403.
    if (!answer->broke_off) {
      if (auto refusal = read_refusal_body(answer->body)) {
        co_return std::unexpected(ExchangeError{Kind::Refused, refusal->reason});
      }
    }
    co_return std::unexpected(ExchangeError{Kind::Unexpected, {}, 403});
  }
  // A 200 whose body is cut off or has no token falls through to the last line and gives
  // Unexpected with status 200.
  if (status == 200 && !answer->broke_off) {
    if (auto token = read_token_body(answer->body)) co_return std::move(token->token);
  }
  co_return std::unexpected(ExchangeError{Kind::Unexpected, {}, status});
}

}  // namespace tesk::service
