// Where the service lives: the settings document "config.json" that the
// sign-in site publishes, the rules by which its values are accepted, and the
// record that results. Pure functions; the fetch belongs to the page
// configuration's owner.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/src/network.hpp"
#include "core/src/url.hpp"

namespace tesk::environment {

// Built once from an accepted document and never changed afterwards.
struct PageConfig {
  url::Url service_origin;            // "serviceOrigin"
  url::Url organization_page_origin;  // "organizationPageOrigin"
  std::string api_key;                // "apiKey"
  std::optional<url::Url> site_origin;            // "siteOrigin", when acceptable
  std::optional<std::string> commercial_contact;  // "commercialContact", when acceptable

  friend bool operator==(const PageConfig&, const PageConfig&) = default;
};

// The origin rule (see url::parse_origin): an https origin written exactly
// as its serialization.
inline std::optional<url::Url> parse_origin(std::string_view text) { return url::parse_origin(text); }

// At least one byte, each an ASCII letter, an ASCII digit, "-" or "_".
bool is_api_key(std::string_view text);
// 8 to 15 ASCII digits, the first not "0".
bool is_commercial_contact(std::string_view text);

// The parsed origin when the value is present, is a JSON string and passes
// the origin rule; otherwise nothing.
std::optional<url::Url> site_origin_of(const nlohmann::json* value);
// A copy of the string when the value is present, is a JSON string and passes
// the contact rule; otherwise nothing.
std::optional<std::string> commercial_contact_of(const nlohmann::json* value);

// Reads "config.json": one JSON object (no repeated key, nothing but white
// space after it) with the string values "serviceOrigin",
// "organizationPageOrigin" (both acceptable origins, checked in this order)
// and "apiKey"; other keys are ignored. The two optional values never make the
// document fail. Nothing when the document is refused.
std::optional<PageConfig> read_page_config(std::string_view document);

// ---- the fetch of the page configuration ----

// Why "config.json" gave no configuration: Unreachable (no answer, or a 5xx
// status) or Invalid (anything else: another status, a body that did not read
// or is not an acceptable document).
enum class ConfigError { Unreachable, Invalid };
std::string variant_name(ConfigError error);  // "Unreachable", "Invalid"

// GET of "/config.json" at the sign-in site's origin through the shared
// client, without query, body or authorization.
boost::asio::awaitable<std::expected<PageConfig, ConfigError>> load_page_config(const network::HttpClient& client,
                                                                                const url::Url& page_origin);

}  // namespace tesk::environment
