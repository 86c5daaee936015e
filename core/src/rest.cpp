/*
 * Sends authenticated requests to the service and folds every outcome into a response or a
 * RequestError. The sending methods of Client differ in how they fill in body, query and timeout,
 * and all end in dispatch_on. That routine gets a token and the origin from the sign-in port
 * through endpoint_of, builds the address, sends, and sorts the answer by status. A 403 is read
 * for its reason, and a revoked sign-in goes back to the port before the caller sees the error.
 */
#include "core/src/rest.hpp"

#include "base/src/json.hpp"
#include "base/src/log.hpp"

namespace tesk {

// Refused is the one kind printed with its reason, in parentheses; the others give the bare
// variant name.
std::string to_text(const RequestError& error) {
  if (error.kind == RequestError::Kind::Refused) {
    return "Refused(" + std::string(contract::log_name(error.reason)) + ")";
  }
  return variant_name(error);
}

std::string variant_name(const RequestError& error) {
  switch (error.kind) {
    case RequestError::Kind::Unreachable: return "Unreachable";
    case RequestError::Kind::Failed: return "Failed";
    case RequestError::Kind::Revoked: return "Revoked";
    case RequestError::Kind::AccessRemoved: return "AccessRemoved";
    case RequestError::Kind::Refused: return "Refused";
    case RequestError::Kind::Forbidden: return "Forbidden";
  }
  // Reached only when the kind holds a value outside the enumerators. The switch has no default,
  // so a compiler can warn when a new kind is not handled.
  return "Failed";
}

namespace rest {

namespace {

constexpr std::string_view log_target = "tesk_lib::organization";

// The line carries method, status, time to the response head and address family; path, query,
// token and body stay out of the log.
void log_answer(std::string_view method, const Response& response) {
  std::string line = "service: ";
  line += method;
  line += " answered ";
  line += std::to_string(response.status);
  line += " in ";
  line += network::decimal(network::whole_milliseconds(response.time_to_head));
  line += " ms over ";
  line += network::address_family_name(response.family);
  log::info(log_target, line);
}

void put_json_body(network::HttpRequest& request, const std::optional<nlohmann::json>& body) {
  // No value means neither a body nor a content type. An optional that holds a JSON null is a
  // value, though, and is sent as a JSON body.
  if (!body) return;
  request.headers.emplace_back("content-type", "application/json");
  request.body = json::dump_compact(*body);
}

}  // namespace

// Being signed out is reported as Failed, so callers cannot tell it from other failures; only a
// revoked sign-in keeps a kind of its own.
RequestError from_token_failure(TokenFailure failure) {
  switch (failure) {
    case TokenFailure::SignedOut: return RequestError::failed();
    case TokenFailure::Revoked: return RequestError::revoked();
    case TokenFailure::Unreachable: return RequestError::unreachable();
    case TokenFailure::Failed: return RequestError::failed();
  }
  return RequestError::failed();
}

RequestError from_settings_failure(SettingsFailure failure) {
  return failure == SettingsFailure::Unreachable ? RequestError::unreachable() : RequestError::failed();
}

std::optional<nlohmann::json> detail_strict_parse(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Other keys beside "reason" are ignored. Invalid JSON, a non-object, a missing reason and an
// unknown reason all give nothing, which dispatch_on turns into Failed.
std::optional<contract::RefusalReason> read_refusal_body(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("reason");
  if (it == parsed->end()) return std::nullopt;
  auto reason = contract::read<contract::RefusalReason>(*it);
  if (!reason) return std::nullopt;
  return *reason;
}

namespace {

using Port = std::shared_ptr<SignInPort>;

// The routines take the port by value, so an awaitable stays valid when the
// Client it came from is gone. Awaitables are named before they are awaited:
// g++ 12 mishandles temporaries with destructors inside a co_await.
Async<std::expected<Endpoint, RequestError>> endpoint_of(Port port, Segments segments) {
  // The token comes first, so without a usable sign-in the call ends before the origin is asked
  // for.
  auto token = co_await port->fresh_id_token();
  if (!token) co_return std::unexpected(from_token_failure(token.error()));
  auto origin = co_await port->service_origin();
  if (!origin) co_return std::unexpected(from_settings_failure(origin.error()));
  // Each segment stays one segment; an empty or dot segment refuses the route.
  auto address = url::with_path_segments(std::move(*origin), segments);
  if (!address) co_return std::unexpected(RequestError::failed());
  co_return Endpoint{std::move(*address), std::move(*token)};
}

Async<Sent> dispatch_on(Port port, std::string method, Segments segments, url::Pairs query, Finish finish) {
  // The port is copied here, not moved, because it is needed again below for the HTTP client and
  // for refusing the sign-in.
  auto find = endpoint_of(port, std::move(segments));
  auto endpoint = co_await std::move(find);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  url::Url address = std::move(endpoint->address);
  // Pairs are appended to a query the address already has: "a=1" and "b=2" give "a=1&b=2". An
  // absent or empty query is replaced, which avoids a leading "&".
  if (!query.empty()) {
    std::string pairs = url::form_serialize(query);
    if (address.query && !address.query->empty()) {
      address.query = *address.query + "&" + pairs;
    } else {
      address.query = std::move(pairs);
    }
  }

  network::HttpRequest request;
  request.method = method;
  request.url = address.href();
  request.headers.emplace_back("authorization", "Bearer " + endpoint->token);
  // Runs after method, address and authorization are set, so the hook sees the complete request
  // and could override any of it. An empty hook is skipped.
  if (finish) finish(request);

  // A named local keeps the client in the coroutine frame until the answer has arrived.
  const network::HttpClient http = port->http();
  auto sending = http.send(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) {
    // A request that cannot be made (a token or a header that no request may
    // carry) left nothing on the wire: it fails, as a malformed one does.
    if (answer.error().kind == network::HttpErrorKind::InvalidRequest) co_return std::unexpected(RequestError::failed());
    // The connection layer logs connection failures; their causes are not told apart.
    co_return std::unexpected(RequestError::unreachable());
  }

  log_answer(method, *answer);
  const unsigned status = answer->status;
  // A server error counts as the service being unreachable. Every other status except 403 goes
  // back as a response, including 401 and 404, so a caller must check the status before treating
  // the answer as a success.
  if (status >= 500 && status <= 599) co_return std::unexpected(RequestError::unreachable());
  if (status != 403) co_return std::move(*answer);

  // A refusal.
  if (answer->broke_off) co_return std::unexpected(RequestError::unreachable());
  // Emptiness is tested only after the broken-off check: a 403 cut short before its body would
  // otherwise pass for a plain Forbidden.
  if (answer->body.empty()) co_return std::unexpected(RequestError::forbidden());
  auto reason = read_refusal_body(answer->body);
  if (!reason) co_return std::unexpected(RequestError::failed());
  switch (*reason) {
    case contract::RefusalReason::AccessRemoved: co_return std::unexpected(RequestError::access_removed());
    case contract::RefusalReason::SignInRevoked:
      // The person is signed out before the caller learns of it.
      co_await port->refuse(contract::RefusalReason::SignInRevoked);
      co_return std::unexpected(RequestError::revoked());
    // Reasons without a kind of their own travel inside Refused, so the caller can still tell them
    // apart.
    default: co_return std::unexpected(RequestError::refused(*reason));
  }
}

// Not a coroutine itself: it hands on the awaitable of dispatch_on, and the body moves into the
// hook, which lives as long as that request.
Async<Sent> reading_refusal_on(Port port, std::string method, Segments segments, std::optional<nlohmann::json> body) {
  return dispatch_on(std::move(port), std::move(method), std::move(segments), {},
                     [body = std::move(body)](network::HttpRequest& r) { put_json_body(r, body); });
}

// Gives the same result as reading_refusal_on, awaited in a coroutine of its own; refusals are
// sorted identically on both paths.
Async<Sent> send_on(Port port, std::string method, Segments segments, std::optional<nlohmann::json> body) {
  auto sending = reading_refusal_on(std::move(port), std::move(method), std::move(segments), std::move(body));
  co_return co_await std::move(sending);
}

}  // namespace

Async<std::expected<Endpoint, RequestError>> Client::endpoint(Segments segments) const {
  return endpoint_of(sign_in_, std::move(segments));
}

Async<Sent> Client::dispatch(std::string method, Segments segments, url::Pairs query, Finish finish) const {
  return dispatch_on(sign_in_, std::move(method), std::move(segments), std::move(query), std::move(finish));
}

// This and the methods below pass a copy of the port, so the request outlives the Client.
Async<Sent> Client::send(std::string method, Segments segments, std::optional<nlohmann::json> body) const {
  return send_on(sign_in_, std::move(method), std::move(segments), std::move(body));
}

Async<Sent> Client::send_reading_refusal(std::string method, Segments segments,
                                         std::optional<nlohmann::json> body) const {
  return reading_refusal_on(sign_in_, std::move(method), std::move(segments), std::move(body));
}

Async<Sent> Client::send_with_query(std::string method, Segments segments, url::Pairs query,
                                    std::optional<nlohmann::json> body) const {
  return dispatch_on(sign_in_, std::move(method), std::move(segments), std::move(query),
                     [body = std::move(body)](network::HttpRequest& r) { put_json_body(r, body); });
}

Async<Sent> Client::send_with_timeout(std::string method, Segments segments, std::optional<nlohmann::json> body,
                                      std::chrono::milliseconds timeout) const {
  // The timeout is set even when there is no body, and it replaces whatever the request held by
  // default.
  return dispatch_on(sign_in_, std::move(method), std::move(segments), {},
                     [body = std::move(body), timeout](network::HttpRequest& r) {
                       put_json_body(r, body);
                       r.timeout = timeout;
                     });
}

Async<Sent> Client::send_raw(std::string method, Segments segments, std::string bytes,
                             std::chrono::milliseconds timeout) const {
  return dispatch_on(sign_in_, std::move(method), std::move(segments), {},
                     [bytes = std::move(bytes), timeout](network::HttpRequest& r) {
                       r.headers.emplace_back("content-type", "application/octet-stream");
                       // The closure is not mutable, so its captured bytes are const and are
                       // copied here; a large upload is held twice while the request is being
                       // made.
                       r.body = bytes;
                       r.timeout = timeout;
                     });
}

}  // namespace rest
}  // namespace tesk
