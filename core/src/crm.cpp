#include "core/src/crm.hpp"

#include "base/src/json.hpp"
#include "base/src/log.hpp"
#include "core/src/organization.hpp"
#include "core/src/text_scan.hpp"

namespace tesk::crm {

namespace {

using json = nlohmann::json;

constexpr std::chrono::milliseconds crm_timeout{40'000};

using contract::enum_of;
using tesk::json::has_exactly;

}  // namespace

json CrmRecord::wire() const {
  return json{{"crm_system", std::string(contract::to_text(crm_system))}, {"external_id", external_id}};
}

std::expected<CrmRecord, std::string> read_crm_record(const json& value) {
  if (!value.is_object()) return std::unexpected("invalid type: expected struct CrmRecord");
  for (const auto& [key, _] : value.items()) {
    if (key != "crmSystem" && key != "externalId") {
      return std::unexpected("unknown field `" + key + "`, expected `crmSystem` or `externalId`");
    }
  }
  if (!value.contains("crmSystem")) return std::unexpected("missing field `crmSystem`");
  if (!value.contains("externalId")) return std::unexpected("missing field `externalId`");
  auto system = enum_of<contract::CrmSystem>(value["crmSystem"]);
  if (!system) return std::unexpected("unknown variant, expected `hubspot` or `pipedrive`");
  if (!value["externalId"].is_string()) return std::unexpected("invalid type: expected a string");
  return CrmRecord{*system, value["externalId"].get<std::string>()};
}

bool is_external_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

nlohmann::ordered_json CrmFoundRecord::to_json() const {
  return {{"crmSystem", std::string(contract::to_text(crm_system))}, {"externalId", external_id}, {"name", name}};
}

nlohmann::ordered_json CrmSearch::to_json() const {
  if (!answered) return {{"state", "unavailable"}};
  auto list = nlohmann::ordered_json::array();
  for (const auto& r : records) list.push_back(r.to_json());
  return {{"state", "answered"}, {"result", std::string(contract::to_text(result))}, {"records", std::move(list)}};
}

std::size_t scalar_count(std::string_view text) { return text_scan::scalar_count(text); }
std::string_view trim_white_space(std::string_view text) { return text_scan::trim(text); }

std::expected<CrmFoundRecord, std::string> read_record(const json& value) {
  if (!has_exactly(value, {"crm_system", "external_id", "name"})) return std::unexpected("records");
  auto system = enum_of<contract::CrmSystem>(value["crm_system"]);
  if (!system) return std::unexpected("records.crm_system");
  const json& id = value["external_id"];
  if (!id.is_string() || !is_external_id(id.get_ref<const std::string&>())) {
    return std::unexpected("records.external_id");
  }
  const json& name = value["name"];
  if (!name.is_string() || text_scan::trim(name.get_ref<const std::string&>()).empty()) {
    return std::unexpected("records.name");
  }
  return CrmFoundRecord{*system, id.get<std::string>(), name.get<std::string>()};
}

std::expected<SearchBody, std::string> read_body(std::string_view bytes) {
  auto parsed = tesk::json::parse_strict(bytes);
  if (!parsed || !has_exactly(*parsed, {"result", "records"})) return std::unexpected("body");
  const json& body = *parsed;
  auto result = enum_of<contract::CrmSearchResult>(body["result"]);
  if (!result) return std::unexpected("result");
  if (!body["records"].is_array()) return std::unexpected("records");
  SearchBody out{*result, {}};
  for (const json& element : body["records"]) {
    auto record = read_record(element);
    if (!record) return std::unexpected(record.error());
    out.records.push_back(std::move(*record));
  }
  const bool wants_records = *result == contract::CrmSearchResult::Records;
  if (wants_records == out.records.empty()) return std::unexpected("records");
  return out;
}

namespace {

// The request and its answer: the body read, or nothing.
Async<std::optional<SearchBody>> request_search(OrganizationController organization, std::string organization_id,
                                                std::string term) {
  std::optional<json> body = json{{"term", std::move(term)}};
  rest::Segments route{"organizations", std::move(organization_id), "crm-searches"};
  auto sending = organization.send_with_timeout("POST", std::move(route), std::move(body), crm_timeout);
  const rest::Sent sent = co_await std::move(sending);
  std::optional<SearchBody> out;
  if (sent && sent->status != 200) {
    log::warn(log_target, "crm: the search was answered with " + std::to_string(sent->status));
  } else if (sent && !sent->broke_off) {
    auto read = read_body(sent->body);
    if (read) {
      out = std::move(*read);
    } else {
      log::warn(log_target, "crm: the search was not read: " + read.error());
    }
  }
  co_return out;
}

}  // namespace

Async<CrmSearch> search_customers(OrganizationController organization, std::string term) {
  const std::optional<std::string> before = organization.organization_id();
  const std::string trimmed(text_scan::trim(term));
  const std::size_t count = text_scan::scalar_count(trimmed);
  CrmSearch out = CrmSearch::unavailable();
  if (before && count >= 1 && count <= 200) {
    auto searching = request_search(organization, *before, trimmed);
    const std::optional<SearchBody> found = co_await std::move(searching);
    // A slow search never answers for an organization chosen since.
    const std::optional<std::string> after = organization.organization_id();
    if (found && after && *after == *before) out = CrmSearch{true, found->result, found->records};
  }
  co_return out;
}

Async<void> load_context(OrganizationController organization, CrmRecord record) {
  const std::optional<std::string> id = organization.organization_id();
  if (id && is_external_id(record.external_id)) {
    std::optional<json> body = record.wire();
    rest::Segments route{"organizations", *id, "crm-contexts"};
    auto sending = organization.send_with_timeout("POST", std::move(route), std::move(body), crm_timeout);
    const rest::Sent sent = co_await std::move(sending);
    if (sent && sent->status != 204) {
      log::warn(log_target, "crm: the context was answered with " + std::to_string(sent->status));
    }
  }
  co_return;
}

}  // namespace tesk::crm
