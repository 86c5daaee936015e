// The authenticated REST client: every controller's call to the service's REST
// API goes through here (the organization controller offers these calls as its
// own methods, see organization.hpp).
//
//   rest::Client client(sign_in);   // sign_in: the SignInPort
//   auto answer = co_await client.send("GET", {"organizations", id, "membership"});
//   if (!answer) ... answer.error() is a RequestError ...
//   if (answer->status == 200) auto body = rest::read_json<Membership>(*answer, read_membership);
//
// Each call renews the identity token (no cache), takes the service origin
// from the page configuration, replaces the origin's path by the segments
// (each percent-encoded as one segment; an empty, "." or ".." segment refuses
// the request), sends once with "authorization: Bearer <token>" on the shared
// HTTP client (which never follows redirects), logs one info line per answer
// and folds what every caller treats alike into a RequestError: no answer or a
// 5xx is Unreachable, a 403 is read as a refusal. Every other status comes
// back to the caller as it came.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/src/runtime.hpp"
#include "core/src/contract.hpp"
#include "core/src/environment.hpp"
#include "core/src/network.hpp"
#include "core/src/url.hpp"

namespace tesk {

class SignInController;

// The failure of a service request.
struct RequestError {
  enum class Kind { Unreachable, Failed, Revoked, AccessRemoved, Refused, Forbidden };
  Kind kind = Kind::Failed;
  // Only for Refused: never AccessRemoved or SignInRevoked, which have kinds of their own.
  contract::RefusalReason reason = contract::RefusalReason::ContractVersionOutsideWindow;

  static RequestError unreachable() { return {Kind::Unreachable}; }
  static RequestError failed() { return {Kind::Failed}; }
  static RequestError revoked() { return {Kind::Revoked}; }
  static RequestError access_removed() { return {Kind::AccessRemoved}; }
  static RequestError forbidden() { return {Kind::Forbidden}; }
  static RequestError refused(contract::RefusalReason reason) { return {Kind::Refused, reason}; }

  friend bool operator==(const RequestError& a, const RequestError& b) {
    return a.kind == b.kind && (a.kind != Kind::Refused || a.reason == b.reason);
  }
};

// "Unreachable", "Failed", "Revoked", "AccessRemoved", "Forbidden", or
// "Refused(" + the reason's name + ")", e.g. "Refused(Suspended)". Made only
// of closed vocabulary, so it may be logged.
std::string to_text(const RequestError& error);
// The kind's name ("Refused" for every refusal).
std::string variant_name(const RequestError& error);

namespace rest {

// Why the sign-in gave no identity token.
enum class TokenFailure { SignedOut, Revoked, Unreachable, Failed };
// Why the page configuration (and with it the service origin) is not at hand:
// no usable answer, or anything else.
enum class SettingsFailure { Unreachable, Invalid };

// Follows the sign-in state: only whether it is "signed_in" matters here.
class SignInFollower {
 public:
  virtual ~SignInFollower() = default;
  // Whether the latest announced state is "signed_in"; marks it seen.
  virtual bool signed_in_now() = 0;
  // Waits for a change; false once the sign-in side is gone.
  virtual Async<bool> changed() = 0;
};

// What service callers use of the sign-in controller. The composition adapts
// the SignInController to it; tests script it.
class SignInPort {
 public:
  virtual ~SignInPort() = default;
  // A freshly renewed identity token.
  virtual Async<std::expected<std::string, TokenFailure>> fresh_id_token() = 0;
  // The service origin of the page configuration.
  virtual Async<std::expected<url::Url, SettingsFailure>> service_origin() = 0;
  // The page configuration itself.
  virtual Async<std::expected<environment::PageConfig, SettingsFailure>> page_config() = 0;
  // Ends the sign-in for the reason (deletes the credential, reopens the
  // browser sign-in); returns when that is done.
  virtual Async<void> refuse(contract::RefusalReason reason) = 0;
  // The program's one HTTP client.
  virtual network::HttpClient http() const = 0;
  // A new follower of the sign-in state.
  virtual std::unique_ptr<SignInFollower> follow() = 0;
};

// The program's SignInPort: the SignInController itself.
std::shared_ptr<SignInPort> sign_in_port(const SignInController& sign_in);

using Segments = std::vector<std::string>;
using Response = network::HttpResponse;
using Sent = std::expected<Response, RequestError>;

// The address of a route and the identity token to send with it.
struct Endpoint {
  url::Url address;
  std::string token;
};

RequestError from_token_failure(TokenFailure failure);
RequestError from_settings_failure(SettingsFailure failure);

// The body of a 403 answer: one JSON object whose required key "reason" is a
// RefusalReason wire text; other keys are skipped. Nothing for a body that is
// not such an object (not JSON, trailing content, a repeated key, a missing
// or unknown reason).
std::optional<contract::RefusalReason> read_refusal_body(std::string_view text);

// Adds to a request before it is sent (a body, headers, a time-out).
using Finish = std::function<void(network::HttpRequest&)>;

class Client {
 public:
  explicit Client(std::shared_ptr<SignInPort> sign_in) : sign_in_(std::move(sign_in)) {}

  Async<std::expected<Endpoint, RequestError>> endpoint(Segments segments) const;
  // The one request routine under every send operation.
  Async<Sent> dispatch(std::string method, Segments segments, url::Pairs query, Finish finish) const;

  Async<Sent> send(std::string method, Segments segments, std::optional<nlohmann::json> body = {}) const;
  Async<Sent> send_reading_refusal(std::string method, Segments segments,
                                   std::optional<nlohmann::json> body = {}) const;
  Async<Sent> send_with_query(std::string method, Segments segments, url::Pairs query,
                              std::optional<nlohmann::json> body = {}) const;
  Async<Sent> send_with_timeout(std::string method, Segments segments, std::optional<nlohmann::json> body,
                                std::chrono::milliseconds timeout) const;
  // The bytes go with "content-type: application/octet-stream".
  Async<Sent> send_raw(std::string method, Segments segments, std::string bytes,
                       std::chrono::milliseconds timeout) const;

  const std::shared_ptr<SignInPort>& sign_in() const { return sign_in_; }

 private:
  std::shared_ptr<SignInPort> sign_in_;
};

// Strict JSON (json::parse_strict) as an optional; used by read_json<T>.
std::optional<nlohmann::json> detail_strict_parse(std::string_view text);

// The answer's body read as the caller's type: Unreachable when the body
// broke off, Failed when `parse` (text -> optional or expected value) refuses
// it. The status and the content type are the caller's affair.
template <class Parse>
auto read_json(const Response& response, Parse&& parse)
    -> std::expected<std::remove_cvref_t<decltype(*parse(std::string_view{}))>, RequestError> {
  if (response.broke_off) return std::unexpected(RequestError::unreachable());
  auto value = parse(std::string_view(response.body));
  if (!value) return std::unexpected(RequestError::failed());
  return std::move(*value);
}

// The same for a type nlohmann can read (from_json), after the strict parse.
template <class T>
std::expected<T, RequestError> read_json(const Response& response) {
  return read_json(response, [](std::string_view text) -> std::optional<T> {
    auto parsed = detail_strict_parse(text);
    if (!parsed) return std::nullopt;
    try {
      return parsed->template get<T>();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  });
}

}  // namespace rest
}  // namespace tesk
