#include "core/src/environment.hpp"

#include <algorithm>

#include "base/src/json.hpp"

namespace tesk::environment {

bool is_api_key(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool is_commercial_contact(std::string_view text) {
  return text.size() >= 8 && text.size() <= 15 && text.front() != '0' &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

std::optional<url::Url> site_origin_of(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return parse_origin(value->get_ref<const std::string&>());
}

std::optional<std::string> commercial_contact_of(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (!is_commercial_contact(text)) return std::nullopt;
  return text;
}

std::optional<PageConfig> read_page_config(std::string_view document) {
  auto parsed = json::parse_strict(document);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& body = *parsed;
  const std::string* service = json::text_member(body, "serviceOrigin");
  const std::string* organization = json::text_member(body, "organizationPageOrigin");
  const std::string* api_key = json::text_member(body, "apiKey");
  if (service == nullptr || organization == nullptr || api_key == nullptr) return std::nullopt;

  auto service_origin = parse_origin(*service);
  if (!service_origin) return std::nullopt;
  auto organization_origin = parse_origin(*organization);
  if (!organization_origin) return std::nullopt;
  if (!is_api_key(*api_key)) return std::nullopt;

  return PageConfig{
      .service_origin = std::move(*service_origin),
      .organization_page_origin = std::move(*organization_origin),
      .api_key = *api_key,
      .site_origin = site_origin_of(json::member(body, "siteOrigin")),
      .commercial_contact = commercial_contact_of(json::member(body, "commercialContact")),
  };
}

// ---- the fetch of the page configuration ----

std::string variant_name(ConfigError error) { return error == ConfigError::Unreachable ? "Unreachable" : "Invalid"; }

boost::asio::awaitable<std::expected<PageConfig, ConfigError>> load_page_config(const network::HttpClient& client,
                                                                                const url::Url& page_origin) {
  url::Url where = page_origin;
  where.path = "/config.json";
  where.query.reset();
  where.fragment.reset();
  network::HttpRequest request;
  request.method = "GET";
  request.url = where.href();
  auto sending = client.send(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) {
    // A URL the client could not use is the configuration's fault, not the network's.
    if (answer.error().kind == network::HttpErrorKind::InvalidRequest) co_return std::unexpected(ConfigError::Invalid);
    co_return std::unexpected(ConfigError::Unreachable);
  }
  if (answer->status >= 500 && answer->status <= 599) co_return std::unexpected(ConfigError::Unreachable);
  if (answer->status < 200 || answer->status > 299) co_return std::unexpected(ConfigError::Invalid);
  if (answer->broke_off) co_return std::unexpected(ConfigError::Invalid);
  auto config = read_page_config(answer->body);
  if (!config) co_return std::unexpected(ConfigError::Invalid);
  co_return std::move(*config);
}

}  // namespace tesk::environment
