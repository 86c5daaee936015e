#include "core/src/credential.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "base/src/base64.hpp"
#include "base/src/json.hpp"
#include "core/src/text_scan.hpp"

namespace tesk::credential {
namespace {

url::Url built_in(const char* text) {
  auto parsed = url::parse(text);
  if (!parsed) throw std::logic_error(std::string("a built-in identity origin is not a URL: ") + text);
  return *parsed;
}

bool success(unsigned status) { return status >= 200 && status <= 299; }
bool server_failure(unsigned status) { return status >= 500 && status <= 599; }

using tesk::json::text_member;

// The two tokens of a successful answer under the given keys.
std::optional<std::pair<std::string, std::string>> read_tokens(std::string_view body, const char* id_key,
                                                               const char* refresh_key) {
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const std::string* id = text_member(*parsed, id_key);
  const std::string* refresh = text_member(*parsed, refresh_key);
  if (!id || !refresh) return std::nullopt;
  return std::pair{*id, *refresh};
}

}  // namespace

IdentityEndpoints IdentityEndpoints::production() {
  return {built_in(TESK_IDENTITY_ORIGIN), built_in(TESK_TOKEN_ORIGIN)};
}

std::string variant_name(const CredentialError& error) {
  switch (error.kind) {
    case CredentialError::Kind::Rejected: return "Rejected";
    case CredentialError::Kind::Revoked: return "Revoked";
    case CredentialError::Kind::Unreachable: return "Unreachable";
  }
  return "Rejected";
}

url::Url endpoint(const url::Url& origin, std::string_view path, std::string_view api_key) {
  url::Url out = origin;
  out.path = std::string(path);
  out.fragment.reset();
  return url::with_query(std::move(out), {{"key", std::string(api_key)}});
}

std::optional<std::string> email_of(std::string_view id_token) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = id_token.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(id_token.substr(start));
      break;
    }
    parts.push_back(id_token.substr(start, dot - start));
    start = dot + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  std::string_view payload = parts[1];
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  auto bytes = base64::decode_url_to_string(payload);
  if (!bytes) return std::nullopt;
  auto claims = json::parse_strict(*bytes);
  if (!claims || !claims->is_object()) return std::nullopt;
  const std::string* email = text_member(*claims, "email");
  if (!email || email->empty()) return std::nullopt;
  std::size_t count = 0;
  for (std::size_t i = 0; i < email->size(); ++count) {
    if (text_scan::is_control(text_scan::next(*email, i))) return std::nullopt;
  }
  if (count > 254) return std::nullopt;
  return *email;
}

std::string error_code(const network::HttpResponse& answer) {
  const std::string by_status = "http_" + std::to_string(answer.status);
  if (answer.broke_off) return by_status;
  auto parsed = json::parse_strict(answer.body);
  if (!parsed || !parsed->is_object()) return by_status;
  auto error = parsed->find("error");
  if (error == parsed->end() || !error->is_object()) return by_status;
  const std::string* message = text_member(*error, "message");
  if (!message) return by_status;
  std::string_view prefix = *message;
  if (auto stop = prefix.find_first_of(": "); stop != std::string_view::npos) prefix = prefix.substr(0, stop);
  bool code = !prefix.empty() &&
              std::all_of(prefix.begin(), prefix.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
  return code ? std::string(prefix) : by_status;
}

CredentialError unreachable_or(const network::HttpError&) {
  // The client reports transport failures only (connection, TLS, time-out,
  // an answer that broke off); decoding is judged by the callers.
  return CredentialError::unreachable();
}

boost::asio::awaitable<std::expected<SignedIn, CredentialError>> sign_in_with_custom_token(
    const network::HttpClient& client, const url::Url& accounts, std::string api_key, std::string custom_token) {
  nlohmann::ordered_json body;
  body["returnSecureToken"] = true;
  body["token"] = std::move(custom_token);
  network::HttpRequest request;
  request.method = "POST";
  request.url = endpoint(accounts, "/v1/accounts:signInWithCustomToken", api_key).href();
  request.headers.emplace_back("content-type", "application/json");
  request.body = json::dump_compact(body);
  auto sending = client.send(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(unreachable_or(answer.error()));
  if (server_failure(answer->status)) co_return std::unexpected(CredentialError::unreachable());
  if (!success(answer->status)) co_return std::unexpected(CredentialError::rejected(error_code(*answer)));
  if (answer->broke_off) co_return std::unexpected(CredentialError::unreachable());
  auto tokens = read_tokens(answer->body, "idToken", "refreshToken");
  if (!tokens) co_return std::unexpected(CredentialError::rejected("malformed_answer"));
  auto email = email_of(tokens->first);
  co_return SignedIn{std::move(tokens->first), std::move(tokens->second), std::move(email)};
}

boost::asio::awaitable<std::expected<Renewed, CredentialError>> renew(const network::HttpClient& client,
                                                                      const url::Url& token, std::string api_key,
                                                                      std::string refresh_token) {
  network::HttpRequest request;
  request.method = "POST";
  request.url = endpoint(token, "/v1/token", api_key).href();
  request.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
  request.body = url::form_serialize({{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}});
  auto sending = client.send(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(unreachable_or(answer.error()));
  if (server_failure(answer->status)) co_return std::unexpected(CredentialError::unreachable());
  if (!success(answer->status)) {
    std::string code = error_code(*answer);
    if (std::find(revoking_codes.begin(), revoking_codes.end(), code) != revoking_codes.end()) {
      co_return std::unexpected(CredentialError::revoked());
    }
    co_return std::unexpected(CredentialError::rejected(std::move(code)));
  }
  if (answer->broke_off) co_return std::unexpected(CredentialError::unreachable());
  auto tokens = read_tokens(answer->body, "id_token", "refresh_token");
  if (!tokens) co_return std::unexpected(CredentialError::rejected("malformed_answer"));
  auto email = email_of(tokens->first);
  co_return Renewed{std::move(tokens->first), std::move(tokens->second), std::move(email)};
}

}  // namespace tesk::credential
